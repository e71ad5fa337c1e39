/*
 * Makes and checks the text forms of identifiers: random UUIDs, SHA-256 digests in hex, and
 * percent-encoded pieces of URLs. Both checkers look at length and characters alone, so passing
 * one says nothing about where the text came from. Both URL encoders share one byte-by-byte
 * routine, and the path form first handles two segments which that routine would leave as they
 * are.
 */
#include "TalvoPlatform/Identifiers.h"

#include <uuid/uuid.h>

#include <array>
#include <stdexcept>

#include "TalvoPlatform/CryptoLibrary.h"

namespace talvo::platform {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncodeUnreserved(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be signed; without the cast a byte from 0x80 up could give a negative index
    // below. An é in UTF-8, the bytes C3 A9, comes out as %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string makeUuid() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // Room for 36 characters plus the terminating NUL that uuid_unparse_upper writes.
  std::array<char, 37> text{};
  uuid_unparse_upper(uuid, text.data());
  return std::string(text.data(), 36);
}

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes of the 8-4-4-4-12 layout; hex digits of either case pass, though makeUuid writes
    // upper case.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
  }
  return true;
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const CryptoLibrary* crypto = CryptoLibrary::get();
  if (crypto == nullptr ||
      crypto->digest(bytes.data(), bytes.size(), digest.data(), &length, crypto->sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kLowerHex[digest[i] >> 4]);
    hex.push_back(kLowerHex[digest[i] & 0x0F]);
  }
  return hex;
}

// Upper-case digits are refused, matching what sha256Hex writes: 32 bytes as 64 lower-case digits.
bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string percentEncodePathSegment(std::string_view segment) {
  // "." and ".." are removed by URL normalisation (QUrl, servers, proxies), which
  // would let an outside value climb out of its place in the path.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return percentEncodeUnreserved(segment);
}

std::string percentEncodeQueryValue(std::string_view value) { return percentEncodeUnreserved(value); }

}  // namespace talvo::platform
