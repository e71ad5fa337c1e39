#include "TalvoHostRuntime/System/HTTPResponseParser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace talvo::runtime {

namespace {

constexpr const char* malformed = "The server's reply is not valid HTTP.";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::size_t> parseNumber(std::string_view text, int base) {
  std::size_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// Where the head ends (past its blank line), or npos while it is incomplete.
std::size_t headEnd(std::string_view bytes) {
  for (std::size_t newline = bytes.find('\n'); newline != std::string_view::npos;
       newline = bytes.find('\n', newline + 1)) {
    if (newline + 1 < bytes.size() && bytes[newline + 1] == '\n') return newline + 2;
    if (newline + 2 < bytes.size() && bytes[newline + 1] == '\r' && bytes[newline + 2] == '\n') return newline + 3;
  }
  return std::string_view::npos;
}

}  // namespace

bool HTTPResponseParser::feed(std::string_view bytes) {
  if (state_ == State::done) return true;
  buffer_.append(bytes);
  while (state_ != State::done && step()) {
  }
  // Keep only what is still unread.
  buffer_.erase(0, position_);
  position_ = 0;
  return state_ == State::done;
}

void HTTPResponseParser::finish() {
  if (state_ == State::untilClose) state_ = State::done;
  if (state_ != State::done) throw RuntimeTransportError("The connection closed before the whole reply arrived.");
}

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
      const auto end = headEnd(unread);
      if (end == std::string_view::npos) {
        if (unread.size() > maxHeadBytes) throw RuntimeTransportError("The server's reply headers are too long.");
        return false;
      }
      const std::string_view head = unread.substr(0, end);
      position_ += end;
      if (parseHead(head)) startBody();
      return true;
    }
    case State::lengthBody:
    case State::chunkData: {
      const std::size_t count = std::min(remaining_, unread.size());
      response_.body.append(unread.substr(0, count));
      position_ += count;
      remaining_ -= count;
      if (remaining_ > 0) return false;
      state_ = state_ == State::lengthBody ? State::done : State::chunkDataEnd;
      return true;
    }
    case State::chunkSize: {
      if (unread.find('\n') == std::string_view::npos) {
        if (unread.size() > 1024) throw RuntimeTransportError(malformed);
        return false;
      }
      const std::string_view line = takeLine();
      // Chunk extensions after ";" carry nothing we use.
      const auto size = parseNumber(trimmed(line.substr(0, line.find(';'))), 16);
      if (!size) throw RuntimeTransportError(malformed);
      remaining_ = *size;
      state_ = remaining_ == 0 ? State::trailers : State::chunkData;
      return true;
    }
    case State::chunkDataEnd: {
      if (unread.find('\n') == std::string_view::npos) {
        if (unread.size() > 2) throw RuntimeTransportError(malformed);
        return false;
      }
      if (!takeLine().empty()) throw RuntimeTransportError(malformed);
      state_ = State::chunkSize;
      return true;
    }
    case State::trailers: {
      if (unread.find('\n') == std::string_view::npos) {
        if (unread.size() > maxHeadBytes) throw RuntimeTransportError(malformed);
        return false;
      }
      if (takeLine().empty()) state_ = State::done;
      return true;
    }
    case State::untilClose:
      response_.body.append(unread);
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
    throw RuntimeTransportError(malformed);
  }
  const auto status = parseNumber(statusLine.substr(9, 3), 10);
  if (!status || *status < 100) throw RuntimeTransportError(malformed);

  HTTPHeaders headers;
  while (auto line = nextLine()) {
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t') {
      // An obsolete folded continuation of the previous header.
      if (headers.empty()) throw RuntimeTransportError(malformed);
      headers.back().second += ' ';
      headers.back().second += trimmed(*line);
      continue;
    }
    const auto colon = line->find(':');
    if (colon == std::string_view::npos || colon == 0) throw RuntimeTransportError(malformed);
    headers.emplace_back(std::string(trimmed(line->substr(0, colon))), std::string(trimmed(line->substr(colon + 1))));
  }

  if (*status < 200) return false;
  response_.status = static_cast<int>(*status);
  response_.headers = std::move(headers);
  return true;
}

void HTTPResponseParser::startBody() {
  const int status = response_.status;
  if (bodiless_ || status == 204 || status == 304) {
    state_ = State::done;
    return;
  }
  if (const auto coding = response_.header("Transfer-Encoding")) {
    const std::string_view last = trimmed(std::string_view(*coding).substr(coding->rfind(',') + 1));
    if (equalsIgnoringCase(last, "chunked")) {
      state_ = State::chunkSize;
      return;
    }
    state_ = State::untilClose;
    return;
  }
  std::optional<std::size_t> length;
  for (const auto& [name, value] : response_.headers) {
    if (!equalsIgnoringCase(name, "Content-Length")) continue;
    const auto parsed = parseNumber(trimmed(value), 10);
    // Two different lengths leave no way to tell where the body ends.
    if (!parsed || (length && *length != *parsed)) throw RuntimeTransportError(malformed);
    length = parsed;
  }
  if (length) {
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::done : State::lengthBody;
    return;
  }
  state_ = State::untilClose;
}

}  // namespace talvo::runtime
