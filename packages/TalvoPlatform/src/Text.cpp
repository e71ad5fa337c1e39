#include "TalvoPlatform/Text.h"

#include <unicode/ubrk.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "TalvoPlatform/LoadedLibrary.h"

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

// Unicode's White_Space property as ICU has it (unchanged since Unicode 6.3),
// spelled out so that trimming never needs the library loaded.
bool isWhiteSpace(UChar32 c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

#define TALVO_STRINGIFY_EXPANDED(name) #name
#define TALVO_STRINGIFY(name) TALVO_STRINGIFY_EXPANDED(name)

// ICU's C functions, from the library loaded on first use: most runs of the
// runtime never cut or case-map text, and loading ICU costs more than they do.
// ICU's headers rename each function with the version suffix
// (ubrk_open → ubrk_open_72), so stringifying the name gives the symbol.
struct ICU {
  decltype(&ubrk_open) breakOpen = nullptr;
  decltype(&ubrk_setUText) breakSetText = nullptr;
  decltype(&ubrk_next) breakNext = nullptr;
  decltype(&ubrk_close) breakClose = nullptr;
  decltype(&utext_openUTF8) textOpen = nullptr;
  decltype(&utext_close) textClose = nullptr;
  decltype(&u_strFromUTF8WithSub) fromUTF8 = nullptr;
  decltype(&u_strToUTF8WithSub) toUTF8 = nullptr;
  decltype(&u_strToLower) toLower = nullptr;
  decltype(&u_strToUpper) toUpper = nullptr;
};

const ICU* icu() {
  static const std::unique_ptr<ICU> loaded =
      loadFunctions<ICU>("libicuuc.so." U_ICU_VERSION_SHORT, [](void* library, ICU& f) {
        return resolveSymbol(library, TALVO_STRINGIFY(ubrk_open), f.breakOpen) &&
               resolveSymbol(library, TALVO_STRINGIFY(ubrk_setUText), f.breakSetText) &&
               resolveSymbol(library, TALVO_STRINGIFY(ubrk_next), f.breakNext) &&
               resolveSymbol(library, TALVO_STRINGIFY(ubrk_close), f.breakClose) &&
               resolveSymbol(library, TALVO_STRINGIFY(utext_openUTF8), f.textOpen) &&
               resolveSymbol(library, TALVO_STRINGIFY(utext_close), f.textClose) &&
               resolveSymbol(library, TALVO_STRINGIFY(u_strFromUTF8WithSub), f.fromUTF8) &&
               resolveSymbol(library, TALVO_STRINGIFY(u_strToUTF8WithSub), f.toUTF8) &&
               resolveSymbol(library, TALVO_STRINGIFY(u_strToLower), f.toLower) &&
               resolveSymbol(library, TALVO_STRINGIFY(u_strToUpper), f.toUpper);
      });
  return loaded.get();
}

// Character break iterators are costly to build; each thread keeps one.
UBreakIterator* characterBreaks(const ICU& library) {
  struct Owned {
    const ICU* library = nullptr;
    UBreakIterator* iterator = nullptr;
    ~Owned() {
      if (iterator != nullptr) library->breakClose(iterator);
    }
  };
  thread_local Owned owned = [&] {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* iterator = library.breakOpen(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) iterator = nullptr;
    return Owned{&library, iterator};
  }();
  return owned.iterator;
}

// Byte offset just past the first n grapheme clusters (the whole text when it
// has fewer), or past the last of them that ends within maxBytes.
std::size_t graphemeBoundary(std::string_view text, std::size_t n, std::size_t* count,
                             std::size_t maxBytes = static_cast<std::size_t>(-1)) {
  if (count != nullptr) *count = 0;
  if (text.empty() || n == 0) return 0;
  const ICU* library = icu();
  UBreakIterator* breaks = library != nullptr ? characterBreaks(*library) : nullptr;
  UErrorCode status = U_ZERO_ERROR;
  // UText over UTF-8 reports byte offsets into the original text.
  UText* utext = breaks != nullptr
                     ? library->textOpen(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status)
                     : nullptr;
  if (utext == nullptr || U_FAILURE(status)) {
    if (utext != nullptr) library->textClose(utext);
    // Without ICU, fall back to code points.
    std::size_t seen = 0;
    std::int64_t end = 0;
    while (end < static_cast<std::int64_t>(text.size()) && seen < n) {
      std::int64_t next = end;
      nextScalar(text, next);
      if (static_cast<std::size_t>(next) > maxBytes) break;
      end = next;
      ++seen;
    }
    if (count != nullptr) *count = seen;
    return static_cast<std::size_t>(end);
  }
  library->breakSetText(breaks, utext, &status);
  std::size_t seen = 0;
  std::int32_t end = 0;
  std::int32_t boundary = 0;
  while (U_SUCCESS(status) && seen < n && (boundary = library->breakNext(breaks)) != UBRK_DONE) {
    if (static_cast<std::size_t>(boundary) > maxBytes) break;
    end = boundary;
    ++seen;
  }
  // Detach the iterator from the UText before closing it.
  UErrorCode ignored = U_ZERO_ERROR;
  UText* empty = library->textOpen(nullptr, "", 0, &ignored);
  library->breakSetText(breaks, empty, &ignored);
  library->textClose(empty);
  library->textClose(utext);
  if (count != nullptr) *count = seen;
  return static_cast<std::size_t>(end);
}

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string asciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

std::string asciiUpper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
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

std::string collapseWhitespace(std::string_view text) {
  const std::string valid = repairUtf8(text);
  std::string joined;
  bool pendingSpace = false;
  std::int64_t pos = 0;
  const auto length = static_cast<std::int64_t>(valid.size());
  while (pos < length) {
    const std::int64_t start = pos;
    if (isWhiteSpace(nextScalar(valid, pos))) {
      pendingSpace = !joined.empty();
      continue;
    }
    if (pendingSpace) joined += ' ';
    pendingSpace = false;
    joined.append(valid, static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start));
  }
  return joined;
}

std::string graphemePrefix(std::string_view text, std::size_t n) {
  // Every cluster holds at least one scalar: a text of n scalars or fewer is
  // whole, and ICU need not be loaded to say so.
  if (scalarCount(text) <= n) return std::string(text);
  return std::string(text.substr(0, graphemeBoundary(text, n, nullptr)));
}

std::string graphemePrefix(std::string_view text, std::size_t n, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return graphemePrefix(text, n);
  std::size_t end = graphemeBoundary(text, n, nullptr, maxBytes);
  if (end == 0 && n > 0) {
    // The first cluster alone is longer (a letter under thousands of marks):
    // cut within it, at the last code point that ends within the bound.
    for (std::int64_t next = 0;;) {
      nextScalar(text, next);
      if (static_cast<std::size_t>(next) > maxBytes) break;
      end = static_cast<std::size_t>(next);
    }
  }
  return std::string(text.substr(0, end));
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

namespace {

using CaseMapping = decltype(&u_strToLower);

// Full case mapping in the root locale; `ascii` handles ASCII texts and the
// case where ICU cannot be loaded.
std::string mapCase(std::string_view text, CaseMapping ICU::*mapping, std::string (*ascii)(std::string_view)) {
  // In the root locale ASCII maps to ASCII alone.
  const ICU* library = icu();
  if (isASCII(text) || library == nullptr) return ascii(text);
  const CaseMapping map = library->*mapping;
  UErrorCode status = U_ZERO_ERROR;
  const auto length = static_cast<std::int32_t>(text.size());
  std::vector<UChar> source(text.size() + 1);
  std::int32_t sourceLength = 0;
  library->fromUTF8(source.data(), static_cast<std::int32_t>(source.size()), &sourceLength, text.data(), length, 0xFFFD,
                    nullptr, &status);
  if (U_FAILURE(status)) return ascii(text);
  // Case mapping can lengthen a text (İ lowers to i and a combining dot, ß uppers to SS); ask for the size first.
  std::int32_t mappedLength = map(nullptr, 0, source.data(), sourceLength, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return ascii(text);
  status = U_ZERO_ERROR;
  std::vector<UChar> mapped(static_cast<std::size_t>(mappedLength) + 1);
  map(mapped.data(), static_cast<std::int32_t>(mapped.size()), source.data(), sourceLength, "", &status);
  if (U_FAILURE(status)) return ascii(text);
  std::string result(static_cast<std::size_t>(mappedLength) * 3, '\0');
  std::int32_t resultLength = 0;
  library->toUTF8(result.data(), static_cast<std::int32_t>(result.size()), &resultLength, mapped.data(), mappedLength,
                  0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return ascii(text);
  result.resize(static_cast<std::size_t>(resultLength));
  return result;
}

}  // namespace

std::string toLower(std::string_view text) { return mapCase(text, &ICU::toLower, asciiLower); }

std::string toUpper(std::string_view text) { return mapCase(text, &ICU::toUpper, asciiUpper); }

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
  // Each maximal ill-formed subsequence becomes one U+FFFD, as ICU does.
  std::string repaired;
  repaired.reserve(bytes.size() + 16);
  std::int64_t pos = 0;
  const auto length = static_cast<std::int64_t>(bytes.size());
  while (pos < length) {
    const std::int64_t start = pos;
    if (nextScalar(bytes, pos) < 0) {
      repaired += "\xEF\xBF\xBD";
    } else {
      repaired.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start)));
    }
  }
  return repaired;
}

std::string asSentence(std::string_view text) {
  std::string sentence = trimWhitespace(text);
  if (sentence.empty()) return sentence;
  for (const std::string_view end : {".", "!", "?", "\u2026"}) {
    if (sentence.ends_with(end)) return sentence;
  }
  return sentence + ".";
}

namespace {

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/// What user information never runs across: a URL ends there in text
/// (white space, a closing quote, a comma between list items, a brace of JSON).
bool endsToken(char c) { return isAsciiSpace(c) || std::string_view("\"'`,{}").find(c) != std::string_view::npos; }

/// What may stand right before a URL written without a scheme, inside a token.
bool opensWord(char c) { return std::string_view("=(<;").find(c) != std::string_view::npos; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHostCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
         std::string_view("-._~%").find(c) != std::string_view::npos;
}

/// Whether the "@" at `at` is followed by a host (a name or a bracketed
/// address), with a port when `needsPort`, and then by something that cannot
/// go on a host: what an "@" ending user information is followed by.
bool hostFollows(std::string_view token, std::size_t at, bool needsPort) {
  std::size_t i = at + 1;
  if (i < token.size() && token[i] == '[') {
    ++i;
    while (i < token.size() && (std::isxdigit(static_cast<unsigned char>(token[i])) != 0 || token[i] == ':' || token[i] == '.'))
      ++i;
    if (i == at + 2 || i == token.size() || token[i] != ']') return false;
    ++i;
  } else {
    while (i < token.size() && isHostCharacter(token[i])) ++i;
    if (i == at + 1) return false;
  }
  const bool port = i + 1 < token.size() && token[i] == ':' && isDigit(token[i + 1]);
  if (port) {
    ++i;
    while (i < token.size() && isDigit(token[i])) ++i;
  }
  if (needsPort && !port) return false;
  // A full stop after a port or an address ends a sentence.
  return i == token.size() ||
         (token[i] != '@' && token[i] != '[' && (token[i] == '.' || !isHostCharacter(token[i])));
}

/// The password of one URL's user information within a token, found as the
/// token is read from its start: after "://", or without a scheme from the
/// token's start (there only before a host with a port, so that
/// "mailto:help@host" and "support:help@host" stay).
class UserInformation {
 public:
  explicit UserInformation(bool scheme) : scheme_(scheme) {}

  /// Takes the character at `i` of the token.
  void read(std::string_view token, std::size_t i) {
    const char c = token[i];
    if (colon_ == npos) {
      if (c == ':') {
        colon_ = i;
      } else if (!scheme_ && opensWord(c)) {
        userClean_ = true;
      } else if (std::string_view("/?#[]").find(c) != std::string_view::npos) {
        userClean_ = false;  // a path or an address, not a user name
      }
      return;
    }
    if (!slashSeen_) {
      if (c == '/') {
        slashSeen_ = true;
        portBeforeSlash_ = digitsOnly_ && i > colon_ + 1;
      } else if (!isDigit(c)) {
        digitsOnly_ = false;
      }
    }
    if (c == '@' && i > colon_ + 1 && hostFollows(token, i, !scheme_)) at_ = i;
  }

  /// The password's bytes in the token, once the token or the URL has ended.
  std::optional<std::pair<std::size_t, std::size_t>> password() const {
    // "host:8080/path": a port, not a password, before the path.
    if (colon_ == npos || at_ == npos || !userClean_ || portBeforeSlash_) return std::nullopt;
    // The user information runs to the last "@" before a host, whatever "/",
    // "?" or "@" the password holds: where a query holds an "@" too, more is
    // hidden rather than a password's end shown.
    return std::pair{colon_ + 1, at_};
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;
  bool scheme_;
  bool userClean_ = true;
  std::size_t colon_ = npos;
  bool slashSeen_ = false;
  bool digitsOnly_ = true;
  bool portBeforeSlash_ = false;
  std::size_t at_ = npos;
};

}  // namespace

std::string hideURLPasswords(std::string_view text) {
  std::string shown;
  std::size_t copied = 0;
  const auto hide = [&](std::size_t offset, const UserInformation& user) {
    const auto password = user.password();
    if (!password) return;
    shown.append(text.substr(copied, offset + password->first - copied));
    shown += "***";
    copied = offset + password->second;
  };
  for (std::size_t begin = 0; begin < text.size();) {
    if (endsToken(text[begin])) {
      ++begin;
      continue;
    }
    std::size_t end = begin;
    while (end < text.size() && !endsToken(text[end])) ++end;
    const std::string_view token = text.substr(begin, end - begin);
    // One pass over the token: each "://" starts the next URL's user information.
    UserInformation user(false);
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (token.compare(i, 3, "://") == 0) {
        hide(begin, user);
        user = UserInformation(true);
        i += 2;
        continue;
      }
      user.read(token, i);
    }
    hide(begin, user);
    begin = end;
  }
  shown.append(text.substr(copied));
  return shown;
}

}  // namespace talvo::platform
