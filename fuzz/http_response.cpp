// The runtime's HTTP response parser: the first byte says whether the request
// was bodiless (HEAD or CONNECT), the rest is what the server sent. Split at
// any point, as the network may cut it, it must read as it does whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TalvoHostRuntime/System/HTTPResponseParser.h"

namespace {

using talvo::runtime::HTTPResponse;
using talvo::runtime::HTTPResponseParser;
using talvo::runtime::RuntimeTransportError;

struct Outcome {
  bool refused = false;
  std::string sentence;
  HTTPResponse response;

  bool operator==(const Outcome& other) const {
    return refused == other.refused && sentence == other.sentence && response.status == other.response.status &&
           response.headers == other.response.headers && response.body == other.response.body;
  }
};

Outcome parseInTwo(std::string_view bytes, std::size_t split, bool bodiless) {
  HTTPResponseParser parser(bodiless);
  Outcome outcome;
  try {
    bool done = parser.feed(bytes.substr(0, split));
    if (!done) done = parser.feed(bytes.substr(split));
    if (!done) parser.finish();
    outcome.response = parser.take();
  } catch (const RuntimeTransportError& error) {
    outcome.refused = true;
    outcome.sentence = error.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bodiless = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = parseInTwo(bytes, bytes.size(), bodiless);
  for (std::size_t split = 0; split < bytes.size(); ++split) {
    if (!(parseInTwo(bytes, split, bodiless) == whole)) __builtin_trap();
  }
  return 0;
}
