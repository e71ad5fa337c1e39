#pragma once
// Server-sent-events body reader of the ledger stream: cuts bytes into lines
// and assembles events from their "id:" and "data:" lines. Plain C++ with no
// Qt so that it can be fuzzed and measured on its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::kit {

/// Receives what the reader finds. Callbacks run synchronously inside feed().
class SSEReaderSink {
 public:
  virtual ~SSEReaderSink() = default;
  /// Every complete line, comments and blank lines included.
  virtual void lineCompleted() {}
  /// A line grew beyond the line limit without a line feed; it and the pending
  /// data were dropped.
  virtual void lineOverflowed() {}
  /// The data of the pending event grew beyond the line limit; the event is
  /// dropped whole (its later data lines included) and reading goes on.
  /// `length` is the size the data would have reached.
  virtual void eventOverflowed(std::size_t /*length*/, const std::optional<std::string>& /*eventID*/) {}
  /// One event: its data lines joined with line feeds and the ID of its last
  /// "id:" line. Return false to stop reading (the stream was cancelled).
  virtual bool eventDispatched(std::string_view data, const std::optional<std::string>& eventID) = 0;
};

class SSEReader {
 public:
  /// A line longer than this without a line feed is dropped, and so is an
  /// event whose data lines add up to more.
  static constexpr std::size_t kLineLimit = 2'097'152;

  explicit SSEReader(SSEReaderSink& sink) : sink_(sink) {}

  /// Reads the next piece of the body, whatever its size. Costs the same per
  /// byte however the body is cut. Returns false once the sink stopped reading;
  /// later calls then read nothing.
  bool feed(std::string_view bytes) {
    // One byte that neither ends nor overflows the line: the common case of a
    // body that trickles in.
    if (bytes.size() == 1 && lineLength_ < lineCapacity_ && bytes[0] != '\n') {
      line_[lineLength_++] = static_cast<Octet>(bytes[0]);
      return true;
    }
    return feedBytes(bytes);
  }

  bool stopped() const { return stopped_; }
  /// Every byte read so far, line feeds included.
  std::int64_t bytesReceived() const { return bytesReceived_ + static_cast<std::int64_t>(lineLength_); }
  /// Every dispatched event, whether or not the sink could use it.
  std::int64_t eventsDispatched() const { return eventsDispatched_; }

 private:
  bool feedBytes(std::string_view bytes);
  void completeLine(std::string_view line);
  void interpretLine(std::string_view line);

  SSEReaderSink& sink_;
  void appendToLine(const char* bytes, std::size_t count);
  void dropLine();
  void stop();

  // A byte type without the aliasing rights of char and std::byte: storing one
  // into the line buffer cannot change the reader's own fields, so the compiler
  // keeps them in registers on the one-byte path.
  enum class Octet : unsigned char {};

  // Kept by hand so that appending one byte is a compare and a store. Stopping
  // sets the capacity to zero, which also closes the one-byte path.
  std::unique_ptr<Octet[]> line_;
  std::size_t lineLength_ = 0;
  std::size_t lineCapacity_ = 0;
  std::string data_;
  std::optional<std::string> eventID_;
  // The pending event outgrew the limit: its remaining data lines are skipped
  // until the blank line that ends it.
  bool droppingEvent_ = false;
  // Bytes read, less those still in the line buffer.
  std::int64_t bytesReceived_ = 0;
  std::int64_t eventsDispatched_ = 0;
  bool stopped_ = false;
};

/// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool isValidUTF8(std::string_view bytes);

}  // namespace talvo::kit
