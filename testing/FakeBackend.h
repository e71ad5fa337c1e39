#pragma once
// An in-process fake of the hosted backend for tests: listens on 127.0.0.1 at
// a free port in its own threads, answers from a script per method and path,
// records every request, and can stream server-sent events.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace talvo::testing {

struct MultipartPart {
  std::string name;
  std::string filename;
  std::string contentType;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;       // without the query
  std::string target;     // path and query as sent
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;       // the raw bytes as sent, multipart bodies included
  /// The parts of a multipart/form-data body, in the order they were sent.
  std::vector<MultipartPart> parts;
  /// Case-insensitive; nullopt when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> queryValue(const std::string& name) const;
  /// The content of the first multipart part named `name`; nullopt when none.
  std::optional<std::string> part(const std::string& name) const;
};

/// Holds back the answers that carry it until the test opens it, so a test
/// can act while a request is known to be in flight.
class AnswerGate {
 public:
  void open();
  /// Waits until opened; false when `limit` passes first.
  bool waitOpen(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body = "{}";
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  /// When set, the answer waits for the gate to open (at most a minute).
  std::shared_ptr<AnswerGate> gate{};
  /// Once the gate and the delay have passed, the connection is cut and no
  /// answer is sent, as when a request or its answer is lost on the way.
  bool drop = false;
};

/// An answer with `status` and `body` (JSON), after `delay`.
inline ScriptedAnswer answer(int status, std::string body = "{}", std::chrono::milliseconds delay = {}) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.delay = delay;
  return a;
}

/// One server-sent-events connection, fed by the test.
class StreamConnection {
 public:
  /// Writes raw bytes to the open response (nothing is added).
  void send(std::string bytes);
  /// Writes one event: optional "id:" and "event:" lines, "data:" lines, a blank line.
  void sendEvent(const std::string& data, const std::string& id = {}, const std::string& event = {});
  /// Ends the response.
  void close();
  /// Drops the connection after the bytes sent so far, in the middle of the
  /// body (no final chunk): the client's read fails.
  void reset();
  /// Waits until a client has been attached to this connection.
  bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool isConnected() const;
  RecordedRequest request() const;

 private:
  friend class FakeBackend;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pending_;
  bool closed_ = false;
  bool reset_ = false;
  bool connected_ = false;
  bool clientGone_ = false;
  int status_ = 200;
  RecordedRequest request_;
};

class FakeBackend {
 public:
  FakeBackend();
  /// Listens on 127.0.0.1 at `port` (0: a free one) with `workers` request
  /// threads (0: httplib's default; otherwise idle connections close after a
  /// second, so stopping is quick). Throws std::runtime_error when it cannot bind.
  FakeBackend(int port, std::size_t workers);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  /// "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  /// The answer for every later request to method and path (exact path, no query).
  void answer(const std::string& method, const std::string& path, ScriptedAnswer answer);
  /// Answers used once each, in the order the requests are recorded, before falling back to `answer`.
  void answerOnce(const std::string& method, const std::string& path, ScriptedAnswer answer);
  /// Computes the answer per request.
  void answerWith(const std::string& method, const std::string& path,
                  std::function<ScriptedAnswer(const RecordedRequest&)> handler);
  /// The next GET of path is served as a stream by the returned connection.
  /// Several may be queued; each request takes the next one.
  std::shared_ptr<StreamConnection> expectStream(const std::string& path, int status = 200);

  /// Answers every request that no scripted route or queued stream takes;
  /// nothing there means 404.
  void answerUnscripted(std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)> handler);
  /// Every GET of path is served as a stream by a fresh connection, handed to
  /// `open` before the response starts. An answer from `open` refuses the
  /// stream and is sent instead.
  void streamEvery(const std::string& path,
                   std::function<std::optional<ScriptedAnswer>(const std::shared_ptr<StreamConnection>&)> open);
  /// Called with each request after it is recorded, on the server's thread.
  void observeRequests(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  /// Waits until at least count requests were recorded in all.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clearRequests();

 private:
  using Key = std::pair<std::string, std::string>;
  struct Route {
    std::deque<ScriptedAnswer> once;
    std::optional<ScriptedAnswer> always;
    std::function<ScriptedAnswer(const RecordedRequest&)> handler;
  };
  /// Records the request and takes the one-time answer it gets, if any.
  std::optional<ScriptedAnswer> record(const RecordedRequest& request);
  std::optional<ScriptedAnswer> scripted(const RecordedRequest& request);
  std::shared_ptr<StreamConnection> nextStream(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<Key, Route> routes_;
  std::map<std::string, std::deque<std::shared_ptr<StreamConnection>>> streams_;
  std::vector<std::shared_ptr<StreamConnection>> openStreams_;
  std::vector<RecordedRequest> requests_;
  std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)> unscripted_;
  std::map<std::string, std::function<std::optional<ScriptedAnswer>(const std::shared_ptr<StreamConnection>&)>>
      streamOpeners_;
  std::function<void(const RecordedRequest&)> observer_;
};

}  // namespace talvo::testing
