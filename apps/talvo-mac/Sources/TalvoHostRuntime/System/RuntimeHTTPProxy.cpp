#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoPlatform/CryptoLibrary.h"

namespace talvo::runtime {

namespace {

std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

/// The value of the first variable that is set (an empty value counts: it means no proxy).
std::optional<std::string> firstSet(const EnvironmentLookup& environment, std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    if (auto value = environment(name)) return value;
  }
  return std::nullopt;
}

struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int bits = 0;
};

std::optional<Address> parseAddress(const std::string& text) {
  Address address;
  if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    address.bits = 32;
    return address;
  }
  if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    address.bits = 128;
    return address;
  }
  return std::nullopt;
}

bool prefixMatches(const Address& network, const Address& host) {
  if (network.family != host.family) return false;
  const int whole = network.bits / 8, rest = network.bits % 8;
  if (!std::equal(network.bytes.begin(), network.bytes.begin() + whole, host.bytes.begin())) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (network.bytes[static_cast<std::size_t>(whole)] & mask) == (host.bytes[static_cast<std::size_t>(whole)] & mask);
}

/// One no_proxy entry: "*", a domain (with or without a leading dot) that
/// matches itself and every name below it, or an address with an optional
/// "/bits" prefix length.
bool entryMatches(std::string entry, const std::string& host, const std::optional<Address>& hostAddress) {
  if (entry == "*") return true;
  if (hostAddress) {
    if (!entry.empty() && entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) return false;
      entry = entry.substr(1, close - 1) + entry.substr(close + 1);
    }
    int bits = -1;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const std::string length = entry.substr(slash + 1);
      if (length.empty() || length.size() > 3 || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
      bits = std::atoi(length.c_str());
      entry.resize(slash);
    }
    auto network = parseAddress(entry);
    if (!network) return false;
    if (bits >= 0) {
      if (bits > network->bits) return false;
      network->bits = bits;
    }
    return prefixMatches(*network, *hostAddress);
  }
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (entry.empty()) return false;
  entry = lowered(entry);
  if (name == entry) return true;
  return name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.';
}

bool bypassed(const std::string& noProxy, const RuntimeURL& url) {
  const auto hostAddress = parseAddress(url.host);
  std::size_t position = 0;
  while (position < noProxy.size()) {
    const auto end = noProxy.find_first_of(", \t", position);
    const std::string entry = noProxy.substr(position, end == std::string::npos ? std::string::npos : end - position);
    if (!entry.empty() && entryMatches(entry, url.host, hostAddress)) return true;
    if (end == std::string::npos) break;
    position = end + 1;
  }
  return false;
}

std::string percentDecoded(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      result += text[i];
    }
  }
  return result;
}

std::string basicAuthorization(const std::string& credentials) {
  const auto* crypto = platform::CryptoLibrary::get();
  if (crypto == nullptr) {
    throw RuntimeTransportError("Cannot use the proxy set in the environment: libcrypto cannot be loaded.");
  }
  std::vector<unsigned char> encoded(4 * ((credentials.size() + 2) / 3) + 1);
  const int length = crypto->encodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(credentials.data()),
                                         static_cast<int>(credentials.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

}  // namespace

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

std::optional<HTTPProxy> proxyFor(const RuntimeURL& url, const EnvironmentLookup& environment) {
  // A bearer token for a local endpoint must never travel to another machine.
  if (isLoopbackHost(url.host) || isLocalhostName(url.host)) return std::nullopt;
  if (auto noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"}); noProxy && bypassed(*noProxy, url)) {
    return std::nullopt;
  }
  // HTTP_PROXY is left alone: CGI puts a request's "Proxy:" header there.
  std::optional<std::string> value =
      url.scheme == "http" ? environment("http_proxy") : firstSet(environment, {"https_proxy", "HTTPS_PROXY"});
  if (!value) value = firstSet(environment, {"all_proxy", "ALL_PROXY"});
  if (!value || value->empty()) return std::nullopt;

  const std::string text = value->find("://") == std::string::npos ? "http://" + *value : *value;
  const auto proxy = RuntimeURL::parse(text);
  // The value may hold a password: errors never repeat it.
  if (!proxy) throw RuntimeTransportError("The proxy set in the environment is not a valid address.");
  if (proxy->scheme != "http") {
    throw RuntimeTransportError("The proxy set in the environment uses " + proxy->scheme +
                                "; only http proxies are supported.");
  }
  HTTPProxy result{proxy->host, proxy->explicitPort.value_or(1080), {}};
  if (proxy->userInfo) result.authorization = basicAuthorization(percentDecoded(*proxy->userInfo));
  return result;
}

}  // namespace talvo::runtime
