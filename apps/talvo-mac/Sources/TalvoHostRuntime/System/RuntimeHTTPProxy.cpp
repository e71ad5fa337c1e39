/*
 * Decides from environment variables whether a request goes direct or through a proxy, and
 * prepares the proxy's credentials. The decision runs in a fixed order: local hosts go direct,
 * then the exclusion list is consulted, then the variable for the URL's scheme, then the general
 * one. The exclusion list is split into entries, and each is compared with the host either as a
 * network or as a domain name, depending on what the host is. Variables are read through a lookup
 * function passed in, so the rules work the same on any source of values.
 */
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

struct SetVariable {
  std::string name;
  std::string value;
};

/// The first variable that is set (an empty value counts: it means no proxy).
std::optional<SetVariable> firstSet(const EnvironmentLookup& environment, std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    // An empty value ends the search too, so an empty no_proxy hides a filled NO_PROXY.
    if (auto value = environment(name)) return SetVariable{name, std::move(*value)};
  }
  return std::nullopt;
}

// An address in network byte order; IPv4 fills only the first 4 bytes. bits is how many leading
// bits must match: the full width at first, fewer once an entry gives a prefix length.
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
  // Also keeps the index below in range: a full IPv6 length gives whole = 16, one past the array.
  // A length of 0 matches every address of the family.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (network.bytes[static_cast<std::size_t>(whole)] & mask) == (host.bytes[static_cast<std::size_t>(whole)] & mask);
}

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// Takes a ":port" off the end of an entry; false when what follows the colon
/// is not a port. A bare IPv6 address (more than one colon) has none.
bool takePort(std::string& entry, std::optional<int>& port) {
  std::size_t colon = std::string::npos;
  if (!entry.empty() && entry.front() == '[') {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') colon = close + 1;
    // With a prefix length the port follows it, as in "[2001:db8::]/32:443", so the colon is
    // looked for after the slash; the ones inside the brackets are never considered.
    if (const auto slash = entry.find('/', close); slash != std::string::npos) {
      colon = entry.find(':', slash);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    colon = entry.find(':');
  }
  if (colon == std::string::npos) return true;
  const std::string text = entry.substr(colon + 1);
  // Five digits keep the number at 99999 or less, within what atoi can return.
  if (!allDigits(text) || text.size() > 5) return false;
  port = std::atoi(text.c_str());
  entry.resize(colon);
  return true;
}

/// One no_proxy entry: "*", a domain (with or without a leading "." or "*.")
/// that matches itself and every name below it, or an address with an
/// optional "/bits" prefix length; either with an optional ":port".
bool entryMatches(std::string entry, const RuntimeURL& url, const std::optional<Address>& hostAddress) {
  if (entry == "*") return true;
  std::optional<int> port;
  // An entry with a malformed port matches nothing, rather than matching on every port.
  if (!takePort(entry, port)) return false;
  if (port && *port != url.port()) return false;
  // A host that is an address is compared only with addresses and networks; a domain entry fails
  // to parse below and does not match.
  if (hostAddress) {
    if (!entry.empty() && entry.front() == '[') {
      const auto close = entry.find(']');
      if (close == std::string::npos) return false;
      // Drops the brackets but keeps the prefix length: "[2001:db8::]/32" becomes "2001:db8::/32".
      entry = entry.substr(1, close - 1) + entry.substr(close + 1);
    }
    int bits = -1;
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      const std::string length = entry.substr(slash + 1);
      if (!allDigits(length) || length.size() > 3) return false;
      bits = std::atoi(length.c_str());
      entry.resize(slash);
    }
    auto network = parseAddress(entry);
    if (!network) return false;
    if (bits >= 0) {
      // A length beyond the family's width, such as /33 on IPv4, makes the entry match nothing. It
      // also keeps prefixMatches inside its 16 bytes.
      if (bits > network->bits) return false;
      network->bits = bits;
    }
    return prefixMatches(*network, *hostAddress);
  }
  // Only the star goes here; the next line takes the dot, so "*.example.com" and ".example.com"
  // both end as "example.com".
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (!entry.empty() && entry.back() == '.') entry.pop_back();
  std::string name = url.host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  // An entry such as "." or "*." has nothing left by now and must not count as a suffix of every
  // name.
  if (entry.empty()) return false;
  // Only the entry is lowered, so the comparison relies on the URL's host being lower-case
  // already.
  entry = lowered(entry);
  if (name == entry) return true;
  // The dot check stops a match in the middle of a label: for "example.com", "api.example.com" has
  // a dot at index 3 and matches, while "badexample.com" has "d" at index 2 and does not.
  return name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.';
}

bool bypassed(const std::string& noProxy, const RuntimeURL& url) {
  const auto hostAddress = parseAddress(url.host);
  std::size_t position = 0;
  while (position < noProxy.size()) {
    // Spaces and tabs separate entries as commas do, so "a, b" gives an empty piece between the
    // two, which is skipped.
    const auto end = noProxy.find_first_of(", \t", position);
    const std::string entry = noProxy.substr(position, end == std::string::npos ? std::string::npos : end - position);
    if (!entry.empty() && entryMatches(entry, url, hostAddress)) return true;
    if (end == std::string::npos) break;
    position = end + 1;
  }
  return false;
}

std::string percentDecoded(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept as it is: "p%40ss" becomes "p@ss", while "50%"
    // stays unchanged.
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
  // Base64 turns every 3 bytes, or part of 3, into 4 characters, and one more byte is kept for a
  // terminating zero: 5 bytes of credentials need 4 * 2 + 1 = 9.
  std::vector<unsigned char> encoded(4 * ((credentials.size() + 2) / 3) + 1);
  const int length = crypto->encodeBlock(encoded.data(), reinterpret_cast<const unsigned char*>(credentials.data()),
                                         static_cast<int>(credentials.size()));
  return "Basic " + std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(length));
}

}  // namespace

std::string HTTPProxy::name() const {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::map<std::string, std::string> networkEnvironment(const EnvironmentLookup& environment) {
  std::map<std::string, std::string> result;
  for (const auto name : networkVariables) {
    // Unset variables are left out but empty ones are kept, because an empty proxy variable has a
    // meaning of its own.
    if (auto value = environment(std::string(name))) result.emplace(name, std::move(*value));
  }
  return result;
}

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The value is copied at once, as a later change to the environment may invalidate getenv's
    // pointer.
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

std::optional<HTTPProxy> proxyFor(const RuntimeURL& url, const EnvironmentLookup& environment) {
  // A bearer token for a local endpoint must never travel to another machine.
  if (isLoopbackHost(url.host) || isLocalhostName(url.host)) return std::nullopt;
  if (auto noProxy = firstSet(environment, {"no_proxy", "NO_PROXY"}); noProxy && bypassed(noProxy->value, url)) {
    return std::nullopt;
  }
  // HTTP_PROXY is left alone: CGI puts a request's "Proxy:" header there.
  std::optional<SetVariable> chosen =
      url.scheme == "http" ? firstSet(environment, {"http_proxy"}) : firstSet(environment, {"https_proxy", "HTTPS_PROXY"});
  // Only an unset scheme variable falls back. An empty https_proxy stays chosen and sends the
  // request direct, even when all_proxy names a proxy.
  if (!chosen) chosen = firstSet(environment, {"all_proxy", "ALL_PROXY"});
  if (!chosen || chosen->value.empty()) return std::nullopt;

  const std::string& value = chosen->value;
  // A bare "proxy.example:3128" is read as an http URL, so that the parser and the scheme check
  // below accept it.
  const std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  const auto proxy = RuntimeURL::parse(text);
  // The value may hold a password: errors never repeat it.
  if (!proxy) throw RuntimeTransportError("The proxy set in " + chosen->name + " is not a valid address.");
  if (proxy->scheme != "http") {
    throw RuntimeTransportError("The proxy set in " + chosen->name + " uses " + proxy->scheme +
                                "; only http proxies are supported.");
  }
  HTTPProxy result{proxy->host, proxy->explicitPort.value_or(1080), {}, chosen->name, {}, {}};
  if (proxy->userInfo) {
    const std::string& info = *proxy->userInfo;
    const auto colon = info.find(':');
    // The split comes before the decoding, so an encoded "%3A" in the user name is not taken for
    // the separator. Only the first colon splits: "u:p:w" gives the password "p:w".
    result.user = percentDecoded(info.substr(0, colon));
    if (colon != std::string::npos) result.password = percentDecoded(info.substr(colon + 1));
    // Without a password the credentials still end in a colon, as Basic authentication expects.
    result.authorization = basicAuthorization(result.user + ":" + result.password);
  }
  return result;
}

}  // namespace talvo::runtime
