/*
 * Parses one HTTP/1.x reply in whatever pieces its bytes arrive. Each feed appends to buffer_ and
 * runs step until the state is done or needs more bytes. parseHead sends an interim head back for
 * another head, while a final one goes to startBody, which picks chunks, a length or the stream's
 * end as the body's frame. position_ marks the first unread byte; views into buffer_ hold only
 * until feed erases what was read. Bad input goes through fail, which empties the parser and
 * throws.
 */
#include "TalvoHostRuntime/System/HTTPResponseParser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "TalvoPlatform/TransferSentences.h"

namespace talvo::runtime {

namespace {

constexpr const char* malformed = platform::transfer::notHTTPSentence;
constexpr const char* headTooLong = platform::transfer::headTooLongSentence;
// The figure is spelled out here while the checks use maxBodyBytes, so a change to that limit
// needs this text changed too.
constexpr const char* bodyTooLarge = "The server's reply is larger than 4 MiB.";
constexpr const char* tooManyInterim = "The server sent too many interim replies.";
constexpr const char* trailersTooLong = "The server's reply trailers are too long.";
constexpr const char* unknownCoding = "The server's reply uses a transfer coding the runtime cannot read.";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The size check comes first because std::equal reads as many characters from b as a has. The
// casts matter because tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The whole text must be digits of the base: "1a" in base 16 gives 26, while "12x" in base 10, a
// sign, an empty text or an overflowing number gives nullopt.
std::optional<std::size_t> parseNumber(std::string_view text, int base) {
  std::size_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// Where the head ends (past its blank line), or npos while it is incomplete.
/// The bytes before `from` were searched before: only a line break that ended
/// them may still start the blank line.
std::size_t headEnd(std::string_view bytes, std::size_t from) {
  // Backing up two bytes catches a blank line split between reads. With "A\r\n\r" searched before,
  // from is 4, the search restarts at the line feed at 2, and a new "\n" at 4 makes the head end
  // at 5.
  for (std::size_t newline = bytes.find('\n', from >= 2 ? from - 2 : 0); newline != std::string_view::npos;
       newline = bytes.find('\n', newline + 1)) {
    if (newline + 1 < bytes.size() && bytes[newline + 1] == '\n') return newline + 2;
    if (newline + 2 < bytes.size() && bytes[newline + 1] == '\r' && bytes[newline + 2] == '\n') return newline + 3;
  }
  return std::string_view::npos;
}

}  // namespace

// status_ is left alone on purpose, since status() promises to outlive a failure. The parser then
// counts as done, so only the exception tells a caller that the reply failed.
void HTTPResponseParser::fail(const char* sentence) {
  state_ = State::done;
  response_ = HTTPResponse();
  std::string().swap(buffer_);
  position_ = 0;
  throw RuntimeReplyError(sentence);
}

void HTTPResponseParser::appendBody(std::string_view bytes) {
  // Every append passes this check, so the body never exceeds the limit and the subtraction cannot
  // wrap, as adding the two sizes might.
  if (bytes.size() > maxBodyBytes - response_.body.size()) fail(bodyTooLarge);
  response_.body.append(bytes);
}

bool HTTPResponseParser::feed(std::string_view bytes) {
  if (state_ == State::done) return true;
  buffer_.append(bytes);
  while (state_ != State::done && step()) {
  }
  // Keep only what is still unread.
  buffer_.erase(0, position_);
  // headScanned_ counts from position_ rather than from the buffer's start, so it stays right
  // after the erase.
  position_ = 0;
  return state_ == State::done;
}

std::string HTTPResponseParser::takeRest() {
  if (state_ != State::done) return {};
  std::string rest = std::move(buffer_);
  buffer_.clear();
  position_ = 0;
  return rest;
}

bool HTTPResponseParser::keepsConnection() const { return state_ == State::done && keepsConnection_; }

void HTTPResponseParser::finish() {
  // Only a body framed by the stream's end may finish here. Unlike fail, the throw below keeps the
  // partial response.
  if (state_ == State::untilClose) state_ = State::done;
  if (state_ != State::done) throw RuntimeReplyError(platform::transfer::cutReplySentence);
}

// An empty result means either a blank line or no complete line yet, so callers look for the line
// feed first. The view points into buffer_ and must not be kept past the step.
std::string_view HTTPResponseParser::takeLine() {
  const auto newline = buffer_.find('\n', position_);
  if (newline == std::string::npos) return {};
  std::string_view line(buffer_.data() + position_, newline - position_);
  position_ = newline + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

/// Moves on as far as the buffered bytes allow; false when it needs more.
bool HTTPResponseParser::step() {
  const std::string_view unread = std::string_view(buffer_).substr(position_);
  switch (state_) {
    case State::head: {
      const auto end = headEnd(unread, headScanned_);
      if (end == std::string_view::npos) {
        if (unread.size() > maxHeadBytes) fail(headTooLong);
        headScanned_ = unread.size();
        return false;
      }
      // A head that arrives whole in one read never met the check above, so the bound is applied
      // again here.
      if (end > maxHeadBytes) fail(headTooLong);
      const std::string_view head = unread.substr(0, end);
      position_ += end;
      headScanned_ = 0;
      if (parseHead(head)) {
        // An interim head leaves the state at head, so the next step reads another one; the
        // seventeenth fails.
        startBody();
      } else if (++interimResponses_ > maxInterimResponses) {
        fail(tooManyInterim);
      }
      return true;
    }
    case State::lengthBody:
    case State::chunkData: {
      // With 5 bytes remaining and 8 unread, 5 are taken and 3 stay for the next state. With 10
      // remaining and 4 unread, the step takes 4 and waits for 6.
      const std::size_t count = std::min(remaining_, unread.size());
      appendBody(unread.substr(0, count));
      position_ += count;
      remaining_ -= count;
      if (remaining_ > 0) return false;
      state_ = state_ == State::lengthBody ? State::done : State::chunkDataEnd;
      return true;
    }
    case State::chunkSize: {
      // One bound whether the line's end came with this read or comes later.
      const auto newline = unread.find('\n');
      if ((newline == std::string_view::npos ? unread.size() : newline) > maxChunkSizeLineBytes) fail(malformed);
      if (newline == std::string_view::npos) return false;
      // "1A;x=1" is cut to "1A" and gives 26. The size itself is not bounded here; appendBody
      // stops the body once the data passes the limit.
      const std::string_view line = takeLine();
      // Chunk extensions after ";" carry nothing we use.
      const auto size = parseNumber(trimmed(line.substr(0, line.find(';'))), 16);
      if (!size) fail(malformed);
      remaining_ = *size;
      state_ = remaining_ == 0 ? State::trailers : State::chunkData;
      return true;
    }
    case State::chunkDataEnd: {
      if (unread.find('\n') == std::string_view::npos) {
        // Only "\r\n" or "\n" may follow a chunk's data, so three bytes without a line feed can
        // never become valid.
        if (unread.size() > 2) fail(malformed);
        return false;
      }
      if (!takeLine().empty()) fail(malformed);
      state_ = State::chunkSize;
      return true;
    }
    case State::trailers: {
      const auto newline = unread.find('\n');
      // An unfinished line counts towards the bound but is added to trailerBytes_ only once whole,
      // so later reads do not count it twice. Trailer fields are dropped, not added to the
      // headers.
      if (trailerBytes_ + (newline == std::string_view::npos ? unread.size() : newline + 1) > maxTrailerBytes) {
        fail(trailersTooLong);
      }
      if (newline == std::string_view::npos) return false;
      trailerBytes_ += newline + 1;
      if (takeLine().empty()) state_ = State::done;
      return true;
    }
    case State::untilClose:
      appendBody(unread);
      position_ += unread.size();
      return false;
    case State::done:
      return false;
  }
  return false;
}

/// Reads a status line and headers; false for an interim response, which
/// another head follows.
bool HTTPResponseParser::parseHead(std::string_view head) {
  std::size_t lineStart = 0;
  auto nextLine = [&]() -> std::optional<std::string_view> {
    if (lineStart >= head.size()) return std::nullopt;
    // headEnd returns a position just past a line feed, so every line in head has one and this
    // search succeeds.
    auto newline = head.find('\n', lineStart);
    std::string_view line = head.substr(lineStart, newline - lineStart);
    lineStart = newline + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  const std::string_view statusLine = nextLine().value_or("");
  // "HTTP/1.1 200 OK": the reason phrase may be empty or absent.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ' ||
      (statusLine.size() > 12 && statusLine[12] != ' ')) {
    fail(malformed);
  }
  const auto status = parseNumber(statusLine.substr(9, 3), 10);
  if (!status || *status < 100) fail(malformed);
  // Stored before the headers are read, so a failure in them can still report the status. Interim
  // statuses are not stored.
  if (*status >= 200) status_ = static_cast<int>(*status);

  HTTPHeaders headers;
  while (auto line = nextLine()) {
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t') {
      // An obsolete folded continuation of the previous header.
      if (headers.empty()) fail(malformed);
      headers.back().second += ' ';
      headers.back().second += trimmed(*line);
      continue;
    }
    const auto colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) fail(malformed);
    headers.emplace_back(std::string(trimmed(line->substr(0, colon))), std::string(trimmed(line->substr(colon + 1))));
  }

  if (*status < 200) return false;
  // "Connection" is a list of options; only the final response's counts.
  bool close = false;
  bool keepAlive = false;
  for (const auto& [name, value] : headers) {
    if (!equalsIgnoringCase(name, "Connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto option = trimmed(rest.substr(0, comma));
      close = close || equalsIgnoringCase(option, "close");
      keepAlive = keepAlive || equalsIgnoringCase(option, "keep-alive");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // "close" wins over "keep-alive". Index 7 is the minor version digit, so HTTP/1.0 needs an
  // explicit keep-alive.
  keepsConnection_ = !close && (statusLine[7] != '0' || keepAlive);
  response_.status = static_cast<int>(*status);
  response_.headers = std::move(headers);
  return true;
}

void HTTPResponseParser::startBody() {
  const int status = response_.status;
  // This comes before any framing header is looked at: such a reply may carry a Content-Length
  // with no body behind it, and waiting for one would stall.
  if (bodiless_ || status == 204 || status == 304) {
    state_ = State::done;
    return;
  }
  // Every Transfer-Encoding field adds to one list of codings, applied in order.
  bool hasCodings = false;
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : response_.headers) {
    if (!equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    hasCodings = true;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (const auto coding = trimmed(rest.substr(0, comma)); !coding.empty()) codings.push_back(coding);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  if (hasCodings) {
    if (codings.empty()) fail(malformed);
    // Only the last coding may be chunked: anything after it would leave no
    // way to tell where the body ends.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (equalsIgnoringCase(codings[i], "chunked")) fail(malformed);
    }
    // A lone "chunked" passes. "gzip, chunked" fails here, while "chunked, gzip" already failed in
    // the loop above. Content-Length is not consulted once a coding is named.
    if (codings.size() > 1 || !equalsIgnoringCase(codings.back(), "chunked")) fail(unknownCoding);
    state_ = State::chunkSize;
    return;
  }
  std::optional<std::size_t> length;
  for (const auto& [name, value] : response_.headers) {
    if (!equalsIgnoringCase(name, "Content-Length")) continue;
    const auto parsed = parseNumber(trimmed(value), 10);
    // Two different lengths leave no way to tell where the body ends.
    if (!parsed || (length && *length != *parsed)) fail(malformed);
    // Repeated fields with the same number are accepted; "5, 5" in one field is not, because
    // parseNumber stops at the comma.
    length = parsed;
  }
  if (length && *length > maxBodyBytes) fail(bodyTooLarge);
  if (length) {
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::done : State::lengthBody;
    return;
  }
  // The end of the stream is this body's only frame, so the connection is used up with it.
  keepsConnection_ = false;
  state_ = State::untilClose;
}

}  // namespace talvo::runtime
