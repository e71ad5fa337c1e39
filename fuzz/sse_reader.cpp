// The server-sent-events reader: the first byte picks a piece size, the rest
// is the body. Read whole and in pieces, it must find the same events.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoKit/Backend/SSEReader.h"

namespace {

struct Recorder : talvo::kit::SSEReaderSink {
  std::vector<std::pair<std::string, std::optional<std::string>>> events;
  int lines = 0;
  void lineCompleted() override { ++lines; }
  bool eventDispatched(std::string_view data, const std::optional<std::string>& id) override {
    events.emplace_back(std::string(data), id);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 7 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  Recorder whole;
  talvo::kit::SSEReader wholeReader(whole);
  wholeReader.feed(body);

  Recorder pieces;
  talvo::kit::SSEReader piecesReader(pieces);
  for (std::size_t at = 0; at < body.size(); at += step) piecesReader.feed(body.substr(at, step));

  if (whole.events != pieces.events || whole.lines != pieces.lines ||
      wholeReader.bytesReceived() != piecesReader.bytesReceived() ||
      wholeReader.bytesReceived() != static_cast<std::int64_t>(body.size())) {
    __builtin_trap();
  }
  return 0;
}
