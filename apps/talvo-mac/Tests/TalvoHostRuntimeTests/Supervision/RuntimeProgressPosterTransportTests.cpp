// The progress poster on the live kept-alive transport, against servers that
// keep, pipeline or close their connections.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SupervisionTestSupport.h"
#include "../DistantBackend.h"
#include "../TestAuthority.h"
#include "TalvoHostRuntime/Commands/RuntimeAuthReporter.h"
#include "TalvoHostRuntime/Commands/RuntimeSupervisionLoop.h"
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgressQueue.h"
#include "TalvoHostRuntime/System/HTTPKeepAliveSession.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoPlatform/Clock.h"
#include "testing/DelayingForwarder.h"
#include "testing/FakeBackend.h"
#include "testing/LoopbackServer.h"
#include "testing/OneReplyTLSServer.h"
#include "testing/SequencingFront.h"

namespace talvo::runtime {
namespace {

using platform::Json;
using namespace std::chrono_literals;

/// A plain http server on 127.0.0.1 with a scripted manner: each connection
/// is served by its manner, which takes requests one by one and answers them.
/// It records the requests it answered, in order, and counts connections.
class MannerServer {
 public:
  // One accepted connection as a manner sees it. Bytes gather in a buffer, so requests sent back
  // to back stay there until they are taken one by one.
  class Connection {
   public:
    /// The next whole request's body; nothing once the client closed (or
    /// after ten seconds, which no test waits for).
    std::optional<std::string> take();
    /// Whether `count` whole requests have arrived beyond those taken, read
    /// without answering anything.
    bool waitingRequests(std::size_t count);
    // Sends `head` followed by a fixed two-byte body. The head must hold the status line and any
    // extra headers, each ended by CRLF, but not the blank line, which is added here.
    void answer(const std::string& body, const std::string& head);

   private:
    friend class MannerServer;
    Connection(MannerServer& server, int fd) : server_(server), fd_(fd) {}
    bool fill();
    /// The length of the whole request at `from` in the buffer; 0 while incomplete.
    std::size_t wholeRequest(std::size_t from) const;
    MannerServer& server_;
    int fd_;
    std::string buffer_;
  };
  using Manner = std::function<void(Connection&)>;

  // The handler captures this, so the object must stay where it is while connections are served.
  explicit MannerServer(Manner manner)
      : manner_(std::move(manner)), server_([this](int fd, std::size_t) {
          // The manner decides how long the connection lasts: once it returns, both directions are
          // shut down. A manner that returns after one answer therefore plays a server that
          // closes.
          Connection connection(*this, fd);
          manner_(connection);
          ::shutdown(fd, SHUT_RDWR);
        }) {}
  // Stops the server while the manner, the mutex and the list that its handlers use still exist.
  ~MannerServer() { server_.stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Returns a copy under the lock, because handlers may be adding to the list.
  std::vector<std::string> answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::size_t connections() const { return server_.accepted(); }

 private:
  // The order of these members matters: server_ comes last, so it is built after everything its
  // handler touches and destroyed before it.
  Manner manner_;
  mutable std::mutex mutex_;
  std::vector<std::string> answered_;
  ::talvo::testing::LoopbackServer server_;
};

// Adds whatever has arrived to the buffer, possibly part of a request or several at once. A
// timeout, an error and a closed peer all return false.
bool MannerServer::Connection::fill() {
  pollfd readable{fd_, POLLIN, 0};
  if (::poll(&readable, 1, 10'000) <= 0) return false;
  char bytes[4096];
  const ssize_t count = ::recv(fd_, bytes, sizeof bytes, 0);
  if (count <= 0) return false;
  buffer_.append(bytes, static_cast<std::size_t>(count));
  return true;
}

// A complete request has at least the four bytes of the blank line, so 0 is free to mean
// incomplete. Without a Content-Length the body counts as empty.
std::size_t MannerServer::Connection::wholeRequest(std::size_t from) const {
  const auto end = buffer_.find("\r\n\r\n", from);
  if (end == std::string::npos) return 0;
  const std::string head = buffer_.substr(from, end - from);
  std::size_t length = 0;
  if (const auto at = head.find("Content-Length: "); at != std::string::npos)
    length = std::stoul(head.substr(at + std::strlen("Content-Length: ")));
  // `end` is an offset into the whole buffer, hence the subtraction. With from = 124, the blank
  // line at 224 and a length of 20, the request takes 224 + 4 + 20 - 124 = 124 bytes.
  const std::size_t whole = end + 4 + length - from;
  return buffer_.size() - from >= whole ? whole : 0;
}

// Reads until the front of the buffer holds a whole request, then returns its body and leaves
// later requests in place.
std::optional<std::string> MannerServer::Connection::take() {
  while (wholeRequest(0) == 0)
    if (!fill()) return std::nullopt;
  const std::size_t whole = wholeRequest(0);
  const std::string body = buffer_.substr(buffer_.find("\r\n\r\n") + 4, whole - buffer_.find("\r\n\r\n") - 4);
  // Removes just this request; anything pipelined behind it now starts at offset 0, where the next
  // call looks.
  buffer_.erase(0, whole);
  return body;
}

// Counts afresh from the start of the buffer after every read and removes nothing, so the same
// requests can still be taken afterwards.
bool MannerServer::Connection::waitingRequests(std::size_t count) {
  for (;;) {
    std::size_t found = 0;
    // Steps from one whole request to the next and stops at the first incomplete one, or as soon
    // as enough are found.
    for (std::size_t at = 0, whole; found < count && (whole = wholeRequest(at)) != 0; at += whole) ++found;
    if (found == count) return true;
    if (!fill()) return false;
  }
}

void MannerServer::Connection::answer(const std::string& body, const std::string& head) {
  {
    // Noted before the answer leaves: the next request may come on another
    // connection as soon as it arrives.
    std::lock_guard lock(server_.mutex_);
    server_.answered_.push_back(platform::parseJson(body).value("tool_name", ""));
  }
  // The length of 2 matches "{}". The send's result is ignored because the client may already be
  // gone, and MSG_NOSIGNAL keeps that from raising SIGPIPE.
  const std::string reply = head + "Content-Length: 2\r\n\r\n{}";
  (void)::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// HTTP/1.1 without a Connection header means the connection stays open, so a client may reuse it.
constexpr const char* kKeptHead = "HTTP/1.1 200 OK\r\n";

// Sets up an account on disk with queued events and lets a real poster send them. A test picks the
// server behind the url and compares what arrived with what was queued.
class RuntimeProgressPosterTransportTest : public ::testing::Test {
 protected:
  testing::TempDirectory dir;
  RuntimeContext context{"work", 4100};
  platform::ManualClock clock;

  /// An account whose backend is `url`, with `tools` queued in order.
  RuntimeConnection account(const std::string& url, const std::vector<std::string>& tools) {
    const RuntimeConnection connection(url, "user-1", {{"X-Talvo-Auth-Token", "secret"}}, "/opt/talvo/runtime",
                                       dir.file("state"), "/usr/bin/claude", RuntimePermission::automatic,
                                       dir.path().string());
    RuntimeFiles::directory(context.directory(connection));
    // The poster is handed a directory and not the connection, so the context and the connection
    // are written out before the events that name the connection's file.
    RuntimeFiles::write(context, context.contextFile(connection));
    RuntimeFiles::write(connection, connection.file());
    for (const auto& tool : tools)
      RuntimeProgressQueue::append(context.directory(connection), Json{{"tool_name", tool}}, connection.file(), clock);
    return connection;
  }
  std::vector<std::string> queued(const RuntimeConnection& connection) const {
    std::vector<std::string> tools;
    for (const auto& entry : RuntimeProgressQueue::entries(context.directory(connection)))
      tools.push_back(entry.event.value("tool_name", ""));
    return tools;
  }
  // Runs one poster over the queue and expects it to leave nothing. The ASSERT returns from this
  // helper alone, so the calling test goes on to its own checks.
  void drain(const RuntimeConnection& connection) {
    HTTPKeepAliveSession session;
    auto poster = RuntimeProgressPoster::take(context.directory(connection));
    ASSERT_TRUE(poster);
    poster->drain(session, clock);
    EXPECT_TRUE(RuntimeProgressQueue::entries(context.directory(connection)).empty());
  }
};

std::vector<std::string> numbered(std::size_t count) {
  std::vector<std::string> tools;
  for (std::size_t index = 1; index <= count; ++index) tools.push_back("tool " + std::to_string(index));
  return tools;
}

TEST_F(RuntimeProgressPosterTransportTest, ABacklogIsPostedInOrderOverOneConnection) {
  ::talvo::testing::FakeBackend backend;
  backend.answer("POST", RuntimeProgress::progressPath, {});
  // The chain is poster, forwarder, front, backend: each stage is given the port of the next, and
  // the account gets the forwarder's url.
  const ::talvo::testing::SequencingFront front(backend.port());
  const ::talvo::testing::DelayingForwarder forwarder(front.port(), 20ms);
  const auto tools = numbered(40);
  drain(account(forwarder.url(), tools));
  std::vector<std::string> posted;
  for (const auto& request : backend.requests("POST", RuntimeProgress::progressPath))
    posted.push_back(platform::parseJson(request.body).value("tool_name", ""));
  EXPECT_EQ(posted, tools);
  // Counted at the forwarder, the end the poster connects to, so 40 posts over one connection show
  // that it was reused.
  EXPECT_EQ(forwarder.connections(), 1u);
}

// Each request uses its path as its body too, so a path paired with another request's body would
// show up in the joined text.
TEST(HTTPKeepAliveSession, RequestsSentTogetherKeepTheirOwnPathsAndBodies) {
  ::talvo::testing::FakeBackend backend;
  const ::talvo::testing::SequencingFront front(backend.port());
  HTTPKeepAliveSession session;
  std::vector<HTTPRequest> requests;
  for (const char* path : {"/first", "/second?x=1", "/third"})
    requests.push_back(HTTPRequest{"POST", front.url() + path, {}, path, 2000ms});
  // The first goes alone; the rest go together on the connection it kept.
  const HTTPExchange exchange = session.exchange(requests);
  ASSERT_EQ(exchange.answers.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& request : backend.requests()) seen.push_back(request.target + " " + request.body);
  EXPECT_EQ(seen, (std::vector<std::string>{"/first /first", "/second?x=1 /second?x=1", "/third /third"}));
}

TEST_F(RuntimeProgressPosterTransportTest, EventsThatWaitGoBackToBackOnceTheServerKeepsTheConnection) {
  // Answers the first post at once, the rest only when all of them have
  // arrived: a poster that waited for each answer before the next post
  // would wait for ever.
  const auto tools = numbered(12);
  MannerServer server([&](MannerServer::Connection& connection) {
    const auto first = connection.take();
    if (!first) return;
    connection.answer(*first, kKeptHead);
    // With 12 events this waits for the 11 after the first. If they do not come together, the wait
    // in fill runs out, the connection is shut and the checks below fail instead of hanging.
    if (!connection.waitingRequests(tools.size() - 1)) return;
    while (const auto body = connection.take()) connection.answer(*body, kKeptHead);
  });
  drain(account(server.url(), tools));
  EXPECT_EQ(server.answered(), tools);
  EXPECT_EQ(server.connections(), 1u);
}

// Every connection answers one request and then ends, so events already sent behind it must go
// again on a new connection. The list holds answered requests, so a repeat of an answered event
// would show as a duplicate.
TEST_F(RuntimeProgressPosterTransportTest, AServerThatClosesAfterEveryReplyGetsEveryEventOnceInOrder) {
  struct Case {
    std::string name;
    std::string head;
  };
  // The first reply announces the close and the second implies it, as HTTP/1.0 does not keep
  // connections by default. The third looks like a kept connection, so the client learns of the
  // close from the socket.
  const Case cases[] = {
      {"saying so", "HTTP/1.1 200 OK\r\nConnection: close\r\n"},
      {"as HTTP/1.0 does", "HTTP/1.0 200 OK\r\n"},
      {"without a word", kKeptHead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tools = numbered(8);
    // Whatever else arrived on the connection is dropped unanswered.
    MannerServer server([&](MannerServer::Connection& connection) {
      if (const auto body = connection.take()) connection.answer(*body, c.head);
    });
    drain(account(server.url(), tools));
    EXPECT_EQ(server.answered(), tools);
  }
}

/// The bodies of the progress posts that reached the backend, in order.
std::vector<Json> progressPosts(const ::talvo::testing::FakeBackend& backend) {
  std::vector<Json> bodies;
  for (const auto& request : backend.requests("POST", RuntimeProgress::progressPath))
    bodies.push_back(platform::parseJson(request.body));
  return bodies;
}

// An event without a tool name yields an empty string, so the list stays as long as the bodies.
std::vector<std::string> toolsOf(const std::vector<Json>& bodies) {
  std::vector<std::string> tools;
  for (const auto& body : bodies) tools.push_back(body.value("tool_name", ""));
  return tools;
}

TEST_F(RuntimeProgressPosterTransportTest, TheLoopsPostWhatAKilledPosterLeftToADistantBackendOnceEach) {
  ::talvo::testing::FakeBackend backend;
  backend.answer("POST", RuntimeProgress::progressPath, {});
  const test::DistantBackend distant(backend.port(), 350ms);
  // A turn's events left queued by a poster killed before its first post.
  const auto connection = account(distant.url(), {"Read", "Edit", "Stop"});
  // One cycle's settling, as the background agent and the app run it.
  RuntimeSupervisionLoop::liveSettle(connection, platform::SystemClock::shared());
  // Equality covers order, loss and repeats at once: a retry of a post the backend had already
  // received would add an entry.
  EXPECT_EQ(toolsOf(progressPosts(backend)), (std::vector<std::string>{"Read", "Edit", "Stop"}));
  EXPECT_TRUE(queued(connection).empty());
}

// The queue starts empty, so the one post seen must be the sign-in report. It shares the progress
// path and carries its text under "auth".
TEST_F(RuntimeProgressPosterTransportTest, ASignInReportReachesADistantBackendOnceAndCountsAsPosted) {
  ::talvo::testing::FakeBackend backend;
  backend.answer("POST", RuntimeProgress::progressPath, {});
  const test::DistantBackend distant(backend.port(), 350ms);
  const auto connection = account(distant.url(), {});
  RuntimeAuthReporter reporter(connection);
  reporter.enqueue(context, "Sign in to Claude.");
  reporter.flush();
  const auto posts = progressPosts(backend);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["auth"].value("message", ""), "Sign in to Claude.");
  const auto saved = reporter.saved(context);
  // Ends the test when nothing was saved, before the pointer-like access below.
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->reportedAt) << "the accepted report was not counted as posted";
}

// Once a 200 has come, the event counts as delivered even if the rest of the reply is unusable.
// Posting it again would give the backend the same event twice.
TEST_F(RuntimeProgressPosterTransportTest, AnAnswerWhoseStatusCameButNotItsRestEndsItsEventsPost) {
  test::TestAuthority authority;
  authority.issue("loopback", "IP:127.0.0.1");
  // The test's own authority signed the server's certificate, so the client has to be pointed at
  // its ca.pem. This stays set for the whole loop, as all three senders below use TLS.
  const test::ScopedEnvironment trusted("SSL_CERT_FILE", authority.file("ca.pem"));
  struct Case {
    std::string name;
    std::string reply;
    bool goodbye;
  };
  // With neither a length nor a coding, the close marks the body's end, and without TLS's goodbye
  // that looks the same as a cut connection. The second reply declares 5,000,000 bytes but sends
  // two; the third names a coding other than chunked.
  const Case cases[] = {
      {"a body only the close ends, without TLS's goodbye", "HTTP/1.1 200 OK\r\n\r\n{}", false},
      {"a body over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n{}", true},
      {"an unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ::talvo::testing::OneReplyTLSServer server(authority.file("loopback.pem"), authority.file("loopback.key"),
                                                     c.reply, c.goodbye);
    // Drops the url's last character, since the event path appended to it brings its own leading
    // slash.
    std::string url = server.url();
    url.pop_back();
    const auto connection = account(url, {"Read", "Edit", "Stop"});
    drain(connection);
    // The loops and the sign-in report go by the same rule.
    RuntimeProgressQueue::append(context.directory(connection), Json{{"tool_name", "Left"}}, connection.file(), clock);
    RuntimeSupervisionLoop::liveSettle(connection, platform::SystemClock::shared());
    RuntimeAuthReporter reporter(connection);
    reporter.enqueue(context, "Sign in to Claude.");
    reporter.flush();

    std::vector<std::string> posted;
    // The fallback is "?" so that a missing name differs from an empty one: the final "" shows
    // that the sign-in report does carry a tool_name, but an empty one.
    for (const auto& body : server.bodies()) posted.push_back(platform::parseJson(body).value("tool_name", "?"));
    EXPECT_EQ(posted, (std::vector<std::string>{"Read", "Edit", "Stop", "Left", ""}));
    EXPECT_TRUE(queued(connection).empty());
    const auto saved = reporter.saved(context);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->reportedAt) << "the report the backend took was not counted as posted";
    // The cases share one directory, so what this one left there is removed before the next one
    // queues its events.
    std::filesystem::remove_all(context.directory(connection));
  }
}

}  // namespace
}  // namespace talvo::runtime
