#include "TalvoPlatform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace talvo::platform {

namespace {

// Decodes the code point starting at `pos` and moves past it; an ill-formed
// sequence reads as a negative value and is skipped as one unit.
UChar32 nextScalar(std::string_view text, std::int64_t& pos) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(bytes, pos, length, c);
  return c;
}

// Decodes the code point ending at `pos` and moves before it; a byte that
// does not end a well-formed sequence reads as a negative value on its own.
UChar32 previousScalar(std::string_view text, std::int64_t& pos) {
  std::int64_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[static_cast<std::size_t>(start)]) & 0xC0) == 0x80) {
    --start;
  }
  std::int64_t end = start;
  const UChar32 c = nextScalar(text, end);
  if (c >= 0 && end == pos) {
    pos = start;
    return c;
  }
  --pos;
  return -1;
}

bool isWhiteSpace(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Character break iterators are costly to build; each thread keeps one.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) created.reset();
    return created;
  }();
  return iterator.get();
}

// Byte offset just past the first n grapheme clusters (the whole text when it has fewer).
std::size_t graphemeBoundary(std::string_view text, std::size_t n, std::size_t* count) {
  if (count != nullptr) *count = 0;
  if (text.empty() || n == 0) return 0;
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  // UText over UTF-8 reports byte offsets into the original text.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
  if (breaks == nullptr || U_FAILURE(status)) {
    utext_close(utext);
    // Without ICU data, fall back to code points.
    std::int64_t pos = 0;
    std::size_t seen = 0;
    while (pos < static_cast<std::int64_t>(text.size()) && seen < n) {
      nextScalar(text, pos);
      ++seen;
    }
    if (count != nullptr) *count = seen;
    return static_cast<std::size_t>(pos);
  }
  breaks->setText(utext, status);
  std::size_t seen = 0;
  std::int32_t boundary = breaks->first();
  std::int32_t end = 0;
  while (seen < n && (boundary = breaks->next()) != icu::BreakIterator::DONE) {
    end = boundary;
    ++seen;
  }
  // Detach the iterator from the UText before closing it.
  breaks->setText(icu::UnicodeString());
  utext_close(utext);
  if (count != nullptr) *count = seen;
  return static_cast<std::size_t>(end);
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::int64_t start = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  while (start < length) {
    std::int64_t next = start;
    if (!isWhiteSpace(nextScalar(text, next))) break;
    start = next;
  }
  std::int64_t end = length;
  while (end > start) {
    std::int64_t previous = end;
    if (!isWhiteSpace(previousScalar(text, previous))) break;
    end = previous;
  }
  return std::string(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string graphemePrefix(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, graphemeBoundary(text, n, nullptr)));
}

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  graphemeBoundary(text, static_cast<std::size_t>(-1), &count);
  return count;
}

std::string scalarPrefix(std::string_view text, std::size_t n) {
  std::int64_t pos = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  for (std::size_t i = 0; i < n && pos < length; ++i) nextScalar(text, pos);
  return std::string(text.substr(0, static_cast<std::size_t>(pos)));
}

std::size_t scalarCount(std::string_view text) {
  std::int64_t pos = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  std::size_t count = 0;
  while (pos < length) {
    nextScalar(text, pos);
    ++count;
  }
  return count;
}

std::string toLower(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string result;
  unicode.toUTF8String(result);
  return result;
}

bool isValidUtf8(std::string_view text) {
  std::int64_t pos = 0;
  const auto length = static_cast<std::int64_t>(text.size());
  while (pos < length) {
    if (nextScalar(text, pos) < 0) return false;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string repaired;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(repaired);
  return repaired;
}

}  // namespace talvo::platform
