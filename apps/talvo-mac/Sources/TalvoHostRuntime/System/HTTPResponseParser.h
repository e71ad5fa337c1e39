#pragma once
// Reads one HTTP/1.x response from the bytes of a connection as they arrive:
// interim 1xx responses are skipped, the body is framed by chunked transfer
// coding, Content-Length or the end of the stream. Every part is bounded: the
// runtime's replies are small, and a peer must not make it hold more.
#include <cstddef>
#include <string>
#include <string_view>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoHostRuntime/System/RuntimeHTTP.h"

namespace talvo::runtime {

class HTTPResponseParser {
 public:
  /// A response to HEAD (or to CONNECT) has no body whatever its headers say.
  explicit HTTPResponseParser(bool bodiless = false) : bodiless_(bodiless) {}

  /// Takes the next bytes; true once the response is complete (later bytes
  /// are kept for `takeRest`). Throws RuntimeReplyError when they are not HTTP.
  bool feed(std::string_view bytes);
  /// The connection ended. Throws RuntimeReplyError unless the response is
  /// complete (a body without a length ends here).
  void finish();
  bool complete() const { return state_ == State::done; }
  /// The body has no length of its own: only the end of the stream ends it.
  bool bodyEndsWithStream() const { return state_ == State::untilClose; }
  /// The response so far; whole once complete.
  const HTTPResponse& response() const { return response_; }
  /// The final response's status once its status line was read, 0 before;
  /// kept when the rest of the reply fails.
  int status() const { return status_; }
  HTTPResponse take() { return std::move(response_); }
  /// What arrived after the complete response: the start of the next one on a
  /// kept-alive connection.
  std::string takeRest();
  /// Whether the connection may carry another exchange once this response is
  /// complete: the body had a length of its own and the server did not say
  /// it closes (HTTP/1.0 must say it keeps the connection).
  bool keepsConnection() const;

  static constexpr std::size_t maxHeadBytes = 256 * 1024;
  /// As large as a state file may be.
  static constexpr std::size_t maxBodyBytes = RuntimeFiles::stateFileLimit;
  static constexpr std::size_t maxTrailerBytes = maxHeadBytes;
  static constexpr int maxInterimResponses = 16;
  /// A chunk-size line before its line feed (a carriage return included).
  static constexpr std::size_t maxChunkSizeLineBytes = 1024;

 private:
  enum class State { head, lengthBody, chunkSize, chunkData, chunkDataEnd, trailers, untilClose, done };

  bool step();
  void appendBody(std::string_view bytes);
  /// Drops everything read so far and throws `sentence`.
  [[noreturn]] void fail(const char* sentence);
  bool parseHead(std::string_view head);
  void startBody();
  std::string_view takeLine();

  bool bodiless_;
  State state_ = State::head;
  std::string buffer_;
  std::size_t position_ = 0;
  std::size_t remaining_ = 0;
  /// How much of the unread head was searched for its end already.
  std::size_t headScanned_ = 0;
  int interimResponses_ = 0;
  bool keepsConnection_ = false;
  std::size_t trailerBytes_ = 0;
  HTTPResponse response_;
  int status_ = 0;
};

}  // namespace talvo::runtime
