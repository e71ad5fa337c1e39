/*
 * Compares versions as lists of numbers rather than as text: both strings are split at the dots,
 * and the first position that differs decides.
 */
#include "TalvoMac/App/MacVersion.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace talvo::mac::MacVersion {

namespace {

std::int64_t pieceValue(std::string_view piece) {
  // A leading "+" is allowed, but not "+-".
  if (piece.starts_with('+')) {
    // from_chars accepts a minus but no plus, so the plus is removed by hand; without the next
    // check "+-5" would read as -5.
    piece.remove_prefix(1);
    if (piece.starts_with('-')) return 0;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The whole piece must be used up: "1rc" stops after the 1 and gives 0, as does an overflow.
  if (error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::int64_t> pieces(std::string_view version) {
  std::vector<std::int64_t> numbers;
  while (true) {
    const std::size_t dot = version.find('.');
    const std::string_view piece = version.substr(0, dot);
    if (!piece.empty()) numbers.push_back(pieceValue(piece));
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

bool isNewer(std::string_view candidate, std::string_view current) {
  const std::vector<std::int64_t> a = pieces(candidate);
  const std::vector<std::int64_t> b = pieces(current);
  const std::size_t length = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < length; ++i) {
    // "1.10" beats "1.9" because 10 > 9, while "1.2" and "1.2.0" tie and neither is newer.
    const std::int64_t x = i < a.size() ? a[i] : 0;
    const std::int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace talvo::mac::MacVersion
