/*
 * Runs an HTTP server on loopback that records each request and answers it from a script. A
 * request is recorded first, then shown to the observer; a GET may then become an event stream,
 * and what remains gets a one-time answer, a handler's answer, the lasting answer, the fallback's
 * or a 404. Tests call the public methods while httplib's threads serve, so the scripts and
 * records are guarded by the backend's mutex_ and each stream by its own. Where both are needed,
 * the backend's is taken first. Callbacks run with neither held.
 */
#include "testing/FakeBackend.h"

#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <stdexcept>
#include <string_view>
#include <utility>

namespace talvo::testing {
namespace {

// Returns the first match in map order, so a repeated name yields one value. Header names are
// compared without case, query names exactly.
std::optional<std::string> lookup(const std::multimap<std::string, std::string>& map, const std::string& name,
                                  bool ignoreCase) {
  for (const auto& [key, value] : map) {
    if (ignoreCase ? ::strcasecmp(key.c_str(), name.c_str()) == 0 : key == name) return value;
  }
  return std::nullopt;
}

// httplib parses a multipart body into a map by part name and keeps neither
// the raw bytes nor the order of the parts. Before the body is read its type
// is parked under this name, so httplib reads it as plain bytes; recordOf puts
// it back and parses the parts itself.
constexpr char kParkedContentType[] = "X-Fake-Backend-Parked-Content-Type";

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // A string_view need not end in a null byte, so the length is checked first and the comparison
  // is bounded by the prefix.
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

/// Cuts the connection a request came on, found by its two ends: httplib
/// hands a handler no socket.
void cutConnection(int localPort, int remotePort) {
  // With an error code, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    const long fd = std::strtol(name.c_str(), &end, 10);
    struct stat info {};
    // Skips names that are not whole numbers, descriptors closed since the listing and descriptors
    // that are not sockets.
    if (end == name.c_str() || *end != '\0' || ::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    // Connections accepted by this server share the local port, so the remote port picks the right
    // one. The listening socket has no peer, so getpeername fails on it and it is passed over.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != localPort || ntohs(peer.sin_port) != remotePort) {
      continue;
    }
    // httplib still writes its answer there: the broken pipe must fail that
    // write, not end the process. This thread never unblocks it again.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    return;
  }
}

void parkMultipartType(httplib::Request& request) {
  for (auto& [name, value] : request.headers) {
    if (::strcasecmp(name.c_str(), "Content-Type") == 0 && startsWithNoCase(value, "multipart/")) {
      // The type moves to the parked name and a neutral one takes its place, so the request still
      // has a Content-Type but no longer looks like multipart to httplib.
      std::string type = std::exchange(value, "application/octet-stream");
      request.headers.emplace(kParkedContentType, std::move(type));
      return;
    }
  }
}

/// A parameter of a header value ("name" in `form-data; name="x"`), unquoted.
std::optional<std::string> headerParameter(const std::string& value, const std::string& name) {
  // Each round reads one parameter, starting at the semicolon before it. In `form-data; name="x"`
  // the semicolon is at 9, the equals sign at 15 and the closing quote at 18, so the value is the
  // 18 - 15 - 2 = 1 character from 17.
  std::size_t pos = value.find(';');
  while (pos != std::string::npos) {
    std::size_t start = value.find_first_not_of(" \t", pos + 1);
    if (start == std::string::npos) break;
    const std::size_t equals = value.find('=', start);
    if (equals == std::string::npos) break;
    const std::string key = value.substr(start, equals - start);
    std::string parameter;
    std::size_t end;
    if (equals + 1 < value.size() && value[equals + 1] == '"') {
      end = value.find('"', equals + 2);
      if (end == std::string::npos) break;
      parameter = value.substr(equals + 2, end - equals - 2);
      // The search for the next semicolon starts at the closing quote, so a semicolon inside a
      // quoted file name does not split it.
      end = value.find(';', end);
    } else {
      end = value.find(';', equals);
      parameter = value.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
    }
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return parameter;
    pos = end;
  }
  return std::nullopt;
}

/// The parts of a multipart body in wire order; none when it is not well formed
/// (every delimiter, part header block and the closing delimiter must be there).
std::vector<MultipartPart> multipartParts(const std::string& contentType, const std::string& body) {
  const auto boundary = headerParameter(contentType, "boundary");
  if (!boundary || boundary->empty()) return {};
  const std::string delimiter = "--" + *boundary;
  // The body must begin with the delimiter itself: text before the first part counts as not well
  // formed.
  if (body.compare(0, delimiter.size(), delimiter) != 0) return {};
  std::vector<MultipartPart> parts;
  std::size_t pos = delimiter.size();
  // At the top of each round pos is just behind a delimiter. Two dashes there end the body; a line
  // break begins another part. Anything else discards the parts read so far, so a caller gets all
  // of them or none.
  while (true) {
    if (body.compare(pos, 2, "--") == 0) return parts;  // the closing delimiter
    if (body.compare(pos, 2, "\r\n") != 0) return {};
    pos += 2;
    const std::size_t headersEnd = body.find("\r\n\r\n", pos);
    if (headersEnd == std::string::npos) return {};
    MultipartPart part;
    std::size_t line = pos;
    while (line < headersEnd) {
      std::size_t lineEnd = body.find("\r\n", line);
      if (lineEnd == std::string::npos || lineEnd > headersEnd) lineEnd = headersEnd;
      const std::string header = body.substr(line, lineEnd - line);
      const std::size_t colon = header.find(':');
      // A header line without a colon makes the whole body malformed.
      if (colon == std::string::npos) return {};
      const std::string name = header.substr(0, colon);
      const std::size_t valueStart = header.find_first_not_of(' ', colon + 1);
      const std::string value = valueStart == std::string::npos ? std::string() : header.substr(valueStart);
      if (::strcasecmp(name.c_str(), "Content-Disposition") == 0) {
        part.name = headerParameter(value, "name").value_or("");
        part.filename = headerParameter(value, "filename").value_or("");
      } else if (::strcasecmp(name.c_str(), "Content-Type") == 0) {
        part.contentType = value;
      }
      line = lineEnd + 2;
    }
    const std::size_t contentStart = headersEnd + 4;
    // The line break before a delimiter belongs to the delimiter, not to the content. Content that
    // itself ends in a line break therefore keeps it.
    const std::size_t next = body.find("\r\n" + delimiter, contentStart);
    if (next == std::string::npos) return {};
    part.content = body.substr(contentStart, next - contentStart);
    parts.push_back(std::move(part));
    // Skips the two bytes of the line break and the delimiter, which restores the position the
    // loop expects.
    pos = next + 2 + delimiter.size();
  }
}

RecordedRequest recordOf(const httplib::Request& request, std::string body) {
  RecordedRequest r;
  r.method = request.method;
  r.path = request.path;
  r.target = request.target;
  for (const auto& [k, v] : request.params) r.query.emplace(k, v);
  // A parked type means that parkMultipartType changed this request. The record gets the original
  // Content-Type back and does not show the helper header.
  const auto parked = request.headers.find(kParkedContentType);
  for (const auto& [k, v] : request.headers) {
    if (k == kParkedContentType) continue;
    const bool isType = parked != request.headers.end() && ::strcasecmp(k.c_str(), "Content-Type") == 0;
    r.headers.emplace(k, isType ? parked->second : v);
  }
  if (parked != request.headers.end()) r.parts = multipartParts(parked->second, body);
  // The body is moved only now, because multipartParts reads it just above.
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  return lookup(headers, name, true);
}

std::optional<std::string> RecordedRequest::queryValue(const std::string& name) const {
  return lookup(query, name, false);
}

std::optional<std::string> RecordedRequest::part(const std::string& name) const {
  for (const MultipartPart& each : parts) {
    if (each.name == name) return each.content;
  }
  return std::nullopt;
}

// Bytes only queue up here; the content provider in the FakeBackend constructor writes them. So a
// test may send before a client has connected.
void StreamConnection::send(std::string bytes) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(bytes));
  changed_.notify_all();
}

void StreamConnection::sendEvent(const std::string& data, const std::string& id, const std::string& event) {
  std::string text;
  if (!id.empty()) text += "id: " + id + "\n";
  if (!event.empty()) text += "event: " + event + "\n";
  // Each line of the data needs its own field: "a\nb" becomes "data: a" and "data: b". Empty data
  // still yields one empty data field, and the blank line at the end completes the event.
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find('\n', start);
    text += "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  text += "\n";
  send(std::move(text));
}

void StreamConnection::close() {
  std::lock_guard lock(mutex_);
  // The provider looks at this flag after it has emptied the queue, so bytes sent before close()
  // still go out ahead of the normal end.
  closed_ = true;
  changed_.notify_all();
}

void StreamConnection::reset() {
  std::lock_guard lock(mutex_);
  // Like close(), this takes effect behind the queued bytes, but the response then breaks off
  // without its final chunk. When both flags are set, the provider tests this one first.
  reset_ = true;
  changed_.notify_all();
}

bool StreamConnection::waitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Asks whether a client ever connected: a stream that opened and has ended since still counts.
  // isConnected() tells whether it is open now.
  return changed_.wait_for(lock, timeout, [&] { return connected_; });
}

bool StreamConnection::isConnected() const {
  std::lock_guard lock(mutex_);
  return connected_ && !clientGone_ && !closed_ && !reset_;
}

RecordedRequest StreamConnection::request() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, because nextStream fills it in on a server thread. Wait for the
  // connection before reading it.
  return request_;
}

void AnswerGate::open() {
  {
    std::lock_guard lock(mutex_);
    // The gate has no way back to closed here: all waiting answers go on, and a later waitOpen
    // returns at once.
    open_ = true;
  }
  opened_.notify_all();
}

bool AnswerGate::waitOpen(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // False means that the limit passed with the gate still shut.
  return opened_.wait_for(lock, limit, [this] { return open_; });
}

// Port 0 takes any free port, and 0 workers leaves httplib's own thread pool in place.
FakeBackend::FakeBackend() : FakeBackend(0, 0) {}

FakeBackend::FakeBackend(int port, std::size_t workers) : server_(std::make_unique<httplib::Server>()) {
  if (workers > 0) {
    server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // A long-running fake: stopping waits for idle kept-alive connections, so
    // keep them only briefly.
    server_->set_keep_alive_timeout(1);
  }
  auto handle = [this](const httplib::Request& request, httplib::Response& response, std::string body) {
    RecordedRequest recorded = recordOf(request, std::move(body));
    // A one-time answer is taken in the same locked step as the recording; it is used further
    // down, once a stream is ruled out.
    std::optional<ScriptedAnswer> taken = record(recorded);
    // The observer is copied under the lock and called without it, so it may call back into the
    // backend without blocking itself.
    if (std::function<void(const RecordedRequest&)> observer = [&] {
          std::lock_guard lock(mutex_);
          return observer_;
        }()) {
      observer(recorded);
    }
    if (request.method == "GET") {
      // Streams come before scripted routes: a GET on a path with an expected stream or an opener
      // does not reach the answers below.
      if (auto stream = nextStream(recorded)) {
        std::function<std::optional<ScriptedAnswer>(const std::shared_ptr<StreamConnection>&)> open;
        {
          std::lock_guard lock(mutex_);
          if (auto it = streamOpeners_.find(recorded.path); it != streamOpeners_.end()) open = it->second;
        }
        if (open) {
          // The opener may return an answer to refuse the stream. The stream is then marked as
          // gone, so that nextStream drops it from openStreams_ later, and the answer is sent as a
          // plain response.
          if (auto refusal = open(stream)) {
            {
              std::lock_guard lock(stream->mutex_);
              stream->closed_ = true;
              stream->clientGone_ = true;
            }
            response.status = refusal->status;
            for (const auto& [k, v] : refusal->headers) response.set_header(k, v);
            response.set_content(refusal->body, refusal->contentType);
            return;
          }
        }
        response.status = stream->status_;
        response.set_header("Cache-Control", "no-cache");
        response.set_chunked_content_provider(
            "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
              std::unique_lock lock(stream->mutex_);
              // httplib calls the provider again as long as it returns true. The 50 ms limit lets
              // an idle stream come round to the is_writable check below and notice a client that
              // has left.
              stream->changed_.wait_for(lock, std::chrono::milliseconds(50), [&] {
                return !stream->pending_.empty() || stream->closed_ || stream->reset_;
              });
              while (!stream->pending_.empty()) {
                // The chunk leaves the queue before the lock is released, and the write runs
                // without the lock. A slow client thus does not block send(), and bytes queued
                // meanwhile are picked up when the loop tests again.
                std::string chunk = std::move(stream->pending_.front());
                stream->pending_.pop_front();
                lock.unlock();
                bool written = sink.write(chunk.data(), chunk.size());
                lock.lock();
                if (!written) {
                  stream->clientGone_ = true;
                  return false;
                }
              }
              if (stream->reset_) {
                // Failing the provider makes httplib drop the connection
                // without the final chunk.
                stream->clientGone_ = true;
                return false;
              }
              if (stream->closed_) {
                // done() writes the final chunk to the network, so it too runs without the lock.
                lock.unlock();
                sink.done();
                return true;
              }
              if (!sink.is_writable()) {
                stream->clientGone_ = true;
                return false;
              }
              return true;
            },
            [stream](bool) {
              // httplib runs this when it is finished with the response, however it ended. It
              // marks the normally closed streams as gone too, which nextStream relies on to drop
              // them.
              std::lock_guard lock(stream->mutex_);
              stream->clientGone_ = true;
              stream->changed_.notify_all();
            });
        return;
      }
    }
    // Nothing taken at recording leads to a second look at the routes, for a handler, a lasting
    // answer or a one-time answer added since.
    std::optional<ScriptedAnswer> answer = taken ? std::move(taken) : scripted(recorded);
    if (!answer) {
      std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)> unscripted;
      {
        std::lock_guard lock(mutex_);
        unscripted = unscripted_;
      }
      if (unscripted) answer = unscripted(recorded);
    }
    if (!answer) {
      response.status = 404;
      response.set_content("{\"error\":\"not scripted\"}", "application/json");
      return;
    }
    // The result is not used: after a minute the answer goes out even if the gate is still shut,
    // so a forgotten gate cannot hold a server thread for good.
    if (answer->gate) answer->gate->waitOpen(std::chrono::minutes(1));
    if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
    // The response is still filled in after the cut, because httplib goes on to write it and must
    // find the connection closed.
    if (answer->drop) cutConnection(port_, request.remote_port);
    response.status = answer->status;
    for (const auto& [k, v] : answer->headers) response.set_header(k, v);
    response.set_content(answer->body, answer->contentType);
  };
  auto plain = [handle](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, request.body);
  };
  server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    // The request object is the server's own, not a constant one.
    parkMultipartType(const_cast<httplib::Request&>(request));
    // Unhandled lets httplib go on to read the body and call the method's handler.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const std::string any = "(.*)";
  server_->Get(any, plain);
  server_->Delete(any, plain);
  server_->Post(any, plain);
  server_->Put(any, plain);
  server_->Patch(any, plain);
  server_->Options(any, plain);
  // httplib shares ports by default (SO_REUSEPORT): a port in use must fail instead.
  const auto listening = std::make_shared<int>(-1);
  // The server keeps this function beyond the constructor, so the descriptor lives in a shared
  // object and not in a local variable.
  server_->set_socket_options([listening](int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = socket;
  });
  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  // Throwing is still simple here: the server thread does not exist yet, so there is nothing to
  // join.
  if (port_ < 0) throw std::runtime_error("Cannot listen on 127.0.0.1:" + std::to_string(port) + ".");
  // httplib listens with a queue of 5. While the program is stopped (a stalled
  // backend) the kernel then drops further connection attempts, and their
  // retransmitted SYN after the resume comes later than the client's connect
  // time-out: a request queued behind one fails unsent. A real server's queue
  // takes them all; listening again only lengthens the queue.
  if (*listening >= 0) ::listen(*listening, SOMAXCONN);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound and listening: early connections wait in its backlog.
  // But stop() does nothing until the accept loop runs, so a fake destroyed
  // before then would wait for ever: wait for the loop here.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  {
    // Closing the streams lets their providers finish instead of waiting for more data. The lock
    // ends with this block, before stop(), because requests still in progress need mutex_ to
    // complete.
    std::lock_guard lock(mutex_);
    for (auto& stream : openStreams_) {
      std::lock_guard streamLock(stream->mutex_);
      stream->closed_ = true;
      stream->changed_.notify_all();
    }
  }
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeBackend::answer(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  // Sets the lasting answer only. One-time answers already queued and a handler on the same route
  // stay, and both go before it.
  routes_[{method, path}].always = std::move(answer);
}

void FakeBackend::answerOnce(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  // One-time answers are used in the order they were added, each for one request.
  routes_[{method, path}].once.push_back(std::move(answer));
}

void FakeBackend::answerUnscripted(std::function<std::optional<ScriptedAnswer>(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  unscripted_ = std::move(handler);
}

void FakeBackend::streamEvery(
    const std::string& path,
    std::function<std::optional<ScriptedAnswer>(const std::shared_ptr<StreamConnection>&)> open) {
  std::lock_guard lock(mutex_);
  // Serves each GET on the path as a new stream once those queued by expectStream are used up.
  // With an empty function none is refused.
  streamOpeners_[path] = std::move(open);
}

void FakeBackend::observeRequests(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void FakeBackend::answerWith(const std::string& method, const std::string& path,
                             std::function<ScriptedAnswer(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  // The handler outranks the lasting answer of the same route, but queued one-time answers still
  // go first.
  routes_[{method, path}].handler = std::move(handler);
}

std::shared_ptr<StreamConnection> FakeBackend::expectStream(const std::string& path, int status) {
  auto stream = std::make_shared<StreamConnection>();
  // No stream lock is needed yet: until the push below, no other thread can reach this stream.
  stream->status_ = status;
  std::lock_guard lock(mutex_);
  streams_[path].push_back(stream);
  return stream;
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const auto& r : requests_) {
    // The path is compared exactly, and the result keeps the order in which the requests were
    // recorded.
    if (r.method == method && r.path == path) matching.push_back(r);
  }
  return matching;
}

bool FakeBackend::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts requests of every method and path since the last clearRequests(), not the new ones
  // since this call. False means that the time ran out.
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeBackend::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::optional<ScriptedAnswer> FakeBackend::record(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  recorded_.notify_all();
  // A one-time answer goes to the request recorded first, whichever of the server's
  // threads gets on with its request first: a test that waited for the recording
  // knows which request took which answer.
  bool stream = false;
  // Uses the same test as nextStream: a GET that a stream will serve must not use up a one-time
  // answer of its route.
  if (request.method == "GET") {
    const auto queued = streams_.find(request.path);
    stream = streamOpeners_.contains(request.path) || (queued != streams_.end() && !queued->second.empty());
  }
  const auto route = routes_.find({request.method, request.path});
  if (stream || route == routes_.end() || route->second.once.empty()) return std::nullopt;
  ScriptedAnswer answer = std::move(route->second.once.front());
  route->second.once.pop_front();
  return answer;
}

std::optional<ScriptedAnswer> FakeBackend::scripted(const RecordedRequest& request) {
  std::function<ScriptedAnswer(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find({request.method, request.path});
    if (it == routes_.end()) return std::nullopt;
    Route& route = it->second;
    if (!route.once.empty()) {
      ScriptedAnswer answer = std::move(route.once.front());
      route.once.pop_front();
      return answer;
    }
    if (!route.handler) return route.always;
    // Copied so that the handler runs after the lock is released: it may call the backend itself,
    // and a slow one does not hold up other requests.
    handler = route.handler;
  }
  return handler(request);
}

std::shared_ptr<StreamConnection> FakeBackend::nextStream(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<StreamConnection> stream;
  // Streams a test holds from expectStream go first, in the order expected. Only then does an
  // opener's path get a new one; with neither, the null result sends the GET on to the scripted
  // answers.
  if (auto it = streams_.find(request.path); it != streams_.end() && !it->second.empty()) {
    stream = it->second.front();
    it->second.pop_front();
  } else if (streamOpeners_.contains(request.path)) {
    stream = std::make_shared<StreamConnection>();
  } else {
    return nullptr;
  }
  // Streams that ended are dropped here, so a long-running fake does not collect them.
  std::erase_if(openStreams_, [](const std::shared_ptr<StreamConnection>& open) {
    std::lock_guard streamLock(open->mutex_);
    return open->clientGone_;
  });
  // Kept so that the destructor can close streams that are still open.
  openStreams_.push_back(stream);
  {
    // connected_ and request_ change under one lock, so whoever waitConnected wakes already finds
    // the request in place.
    std::lock_guard streamLock(stream->mutex_);
    stream->connected_ = true;
    stream->request_ = request;
    stream->changed_.notify_all();
  }
  return stream;
}

}  // namespace talvo::testing
