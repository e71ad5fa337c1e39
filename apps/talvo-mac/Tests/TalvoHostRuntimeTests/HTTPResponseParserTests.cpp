/*
 * Feeds raw reply bytes to the HTTP response parser and checks what it accepts, what it refuses
 * and where it stops reading. Bytes go in through feed(), which returns true once the reply is
 * complete; finish() tells the parser that the stream has ended, and take() hands over the result.
 * A refusal is a RuntimeTransportError, thrown from any of these steps. The first test runs a
 * table of replies through the shared helper, and the later ones drive a parser directly to check
 * sentences, bounds and cost.
 */
#include "TalvoHostRuntime/System/HTTPResponseParser.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvo::runtime {
namespace {

// One reply and what must come of it. With status 0 the body and header are not looked at. An
// empty header means that X-Check must be absent from the result, not that it goes unchecked.
struct Case {
  const char* name;
  std::string bytes;
  bool head = false;
  int status = 0;          // 0: the reply is refused
  std::string body;
  std::optional<std::string> header;  // value of X-Check, when expected
};

/// Feeds the bytes whole, then one at a time: a reply cut anywhere by the
/// network must give the same result.
std::optional<HTTPResponse> parse(const std::string& bytes, bool head, std::size_t piece) {
  // Whether the reply answers a HEAD request cannot be read from its bytes, so the parser is told
  // beforehand.
  HTTPResponseParser parser(head);
  try {
    bool done = false;
    // Stops at the piece that completes the reply, so later bytes are never offered. The last
    // piece may be shorter, as substr stops at the end of the string.
    for (std::size_t at = 0; at < bytes.size() && !done; at += piece) done = parser.feed(bytes.substr(at, piece));
    // Only the end of the stream can complete a body that has no declared length, and only it
    // shows that a reply was cut short.
    if (!done) parser.finish();
    return parser.take();
  } catch (const RuntimeTransportError&) {
    // Only the transport error counts as a refusal. Another exception leaves the helper and fails
    // the test.
    return std::nullopt;
  }
}

// The body has two bytes, so the size line must come to 2 however many zeros lead it. With its
// carriage return, 1022 zeros and the digit make 1024 bytes, which is still accepted; 1023 zeros
// make 1025, which is refused.
std::string chunkedWithSizeLine(const std::string& size) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\nok\r\n0\r\n\r\n";
}

TEST(HTTPResponseParser, FramesTheBodyAsTheHeadersSay) {
  // Where framing is the point, the bytes go past the expected body or contradict a header:
  // "helloEXTRA" with length 5 gives "hello", and chunked data is read to its own end despite a
  // length of 99. In the chunk example A is hexadecimal for 10, so 5 and 10 bytes make the 15 of
  // "hello, world!!!".
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Check: a\r\n\r\nhelloEXTRA", false, 200, "hello", "a"},
      {"length zero", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", false, 201, "", std::nullopt},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n, world!!!\r\n0\r\nT: v\r\n\r\n",
       false, 200, "hello, world!!!", std::nullopt},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 200, "ok",
       std::nullopt},
      {"until the stream ends", "HTTP/1.0 200 OK\r\nX-Check: b\r\n\r\nall of it", false, 200, "all of it", "b"},
      {"bare line feeds and no reason", "HTTP/1.1 404\nContent-Length: 2\n\nno", false, 404, "no", std::nullopt},
      {"interim replies are skipped",
       "HTTP/1.1 100 Continue\r\nX-Check: early\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, 200, "ok", std::nullopt},
      {"folded header", "HTTP/1.1 200 OK\r\nX-Check: one\r\n two\r\nContent-Length: 0\r\n\r\n", false, 200, "", "one two"},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", true, 200, "", std::nullopt},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", std::nullopt},
      // A chunk-size line of 1,024 bytes, its carriage return included.
      {"long chunk-size line", chunkedWithSizeLine(std::string(1022, '0') + "2"), false, 200, "ok", std::nullopt},
      {"equal lengths repeated", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", false, 200, "x",
       std::nullopt},
      // Refused:
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0, "", std::nullopt},
      {"short status", "HTTP/1.1 20\r\n\r\n", false, 0, "", std::nullopt},
      {"HTTP/2 preface", "HTTP/2 200\r\n\r\n", false, 0, "", std::nullopt},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, 0, "", std::nullopt},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", false, 0, "",
       std::nullopt},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, "", std::nullopt},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, 0, "", std::nullopt},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, 0, "", std::nullopt},
      {"last chunk missing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", false, 0, "", std::nullopt},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, "", std::nullopt},
      {"chunk size overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n", false, 0, "",
       std::nullopt},
      {"chunk-size line too long", chunkedWithSizeLine(std::string(1023, '0') + "2"), false, 0, "", std::nullopt},
      {"chunk data longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", false,
       0, "", std::nullopt},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, "", std::nullopt},
      {"nothing at all", "", false, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A piece longer than the reply feeds it in one call. For the empty reply both sizes are 1,
    // and nothing is fed at all.
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? " (byte by byte)" : " (whole)"));
      const auto response = parse(c.bytes, c.head, piece);
      if (c.status == 0) {
        // The message is built only when the check fails, that is when there is a response, so
        // reading its status is valid there.
        EXPECT_FALSE(response) << "status " << response->status;
        continue;
      }
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, c.status);
      EXPECT_EQ(response->body, c.body);
      EXPECT_EQ(response->header("X-Check"), c.header);
    }
  }
}

// The head never gets its empty line, and finish() is not called: the refusal has to come from
// feed() itself. A line is 1,012 bytes, so the loop offers about a million bytes before it gives
// up.
TEST(HTTPResponseParser, EndlessHeadIsRefusedWithoutWaitingForItsEnd) {
  HTTPResponseParser parser;
  parser.feed("HTTP/1.1 200 OK\r\n");
  const std::string line = "X-Filler: " + std::string(1000, 'x') + "\r\n";
  EXPECT_THROW(
      {
        for (int i = 0; i < 1000; ++i) parser.feed(line);
      },
      RuntimeTransportError);
}

// Several Transfer-Encoding fields are read as one comma-separated list, so "gzip" and "chunked"
// in two fields end like "gzip, chunked" in one. Case, blanks and an empty field beside a coding
// do not matter.
TEST(HTTPResponseParser, TransferCodingsOfEveryFieldFormOneList) {
  // Two failures are told apart: a coding the runtime does not decode, and a list that is wrong in
  // itself because chunked is repeated or not last, or because it names no coding.
  constexpr const char* unreadable = "The server's reply uses a transfer coding the runtime cannot read.";
  constexpr const char* invalid = "The server's reply is not valid HTTP.";
  struct CodingCase {
    std::vector<std::string> fields;
    std::string outcome;  // the body, or the failure's sentence
  };
  const CodingCase cases[] = {
      {{"chunked"}, "ok"},
      {{"Chunked"}, "ok"},
      {{"", " chunked "}, "ok"},
      {{"gzip", "chunked"}, unreadable},
      {{"gzip, chunked"}, unreadable},
      {{"gzip"}, unreadable},
      {{"chunked", "gzip"}, invalid},
      {{"chunked, chunked"}, invalid},
      {{"chunked", "chunked"}, invalid},
      {{","}, invalid},
  };
  for (const auto& c : cases) {
    std::string bytes = "HTTP/1.1 200 OK\r\n";
    for (const auto& field : c.fields) bytes += "Transfer-Encoding: " + field + "\r\n";
    // The same chunked body follows in each case, so the outcome depends on the fields alone.
    bytes += "\r\n2\r\nok\r\n0\r\n\r\n";
    SCOPED_TRACE(bytes);
    HTTPResponseParser parser;
    try {
      if (!parser.feed(bytes)) parser.finish();
      // One of the two comparisons runs per case. As the outcome is either the body or the
      // sentence, a reply wrongly accepted or wrongly refused fails whichever is reached.
      EXPECT_EQ(parser.take().body, c.outcome);
    } catch (const RuntimeTransportError& error) {
      EXPECT_EQ(error.what(), c.outcome);
    }
  }
}

// Each case starts a reply and repeats a unit for as long as the parser takes it. A bound has to
// end it with its own sentence, since the stream never does.
TEST(HTTPResponseParser, EndlessRepliesStopAtABoundAndKeepNothing) {
  struct BoundCase {
    const char* name;
    std::string start;
    std::string unit;  // repeated without end
    std::string sentence;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string tooLarge = "The server's reply is larger than 4 MiB.";
  const BoundCase cases[] = {
      {"body until the end of the stream", "HTTP/1.1 200 OK\r\n\r\n", "x", tooLarge},
      {"one-byte chunks", chunked, "1\r\nx\r\n", tooLarge},
      {"declared length past the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(HTTPResponseParser::maxBodyBytes + 1) + "\r\n\r\n", "x",
       tooLarge},
      {"interim replies", "", "HTTP/1.1 100 Continue\r\nX-Filler: yes\r\n\r\n",
       "The server sent too many interim replies."},
      {"trailers", chunked + "0\r\n", "X-Trailer: " + std::string(100, 't') + "\r\n",
       "The server's reply trailers are too long."},
  };
  // Far past every bound, yet finite, so a parser without bounds ends too.
  constexpr std::size_t feedLimit = 64 * 1024 * 1024;
  // The one-byte chunks need the most input: 6 bytes on the wire carry 1 byte of body, so 4 MiB of
  // body takes about 24 MiB, still under the limit of 64 MiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds whole units only, so repeating the block continues the reply without a break in the
    // middle of a chunk or header line.
    std::string block;
    while (block.size() < 64 * 1024) block += c.unit;
    HTTPResponseParser parser;
    // Stays empty when nothing is thrown, and then differs from any sentence.
    std::optional<std::string> failure;
    try {
      parser.feed(c.start);
      for (std::size_t fed = 0; fed < feedLimit && !parser.complete(); fed += block.size()) parser.feed(block);
    } catch (const RuntimeTransportError& error) {
      failure = error.what();
    }
    EXPECT_EQ(failure, c.sentence);
    // What was gathered before the refusal must be let go, so a failed reply cannot be taken for a
    // short one.
    EXPECT_TRUE(parser.response().body.empty());
    EXPECT_TRUE(parser.response().headers.empty());
  }
}

// The other side of the bound: a body of exactly that size is accepted. No length is declared, so
// finish() is what completes it.
TEST(HTTPResponseParser, BodyOfExactlyTheBoundIsWhole) {
  const std::size_t size = HTTPResponseParser::maxBodyBytes;
  HTTPResponseParser parser;
  parser.feed("HTTP/1.1 200 OK\r\n\r\n");
  parser.feed(std::string(size, 'x'));
  parser.finish();
  EXPECT_EQ(parser.take().body.size(), size);
}

TEST(HTTPResponseParser, HeadFedByteByByteIsSearchedOnce) {
  // Just under the bound, one byte at a time, as a proxy's answer is read: a
  // parser that searched the whole head again for each byte would not finish.
  std::string head = "HTTP/1.1 200 Connection established\r\n";
  const std::string line = "X-Filler: " + std::string(90, 'f') + "\r\n";
  while (head.size() + line.size() + 2 <= HTTPResponseParser::maxHeadBytes) head += line;
  // Ends the head. The loop above kept 2 bytes free for this, so the whole stays within the bound.
  head += "\r\n";
  // Told that the reply has no body, the parser is complete at the empty line and needs no
  // finish().
  HTTPResponseParser parser(true);
  bool done = false;
  // Overwritten for each byte, so the check below sees the answer to the last one.
  for (char byte : head) done = parser.feed(std::string_view(&byte, 1));
  EXPECT_TRUE(done);
  EXPECT_EQ(parser.response().status, 200);
}

}  // namespace
}  // namespace talvo::runtime
