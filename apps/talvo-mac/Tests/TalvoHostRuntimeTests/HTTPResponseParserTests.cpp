#include "TalvoHostRuntime/System/HTTPResponseParser.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace talvo::runtime {
namespace {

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
  HTTPResponseParser parser(head);
  try {
    bool done = false;
    for (std::size_t at = 0; at < bytes.size() && !done; at += piece) done = parser.feed(bytes.substr(at, piece));
    if (!done) parser.finish();
    return parser.take();
  } catch (const RuntimeTransportError&) {
    return std::nullopt;
  }
}

TEST(HTTPResponseParser, FramesTheBodyAsTheHeadersSay) {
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
      {"chunk data longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n0\r\n\r\n", false,
       0, "", std::nullopt},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", false, 0, "", std::nullopt},
      {"nothing at all", "", false, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + (piece == 1 ? " (byte by byte)" : " (whole)"));
      const auto response = parse(c.bytes, c.head, piece);
      if (c.status == 0) {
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

}  // namespace
}  // namespace talvo::runtime
