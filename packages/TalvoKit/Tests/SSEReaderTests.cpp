/*
 * Checks how a byte stream is cut into lines and server-sent events, and what happens at the size
 * limits. The reader is fed chunks and reports lines, events and overflows to a sink, which
 * records them here for comparison. State carries over between feeds, so the result must not
 * depend on where chunks end; the tests therefore repeat bodies whole, byte by byte or split in
 * two. Overflow discards data but lets reading go on, while a sink that returns false ends it for
 * good.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "TalvoKit/Backend/SSEReader.h"

namespace talvo::kit {
namespace {

struct Dispatched {
  std::string data;
  std::optional<std::string> id;
  bool operator==(const Dispatched&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. It shows a missing ID differently from an empty one.
void PrintTo(const Dispatched& d, std::ostream* os) {
  *os << "{data=\"" << d.data << "\", id=" << (d.id ? "\"" + *d.id + "\"" : std::string("none")) << "}";
}

struct RecordingSink : SSEReaderSink {
  std::vector<Dispatched> events;
  int lines = 0;
  int overflows = 0;
  std::vector<std::pair<std::size_t, std::optional<std::string>>> droppedEvents;
  // With the default of -1 the sink never asks to stop. With 1 it returns false on the first
  // event, as 1 < 1 does not hold.
  int stopAfter = -1;  // stop reading after this many events
  void lineCompleted() override { ++lines; }
  void lineOverflowed() override { ++overflows; }
  void eventOverflowed(std::size_t length, const std::optional<std::string>& id) override {
    droppedEvents.emplace_back(length, id);
  }
  bool eventDispatched(std::string_view data, const std::optional<std::string>& id) override {
    // The data arrives as a view, so it is copied to stay valid after the callback.
    events.push_back({std::string(data), id});
    return stopAfter < 0 || static_cast<int>(events.size()) < stopAfter;
  }
};

struct Case {
  const char* name;
  std::string body;
  std::vector<Dispatched> expected;
};

// The expected values fix this reader's own rules: an ID lasts for one dispatched event, a lone CR
// is text, and a line without a colon is ignored. A joining line feed is added only after earlier
// data, so an empty data line leaves no trace. A line of invalid UTF-8 acts as a blank one and so
// dispatches what is pending. The NUL case passes its length of 11, because a plain C string would
// end at the NUL.
std::vector<Case> parsingCases() {
  const std::string event = R"({"id":"e-1","event_type":"user_turn","created_at":"2024-05-01T10:00:00Z"})";
  return {
      {"id line names the event", "id: 7\ndata: " + event + "\n\n", {{event, "7"}}},
      {"no id line", "data: x\n\n", {{"x", std::nullopt}}},
      {"data lines join with line feeds", "data: a\ndata: b\n\n", {{"a\nb", std::nullopt}}},
      {"no space after colon", "data:x\n\n", {{"x", std::nullopt}}},
      {"two spaces keep one", "data:  x\n\n", {{" x", std::nullopt}}},
      {"empty id clears it", "id: 5\nid:\ndata: x\n\n", {{"x", std::nullopt}}},
      {"blank line without data keeps the id", "id: 5\n\ndata: x\n\n", {{"x", "5"}}},
      {"id resets after dispatch", "id: 3\ndata: a\n\ndata: b\n\n", {{"a", "3"}, {"b", std::nullopt}}},
      {"CRLF lines", "id: 1\r\ndata: x\r\n\r\n", {{"x", "1"}}},
      {"lone CR stays in the line", "data: a\rb\n\n", {{"a\rb", std::nullopt}}},
      {"lone CR does not end a line", "data: a\r\rdata: b\n\n", {{"a\r\rdata: b", std::nullopt}}},
      {"only one CR is dropped", "data: a\r\r\n\n", {{"a\r", std::nullopt}}},
      {"event and retry fields change nothing", "event: foo\nretry: 10\ndata: x\n\n", {{"x", std::nullopt}}},
      {"comments are ignored", ": hello\ndata: x\n:\n\n", {{"x", std::nullopt}}},
      {"field names are case-sensitive", "Data: x\nID: 4\n\n", {}},
      {"lines without a colon are ignored", "data\nid\n\n", {}},
      {"empty data adds nothing", "data:\n\n", {}},
      {"empty data before a value", "data:\ndata: x\n\n", {{"x", std::nullopt}}},
      {"body ends after data", "data: x\n", {}},
      {"body ends inside a line", "data: x\n\ndata: y", {{"x", std::nullopt}}},
      {"invalid UTF-8 line counts as blank", "data: a\ndata: \xff\ndata: b\n\n", {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"overlong encoding is invalid", "data: a\n\xc0\xaf\n", {{"a", std::nullopt}}},
      {"surrogate is invalid", "data: a\n\xed\xa0\x80\n", {{"a", std::nullopt}}},
      {"multi-byte text is kept", "data: gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b\n\n", {{"gr\xc3\xbc\xc3\x9f \xf0\x9f\x91\x8b", std::nullopt}}},
      {"NUL is valid text", std::string("data: a\0b\n\n", 11), {{std::string("a\0b", 3), std::nullopt}}},
  };
}

std::vector<Dispatched> readWhole(const std::string& body) {
  RecordingSink sink;
  SSEReader reader(sink);
  reader.feed(body);
  // Counts the raw bytes fed, including comments, line ends and unfinished lines.
  EXPECT_EQ(reader.bytesReceived(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(reader.eventsDispatched(), static_cast<std::int64_t>(sink.events.size()));
  return sink.events;
}

TEST(SSEReaderTest, ParsesEveryCaseWhateverTheChunking) {
  for (const auto& c : parsingCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readWhole(c.body), c.expected);

    RecordingSink byteSink;
    SSEReader byteReader(byteSink);
    // Splits each CRLF pair and each multi-byte character across feeds, so neither may be judged
    // before its line is complete.
    for (char ch : c.body) byteReader.feed(std::string_view(&ch, 1));
    EXPECT_EQ(byteSink.events, c.expected) << "one byte at a time";
    EXPECT_EQ(byteReader.bytesReceived(), static_cast<std::int64_t>(c.body.size()));

    // Includes both ends, so an empty chunk before or after the body must change nothing.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      RecordingSink sink;
      SSEReader reader(sink);
      reader.feed(std::string_view(c.body).substr(0, cut));
      reader.feed(std::string_view(c.body).substr(cut));
      EXPECT_EQ(sink.events, c.expected) << "cut at " << cut;
    }
  }
}

TEST(SSEReaderTest, EveryCompleteLineIsReported) {
  RecordingSink sink;
  SSEReader reader(sink);
  reader.feed(": keep-alive\n\ndata: x\r\n\r\npartial");
  // The comment line, the blank line, the data line and the CRLF blank line make 4; "partial" has
  // no line end yet.
  EXPECT_EQ(sink.lines, 4);
}

struct OverflowCase {
  const char* name;
  bool oneByteAtATime;
};

// Runs each limit test with a single large chunk and with single bytes, since a limit may be
// crossed inside a chunk or at the end of one.
class SSEReaderOverflowTest : public ::testing::TestWithParam<OverflowCase> {
 protected:
  void feed(SSEReader& reader, const std::string& body) {
    if (!GetParam().oneByteAtATime) {
      reader.feed(body);
      return;
    }
    for (char ch : body) reader.feed(std::string_view(&ch, 1));
  }
};

TEST_P(SSEReaderOverflowTest, OverlongLineDropsLineAndPendingData) {
  RecordingSink sink;
  SSEReader reader(sink);
  // The limit is passed on the last x, so the line is dropped there without waiting for its line
  // end. "data: y" then starts a line of its own, while the pending "lost" is gone.
  const std::string body = "id: 9\ndata: lost\n" + std::string(SSEReader::kLineLimit + 1, 'x') + "data: y\n\n";
  feed(reader, body);
  EXPECT_EQ(sink.overflows, 1);
  // The bytes after the limit start a new line; the event ID survives.
  EXPECT_EQ(sink.events, (std::vector<Dispatched>{{"y", "9"}}));
  EXPECT_EQ(reader.bytesReceived(), static_cast<std::int64_t>(body.size()));
}

TEST_P(SSEReaderOverflowTest, LineOfExactlyTheLimitIsKept) {
  RecordingSink sink;
  SSEReader reader(sink);
  // The 6 bytes of "data: " count towards the line limit; the line feed does not.
  const std::string value(SSEReader::kLineLimit - 6, 'v');
  feed(reader, "data: " + value + "\n\n");
  EXPECT_EQ(sink.overflows, 0);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].data, value);
}

TEST_P(SSEReaderOverflowTest, EveryFurtherLimitOverflowsAgain) {
  RecordingSink sink;
  SSEReader reader(sink);
  // Each run of one byte more than the limit overflows and empties the line, so twice that length
  // reports two overflows. Only an empty line is left before the line feed.
  feed(reader, std::string(2 * (SSEReader::kLineLimit + 1), 'x') + "\ndata: z\n\n");
  EXPECT_EQ(sink.overflows, 2);
  EXPECT_EQ(sink.events, (std::vector<Dispatched>{{"z", std::nullopt}}));
}

TEST_P(SSEReaderOverflowTest, DataPastTheLimitDropsTheWholeEvent) {
  // 64 KiB data lines that never see a blank line must not pile up: the event
  // is dropped once its data passes the limit, and its later lines with it.
  const std::string line = "data: " + std::string(64 * 1024, 'd') + "\n";
  // Each line adds 64 KiB of data plus the line feed that joins it to the next.
  const std::size_t linesToLimit = SSEReader::kLineLimit / (64 * 1024 + 1);  // 31 fit, the 32nd passes
  std::string body = "id: big\n";
  // Sends 51 lines. The 32nd passes the limit, and the 19 after it must be swallowed without a
  // second report or a new event.
  for (std::size_t i = 0; i < linesToLimit + 20; ++i) body += line;
  body += "\ndata: after\n\n";

  RecordingSink sink;
  SSEReader reader(sink);
  feed(reader, body);
  // The length when the limit is passed: 32 lines of 65536 bytes and the 31 line feeds between
  // them, 2097183 in all.
  const std::size_t reached = (linesToLimit + 1) * (64 * 1024 + 1) - 1;
  EXPECT_EQ(sink.droppedEvents, (std::vector<std::pair<std::size_t, std::optional<std::string>>>{{reached, "big"}}));
  // The dropped event's ID goes with it.
  EXPECT_EQ(sink.events, (std::vector<Dispatched>{{"after", std::nullopt}}));
  // Each line is far below the line limit, so this is an event overflow alone.
  EXPECT_EQ(sink.overflows, 0);
}

TEST_P(SSEReaderOverflowTest, DataOfExactlyTheLimitIsKept) {
  const std::string half(SSEReader::kLineLimit / 2, 'h');
  RecordingSink sink;
  SSEReader reader(sink);
  // Two halves and the line feed joining them: one byte over...
  feed(reader, "data: " + half + "\ndata: " + half + "\n\n");
  EXPECT_EQ(sink.droppedEvents.size(), 1u);
  // ...and one byte shorter fits exactly.
  feed(reader, "data: " + half + "\ndata: " + half.substr(1) + "\n\n");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].data.size(), SSEReader::kLineLimit);
}

// The case names become part of the test names, so they must be unique and contain only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Chunking, SSEReaderOverflowTest,
                         ::testing::Values(OverflowCase{"whole", false}, OverflowCase{"bytes", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SSEReaderTest, StoppingDropsTheRestOfTheBody) {
  RecordingSink sink;
  sink.stopAfter = 1;
  SSEReader reader(sink);
  // Both events are in one chunk, so reading has to stop inside a feed. Later feeds return false
  // too and dispatch nothing.
  EXPECT_FALSE(reader.feed("data: a\n\ndata: b\n\n"));
  EXPECT_FALSE(reader.feed("data: c\n\n"));
  EXPECT_TRUE(reader.stopped());
  EXPECT_EQ(sink.events, (std::vector<Dispatched>{{"a", std::nullopt}}));
}

}  // namespace
}  // namespace talvo::kit
