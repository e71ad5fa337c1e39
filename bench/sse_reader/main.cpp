// Reader throughput for typical ledger events and for one large event, fed
// whole and one byte at a time. The one-byte figure should stay within a
// small factor of the whole one: the reader is linear however the body is cut.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "TalvoKit/Backend/SSEReader.h"

namespace {

using talvo::kit::SSEReader;
using talvo::kit::SSEReaderSink;

struct CountingSink : SSEReaderSink {
  std::size_t bytes = 0;
  bool eventDispatched(std::string_view data, const std::optional<std::string>&) override {
    bytes += data.size();
    return true;
  }
};

// About a megabyte of agent replies and turns as the backend streams them,
// with a keep-alive comment now and then.
std::string typicalStream() {
  std::string body;
  const std::string message(420, 'w');
  for (int i = 0; body.size() < (1u << 20); ++i) {
    if (i % 50 == 0) body += ": keep-alive\n\n";
    const std::string id = "01HZX3K9V7Q4" + std::to_string(100000 + i);
    body += "id: " + id + "\n";
    body += R"(data: {"id":")" + id + R"(","event_type":")" + (i % 3 == 0 ? "user_turn" : "agent_response") +
            R"(","source":"mac","created_at":"2024-05-01T10:00:00.123Z","payload":{"context":"talvo","client_event_id":"6F1C2B9A-3E4D-4C5B-9A8F-1234567890AB","message":")" +
            message + R"(  caf\u00e9 \u2014 done","attachments":[]}})" + "\n\n";
  }
  return body;
}

// One event whose data line holds a megabyte.
std::string largeEvent() {
  return "id: big\ndata: {\"id\":\"big\",\"payload\":\"" + std::string(1u << 20, 'x') + "\"}\n\n";
}

void feedWhole(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    CountingSink sink;
    SSEReader reader(sink);
    reader.feed(body);
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void feedBytes(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    CountingSink sink;
    SSEReader reader(sink);
    for (const char& ch : body) reader.feed(std::string_view(&ch, 1));
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_TypicalWhole(benchmark::State& state) { feedWhole(state, typicalStream()); }
void BM_TypicalOneByte(benchmark::State& state) { feedBytes(state, typicalStream()); }
void BM_LargeEventWhole(benchmark::State& state) { feedWhole(state, largeEvent()); }
void BM_LargeEventOneByte(benchmark::State& state) { feedBytes(state, largeEvent()); }

BENCHMARK(BM_TypicalWhole);
BENCHMARK(BM_TypicalOneByte);
BENCHMARK(BM_LargeEventWhole);
BENCHMARK(BM_LargeEventOneByte);

}  // namespace

int main(int argc, char** argv) {
  // Keep freed buffers in the heap: otherwise every iteration measures the
  // kernel handing megabyte buffers back and faulting them in again.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
