#pragma once
// Unicode text helpers on UTF-8 strings (ICU underneath, loaded when a text
// is first cut by graphemes or lower-cased beyond ASCII). Invalid UTF-8 is
// treated as U+FFFD for counting and kept as it is where possible.
#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::platform {

/// Strips Unicode White_Space (and newlines) from both ends.
std::string trimWhitespace(std::string_view text);
/// Splits at Unicode White_Space and joins the pieces with single spaces
/// (invalid UTF-8 repaired first).
std::string collapseWhitespace(std::string_view text);
/// The first n extended grapheme clusters.
std::string graphemePrefix(std::string_view text, std::size_t n);
/// The same, of at most maxBytes bytes: it ends at the last cluster boundary
/// within them, or, when the first cluster alone is longer (one letter can
/// carry any number of marks), at the last code point boundary within them.
std::string graphemePrefix(std::string_view text, std::size_t n, std::size_t maxBytes);
std::size_t graphemeCount(std::string_view text);
/// The first n Unicode scalar values.
std::string scalarPrefix(std::string_view text, std::size_t n);
std::size_t scalarCount(std::string_view text);
/// Full Unicode lower-casing (root locale).
std::string toLower(std::string_view text);
/// Full Unicode upper-casing (root locale): "ß" becomes "SS".
std::string toUpper(std::string_view text);
bool isValidUtf8(std::string_view text);
/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);
/// The text ending as a sentence, to be followed by another: a full stop is
/// added unless one of . ! ? … ends it (system error texts such as
/// "Connection refused" carry none). Trailing white space goes first.
std::string asSentence(std::string_view text);
/// The text with the password of every URL in it hidden, for program output
/// shown or logged: "http://dave:secret@proxy:3128" reads
/// "http://dave:***@proxy:3128". A URL's user information follows "://", or,
/// without a scheme, starts a word (after white space, a quote, "=" and the
/// like) and is then taken only before a host with a port
/// ("dave:secret@proxy:3128"; "mailto:help@host" stays). It never runs across
/// white space, a quote, a comma or a brace, splits at its first ":" and runs
/// to the last "@" that a host follows, as a password with an unescaped "@",
/// ":" or "/" needs ("host:8080/path@x" is a port and a path). A user without
/// a password, or with an empty one, is kept as it is. Linear in the text.
std::string hideURLPasswords(std::string_view text);

}  // namespace talvo::platform
