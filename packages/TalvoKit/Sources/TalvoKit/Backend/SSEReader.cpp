/*
 * Cuts a body that arrives in pieces of any size into lines and turns the lines into events for
 * the sink. A line that lies whole in one piece is read in place; otherwise its parts gather in
 * the line buffer until the line feed comes. Both ways lead through completeLine to interpretLine,
 * which collects the data and the ID until a blank line dispatches them. Once the sink declines to
 * go on, the reader stays stopped.
 */
#include "TalvoKit/Backend/SSEReader.h"

#include <algorithm>
#include <cstring>

namespace talvo::kit {

namespace {

constexpr std::string_view kIDPrefix = "id:";
constexpr std::string_view kDataPrefix = "data:";

// Takes off one space at most, so "data:  x" with two spaces keeps the second.
std::string_view fieldValue(std::string_view line, std::size_t prefixLength) {
  line.remove_prefix(prefixLength);
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time: ledger events are mostly ASCII.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    // The eight-byte loop may have used up the input, and reading *p would then run past its end.
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    // Bounds for the second byte, narrowed below for some lead bytes: E0 80 80 is refused because
    // 0x80 lies under 0xA0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;       // overlong
      else if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;       // overlong
      else if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end is malformed; checking here also keeps the reads below within
    // bounds.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

bool SSEReader::feedBytes(std::string_view bytes) {
  if (stopped_) return false;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const auto* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* segmentEnd = newline != nullptr ? newline : end;
    auto count = static_cast<std::size_t>(segmentEnd - p);

    if (newline != nullptr && lineLength_ == 0 && count <= kLineLimit) {
      // The whole line is in this piece: read it in place.
      bytesReceived_ += static_cast<std::int64_t>(count) + 1;
      completeLine(std::string_view(p, count));
      p = newline + 1;
      if (stopped_) return false;
      continue;
    }

    while (count > 0) {
      // A line of exactly kLineLimit bytes still fits. With 2,097,150 bytes held, room is 2: of 5
      // more bytes the first 3 go with the dropped line and the last 2 begin a new one.
      const std::size_t room = kLineLimit - lineLength_;
      if (count <= room) {
        appendToLine(p, count);
        p += count;
        count = 0;
      } else {
        // The byte after `room` makes the line too long: drop the line and the
        // pending data, and start afresh with the byte after it.
        bytesReceived_ += static_cast<std::int64_t>(lineLength_ + room) + 1;
        p += room + 1;
        count -= room + 1;
        dropLine();
        data_.clear();
        sink_.lineOverflowed();
      }
    }

    if (newline != nullptr) {
      bytesReceived_ += static_cast<std::int64_t>(lineLength_) + 1;
      // The held bytes have just moved into bytesReceived_, so the length must be zero before the
      // sink is called, or bytesReceived() would count them twice. The buffer itself stays
      // allocated for the next line.
      const std::size_t length = lineLength_;
      lineLength_ = 0;
      p = newline + 1;
      completeLine(std::string_view(reinterpret_cast<const char*>(line_.get()), length));
      if (stopped_) return false;
    }
  }
  return !stopped_;
}

void SSEReader::stop() {
  stopped_ = true;
  dropLine();
}

void SSEReader::appendToLine(const char* bytes, std::size_t count) {
  const std::size_t needed = lineLength_ + count;  // never beyond kLineLimit
  if (needed > lineCapacity_) {
    // Doubling keeps the copying in proportion to the line's length: 300 bytes into an empty
    // buffer get 512.
    std::size_t capacity = std::max<std::size_t>(lineCapacity_ * 2, 256);
    while (capacity < needed) capacity *= 2;
    capacity = std::min(capacity, kLineLimit);
    auto grown = std::make_unique_for_overwrite<Octet[]>(capacity);
    if (lineLength_ > 0) std::memcpy(grown.get(), line_.get(), lineLength_);
    line_ = std::move(grown);
    lineCapacity_ = capacity;
  }
  std::memcpy(line_.get() + lineLength_, bytes, count);
  lineLength_ = needed;
}

void SSEReader::dropLine() {
  line_.reset();
  lineLength_ = 0;
  lineCapacity_ = 0;
}

void SSEReader::completeLine(std::string_view line) {
  sink_.lineCompleted();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Checked on the whole line because a piece may end in the middle of a character. A malformed
  // line is handled as an empty one.
  if (!isValidUTF8(line)) line = {};
  interpretLine(line);
}

void SSEReader::interpretLine(std::string_view line) {
  if (line.empty()) {
    if (droppingEvent_) {
      droppingEvent_ = false;
      eventID_.reset();
      return;
    }
    // A blank line without data dispatches nothing and keeps the ID, which then goes with the next
    // event.
    if (data_.empty()) return;
    ++eventsDispatched_;
    const bool goOn = sink_.eventDispatched(data_, eventID_);
    data_.clear();
    eventID_.reset();
    // Stopping frees the buffer that `line` may point into, so `line` must not be read after this.
    if (!goOn) stop();
    return;
  }
  if (line.front() == ':') return;
  if (line.starts_with(kIDPrefix)) {
    const auto value = fieldValue(line, kIDPrefix.size());
    if (value.empty()) {
      eventID_.reset();
    } else {
      eventID_.emplace(value);
    }
    return;
  }
  if (line.starts_with(kDataPrefix)) {
    if (droppingEvent_) return;
    const auto value = fieldValue(line, kDataPrefix.size());
    // Data lines without a blank line after them would otherwise pile up
    // without bound.
    const std::size_t length = data_.size() + (data_.empty() ? 0 : 1) + value.size();
    if (length > kLineLimit) {
      // Swapping with an empty string gives the memory back, which clear() need not do.
      std::string().swap(data_);
      droppingEvent_ = true;
      sink_.eventOverflowed(length, eventID_);
      return;
    }
    if (!data_.empty()) data_.push_back('\n');
    data_.append(value);
    return;
  }
  // Event names, retry fields, other fields and lines without a colon.
}

}  // namespace talvo::kit
