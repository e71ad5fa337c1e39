/*
 * Checks the value types behind the context-command journal: the result message, the decoded
 * command, the receipt and the state that is saved to disk. A fetch answer decodes into commands,
 * a command's identifier and time form a receipt, and claiming that receipt puts it in both
 * `handled` and `pending`. `handled` is capped, and `discardedThrough` takes over for a receipt
 * that falls off, so `isHandled` has to consult both. The file tests then save and reload that
 * state, because a claim lost or shifted on the way through the file would let a command run
 * twice.
 */
#include "TalvoHostRuntime/Commands/RuntimeCommandsState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TestSupport.h"

namespace talvo::runtime {
namespace {

using platform::fromSecondsSinceReferenceDate;
using platform::TimePoint;
using test::TemporaryDirectory;

// Small numbers keep the order of receipts easy to read, and the journal stores the same number:
// at(10) is written as 10.0.
TimePoint at(double secondsSince2001) { return fromSecondsSinceReferenceDate(secondsSince2001); }

// A text that does not parse is reported and replaced by the default time point, so a bad literal
// fails the test without reading an empty optional.
TimePoint iso(const std::string& text) {
  auto parsed = platform::parseIso8601(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(TimePoint{});
}

// Result messages

TEST(RuntimeContextCommandResultTest, NormalisesMessages) {
  const std::string a199(199, 'a');
  // The expected texts follow from the rules together: runs of whitespace become one space and the
  // ends are trimmed, the first character is lower-cased, a closing run of full stops becomes one,
  // and at most 200 scalars remain. For example, 198 letters and four full stops are 202 scalars
  // going in and 199 coming out.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {" \t\n\r\n  ", ""},
      {"  Context   main\tstopped\n\nnow  ", "context main stopped now"},
      {"Stopped...", "stopped."},
      {"Stopped.", "stopped."},
      {"Stopped!", "stopped!"},
      {"Stopped!!", "stopped!!"},
      {"Wait. . .", "wait. . ."},
      {"ÉCOLE closed", "éCOLE closed"},
      // The lower-case form of the first character may be longer.
      {"İstanbul", "i\u0307stanbul"},
      // Space separators, NEL and the line/paragraph separators split too.
      {"\u00a0Hello\u2028world\u0085!\u3000\u2029", "hello world !"},
      {"A\u200bB", "a\u200bB"},  // zero width space is not whitespace
      {"Command was interrupted before its result was saved; it will not run again.",
       "command was interrupted before its result was saved; it will not run again."},
      {std::string(250, 'x'), std::string(200, 'x')},
      // Cut by scalars: the combining accent (the 201st scalar) goes.
      {a199 + "e\u0301", a199 + "e"},
      // Full stops collapse before the cut.
      {std::string(198, 'b') + "....", std::string(198, 'b') + "."},
      // Bytes that are not UTF-8 become U+FFFD, so the result always encodes.
      {"\xff Bad", "\xef\xbf\xbd Bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeContextCommandResult(true, c.input).message, c.expected) << c.input;
  }
  // The same normalising applies when `ok` is false, so failure texts need no separate
  // preparation.
  RuntimeContextCommandResult failed(false, "Done...");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message, "done.");
}

TEST(RuntimeContextCommandResultTest, DecodingKeepsTheStoredText) {
  // Decoding bypasses the normalising constructor. The capital, the double spaces and the three
  // full stops all survive, so a stored result reads back as exactly the value that was saved.
  auto result = RuntimeContextCommandResult::fromJson(platform::parseJson(R"({"ok":true,"message":"  Two  Spaces..."})"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "  Two  Spaces...");
  EXPECT_EQ(platform::dumpJson(result.toJson()), R"({"message":"  Two  Spaces...","ok":true})");
  // Both keys are required, and `ok` must be a JSON boolean: the number 1 is refused and not taken
  // as true.
  EXPECT_THROW(RuntimeContextCommandResult::fromJson(platform::parseJson(R"({"ok":true})")), platform::JsonError);
  EXPECT_THROW(RuntimeContextCommandResult::fromJson(platform::parseJson(R"({"ok":1,"message":""})")),
               platform::JsonError);
}

// Commands

TEST(RuntimeContextCommandTest, DecodesTheFetchAnswerInOrder) {
  // Unknown keys are tolerated both beside the list ("extra") and inside a command ("more"). The
  // three commands also cover a host that is given, null and left out.
  const auto commands = RuntimeContextCommand::pending(R"({"extra":1,"commands":[
    {"command_id":"c1","context":"main","action":"clear","skip_wrap_up":true,"host_id":"H",
     "requested_at":"2026-03-01T12:00:00.250Z","more":[1]},
    {"command_id":"c2","context":"docs","action":"restart","skip_wrap_up":false,"host_id":null,
     "requested_at":"2026-03-01T12:00:01Z"},
    {"command_id":"c3","context":"docs","action":"stop","skip_wrap_up":false,"requested_at":"x"}]})");
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], (RuntimeContextCommand{"c1", "main", "clear", true, "H", "2026-03-01T12:00:00.250Z"}));
  EXPECT_EQ(commands[1].commandID, "c2");
  // A null host and a missing one decode to the same empty value, so later code has one case to
  // handle.
  EXPECT_EQ(commands[1].hostID, std::nullopt);
  EXPECT_EQ(commands[2].hostID, std::nullopt);
  EXPECT_EQ(commands[2].requestedAt, "x");  // parsed later, by the channel
  // An empty list is a valid answer with nothing to do, unlike a body without "commands", which
  // throws.
  EXPECT_TRUE(RuntimeContextCommand::pending(R"({"commands":[]})").empty());
}

TEST(RuntimeContextCommandTest, AnyMalformedCommandFailsTheWholeAnswer) {
  // This complete command comes first in the later bodies, so a decoder that kept the readable
  // part would return one command where an exception is expected.
  const std::string good =
      R"({"command_id":"ok","context":"main","action":"stop","skip_wrap_up":false,"requested_at":"2026-03-01T12:00:00Z"})";
  // The first four bodies break the envelope. The others break one element: a required key
  // missing, a value of the wrong type, or an element that is not an object.
  const std::string bodies[] = {
      "",
      "[]",
      "{}",
      R"({"commands":{}})",
      R"({"commands":[)" + good + R"(,{"command_id":"c","context":"main","action":"stop","requested_at":"t"}]})",
      R"({"commands":[)" + good + R"(,{"command_id":"c","context":"main","action":"stop","skip_wrap_up":"no","requested_at":"t"}]})",
      R"({"commands":[)" + good + R"(,{"command_id":7,"context":"main","action":"stop","skip_wrap_up":false,"requested_at":"t"}]})",
      R"({"commands":[)" + good + R"(,{"context":"main","action":"stop","skip_wrap_up":false,"requested_at":"t"}]})",
      R"({"commands":[)" + good + R"(,{"command_id":"c","context":"main","action":"stop","skip_wrap_up":false,"host_id":3,"requested_at":"t"}]})",
      R"({"commands":[)" + good + R"(,"c"]})",
  };
  for (const auto& body : bodies) {
    // Syntax errors and wrong shapes raise the same exception type, so a caller needs one handler
    // for both.
    EXPECT_THROW(RuntimeContextCommand::pending(body), platform::JsonError) << body;
  }
}

// Receipts

TEST(RuntimeCommandReceiptTest, OrdersByTimeThenIdentifier) {
  // "z" has the earlier time and "a" the later, so an order that looked at the identifier first
  // would fail here.
  const RuntimeCommandReceipt early("z", at(100)), lateA("a", at(200)), lateB("b", at(200));
  EXPECT_LT(early, lateA);  // the earlier time wins whatever the identifier
  EXPECT_LT(lateA, lateB);
  EXPECT_GT(lateB, lateA);
  // Order and equality have to agree: two receipts with the same time and identifier satisfy <=,
  // >= and == together.
  EXPECT_LE(lateA, RuntimeCommandReceipt("a", at(200)));
  EXPECT_GE(lateA, RuntimeCommandReceipt("a", at(200)));
  EXPECT_EQ(lateA, RuntimeCommandReceipt("a", at(200)));
  EXPECT_NE(lateA, RuntimeCommandReceipt("a", at(200.5)));
  // Identifiers compare by Unicode scalar value: "Z" (U+005A) < "é" (U+00E9) < "€" (U+20AC).
  EXPECT_LT(RuntimeCommandReceipt("Z", at(1)), RuntimeCommandReceipt("é", at(1)));
  // In UTF-8 these identifiers start with the bytes 0x5A, 0xC3 and 0xE2, so comparing unsigned
  // bytes gives scalar order. Comparing them as signed bytes would put both accented and currency
  // signs below "Z".
  EXPECT_LT(RuntimeCommandReceipt("é", at(1)), RuntimeCommandReceipt("€", at(1)));
}

// Claims

std::vector<RuntimeCommandReceipt> receipts(int count, double firstTime = 1000) {
  std::vector<RuntimeCommandReceipt> result;
  for (int i = 0; i < count; ++i) {
    // Times one second apart decide the order by themselves. By text alone "cmd-10" would sort
    // before "cmd-2".
    result.emplace_back("cmd-" + std::to_string(i), at(firstTime + i));
  }
  return result;
}

TEST(RuntimeCommandsStateTest, ClaimKeepsHandledSortedAndPendingInClaimOrder) {
  RuntimeCommandsState state;
  // Claim order (b, a, c) differs from time order (a, c, b), so the two lists cannot pass by being
  // sorted alike.
  const RuntimeCommandReceipt late("b", at(300)), early("a", at(100)), middle("c", at(200));
  state.claim(late);
  state.claim(early);
  state.claim(middle);
  EXPECT_EQ(state.handled, (std::vector<RuntimeCommandReceipt>{early, middle, late}));
  ASSERT_EQ(state.pending.size(), 3u);
  EXPECT_EQ(state.pending[0].receipt, late);
  EXPECT_EQ(state.pending[1].receipt, early);
  EXPECT_EQ(state.pending[2].receipt, middle);
  // A new claim has no result yet. That gap is what later tells an interrupted command from one
  // whose answer is merely unsent.
  for (const auto& entry : state.pending) EXPECT_EQ(entry.result, std::nullopt);
  EXPECT_EQ(state.discardedThrough, std::nullopt);
}

TEST(RuntimeCommandsStateTest, The201stClaimDropsTheOldestReceipt) {
  RuntimeCommandsState state;
  // Fills the list exactly to its limit, with cmd-0 at 1000 up to cmd-199 at 1199. Nothing is
  // dropped yet, so there is no boundary.
  for (const auto& receipt : receipts(200)) state.claim(receipt);
  EXPECT_EQ(state.handled.size(), 200u);
  EXPECT_EQ(state.discardedThrough, std::nullopt);

  const RuntimeCommandReceipt newest("new", at(5000));
  // The 201st receipt pushes out the smallest one, cmd-0, which becomes `discardedThrough` and so
  // still counts as handled.
  state.claim(newest);
  EXPECT_EQ(state.handled.size(), 200u);
  EXPECT_EQ(state.discardedThrough, RuntimeCommandReceipt("cmd-0", at(1000)));
  EXPECT_EQ(state.handled.front(), RuntimeCommandReceipt("cmd-1", at(1001)));
  EXPECT_EQ(state.handled.back(), newest);
  // The limit applies to `handled` alone. An entry stays pending after its receipt is dropped,
  // since its result may still be owed.
  EXPECT_EQ(state.pending.size(), 201u);

  // A claim older than every kept receipt is itself the one dropped.
  const RuntimeCommandReceipt ancient("old", at(1));
  state.claim(ancient);
  EXPECT_EQ(state.discardedThrough, ancient);
  EXPECT_EQ(state.handled.front(), RuntimeCommandReceipt("cmd-1", at(1001)));
  EXPECT_EQ(state.pending.back().receipt, ancient);
}

TEST(RuntimeCommandsStateTest, HandledCoversKnownIdentifiersAndEverythingThroughTheDiscarded) {
  RuntimeCommandsState state;
  state.claim(RuntimeCommandReceipt("known", at(500)));
  // The boundary is set directly, which saves making 201 claims to produce one.
  state.discardedThrough = RuntimeCommandReceipt("m", at(100));
  struct Case {
    RuntimeCommandReceipt receipt;
    bool handled;
  } cases[] = {
      {{"known", at(900)}, true},  // same identifier, whatever its time
      {{"m", at(100)}, true},      // equal to discardedThrough
      {{"a", at(100)}, true},      // same time, smaller identifier
      {{"z", at(99)}, true},       // earlier time
      {{"n", at(100)}, false},     // same time, larger identifier
      {{"a", at(100.001)}, false},
  };
  // `isHandled` says yes for a known identifier or for a receipt not later than the boundary.
  // ("n", 100) is neither: the times tie and "n" sorts after "m", so it is new.
  for (const auto& c : cases) {
    EXPECT_EQ(state.isHandled(c.receipt), c.handled) << c.receipt.commandID;
  }
}

// The file

RuntimeCommandsState sampleJournal() {
  // Fills every optional field and mixes finished entries with an unfinished one and a non-ASCII
  // identifier, so a field lost in saving shows up as an inequality.
  RuntimeCommandsState state;
  state.claim(RuntimeCommandReceipt("4C1D-a", iso("2026-03-01T12:00:00.123Z")));
  state.claim(RuntimeCommandReceipt("4C1D-b", iso("2026-03-01T12:00:05Z")));
  state.claim(RuntimeCommandReceipt("\u00e9t\u00e9", iso("2026-03-01T12:00:07.999Z")));
  // The indexes rely on `pending` keeping claim order. The third entry is deliberately left
  // without a result.
  state.pending[0].result = RuntimeContextCommandResult(true, "Cleared main. Ready…");
  state.pending[1].result = RuntimeContextCommandResult(false, "A context command is already in progress.");
  state.discardedThrough = RuntimeCommandReceipt("old", iso("2026-03-01T11:00:00.5Z"));
  state.lastPollAt = iso("2026-03-01T12:00:10.25Z");
  state.lastActiveAt = iso("2026-03-01T12:00:09Z");
  return state;
}

TEST(RuntimeCommandsStateTest, RoundTripsThroughTheFile) {
  TemporaryDirectory dir;
  const std::string path = dir / "context-commands.json";
  const RuntimeCommandsState state = sampleJournal();
  state.save(path);
  EXPECT_EQ(test::modeOf(path), 0600u);
  EXPECT_EQ(RuntimeCommandsState::load(path), state);

  // Reading the raw JSON pins the stored form, which a round trip alone would not: a matching
  // change to both save and load would go unnoticed there.
  const Json written = platform::parseJson(test::readFile(path));
  EXPECT_EQ(written["handled"][0]["commandID"], "4C1D-a");
  EXPECT_DOUBLE_EQ(written["handled"][0]["requestedAt"].get<double>(),
                   platform::secondsSinceReferenceDate(iso("2026-03-01T12:00:00.123Z")));
  // The stored message begins in lower case because the constructor normalised it. The ellipsis
  // here is a single character and not three full stops, so it stays.
  EXPECT_EQ(written["pending"][0]["result"], (Json{{"ok", true}, {"message", "cleared main. Ready…"}}));
  // An entry without a result has no "result" key at all, not a null one.
  EXPECT_FALSE(written["pending"][2].contains("result"));
  EXPECT_EQ(test::readFile(path).find('\n'), std::string::npos);  // compact
}

TEST(RuntimeCommandsStateTest, AbsentOptionalsStayAbsent) {
  TemporaryDirectory dir;
  const std::string path = dir / "context-commands.json";
  RuntimeCommandsState state;
  state.claim(RuntimeCommandReceipt("c", at(10)));
  state.save(path);
  // The whole text is compared, which fixes the key order, the number form 10.0 and the absence of
  // unset fields.
  EXPECT_EQ(test::readFile(path), R"({"handled":[{"commandID":"c","requestedAt":10.0}],)"
                                  R"("pending":[{"receipt":{"commandID":"c","requestedAt":10.0}}]})");
  const auto read = RuntimeCommandsState::load(path);
  EXPECT_EQ(read, state);
  EXPECT_EQ(read.discardedThrough, std::nullopt);
  EXPECT_EQ(read.lastPollAt, std::nullopt);
  EXPECT_EQ(read.lastActiveAt, std::nullopt);
  EXPECT_EQ(read.pending.at(0).result, std::nullopt);
}

TEST(RuntimeCommandsStateTest, LoadingAMissingFileGivesTheEmptyJournal) {
  TemporaryDirectory dir;
  // No file means nothing was claimed yet. An empty file is a different matter and is refused in
  // the next test.
  EXPECT_EQ(RuntimeCommandsState::load(dir / "context-commands.json"), RuntimeCommandsState{});
}

TEST(RuntimeCommandsStateTest, AJournalThatDoesNotDecodeFails) {
  TemporaryDirectory dir;
  const std::string path = dir / "context-commands.json";
  // Both lists are required even when empty, and so are the fields inside them. A time must be a
  // number that a time point can hold: text is refused, and so is 1e300, although it is valid
  // JSON.
  const std::string documents[] = {
      "",
      "null",
      R"({"pending":[]})",
      R"({"handled":[]})",
      R"({"handled":[{"commandID":"c"}],"pending":[]})",
      R"({"handled":[],"pending":[{"result":{"ok":true,"message":""}}]})",
      R"({"handled":[],"pending":[{"receipt":{"commandID":"c","requestedAt":1},"result":{"ok":true}}]})",
      R"({"handled":[],"pending":[],"lastPollAt":"2026-03-01T12:00:00Z"})",
      R"({"handled":[],"pending":[],"lastPollAt":1e300})",
  };
  for (const auto& document : documents) {
    test::writeFile(path, document);
    EXPECT_THROW(RuntimeCommandsState::load(path), platform::JsonError) << document;
  }
  // Unknown keys are ignored; null optionals read as absent.
  test::writeFile(path, R"({"handled":[],"pending":[],"discardedThrough":null,"lastPollAt":null,"v":2})");
  EXPECT_EQ(RuntimeCommandsState::load(path), RuntimeCommandsState{});
}

// A write cut short at any byte must never read back as a different journal:
// otherwise a poll would start from fewer claims and run a command twice.
TEST(RuntimeCommandsStateTest, ATruncatedJournalIsReadWholeOrRefused) {
  TemporaryDirectory dir;
  const std::string path = dir / "context-commands.json";
  const RuntimeCommandsState state = sampleJournal();
  state.save(path);
  const std::string full = test::readFile(path);
  // Guards the loop below against passing on a trivially short file.
  ASSERT_GT(full.size(), 100u);

  // The upper bound is inclusive, so the last round reads the complete file and must succeed,
  // while length 0 is an empty file and must be refused.
  for (std::size_t length = 0; length <= full.size(); ++length) {
    test::writeFile(path, full.substr(0, length), 0600);
    std::optional<RuntimeCommandsState> read;
    // Only a decoding error counts as a refusal. An exception of another type leaves the handler
    // and fails the test.
    try {
      read = RuntimeCommandsState::load(path);
    } catch (const platform::JsonError&) {
      // The poll ends with this failure before it claims anything.
      EXPECT_LT(length, full.size());
      continue;
    }
    ASSERT_EQ(length, full.size()) << "a cut journal decoded: " << full.substr(0, length);
    EXPECT_EQ(*read, state);
    for (const auto& claimed : state.handled) EXPECT_TRUE(read->isHandled(claimed));
    EXPECT_TRUE(read->isHandled(*state.discardedThrough));
  }
}

TEST(RuntimeCommandsStateTest, ADroppedReceiptStaysHandledAfterTheFile) {
  // Millisecond times do not survive seconds-as-double exactly; the receipt
  // read back must still cover the very command that was dropped.
  TemporaryDirectory dir;
  const std::string path = dir / "context-commands.json";
  RuntimeCommandsState state;
  const std::string times[] = {"2026-03-01T12:00:00.123Z", "2026-03-01T12:00:00.001Z", "2026-07-09T23:59:59.999Z",
                               "2031-12-31T23:59:59.997Z", "2026-03-01T12:00:00.1234567Z"};
  for (const auto& time : times) {
    // With `handled` empty, the answer rests on the boundary alone. If the file returned a time
    // even one tick too early, the same command would compare as later and could run again.
    const RuntimeCommandReceipt receipt("id-" + time, iso(time));
    state.discardedThrough = receipt;
    state.save(path);
    const auto read = RuntimeCommandsState::load(path);
    EXPECT_EQ(read.discardedThrough, receipt) << time;
    // The receipt is built afresh from the text, as it would be if the backend listed the command
    // again.
    EXPECT_TRUE(read.isHandled(RuntimeCommandReceipt("id-" + time, iso(time)))) << time;
  }
}

}  // namespace
}  // namespace talvo::runtime
