#include "testing/FakeBackend.h"

#include <httplib.h>
#include <strings.h>

namespace talvo::testing {
namespace {

std::optional<std::string> lookup(const std::multimap<std::string, std::string>& map, const std::string& name,
                                  bool ignoreCase) {
  for (const auto& [key, value] : map) {
    if (ignoreCase ? ::strcasecmp(key.c_str(), name.c_str()) == 0 : key == name) return value;
  }
  return std::nullopt;
}

RecordedRequest recordOf(const httplib::Request& request, std::string body) {
  RecordedRequest r;
  r.method = request.method;
  r.path = request.path;
  r.target = request.target;
  for (const auto& [k, v] : request.params) r.query.emplace(k, v);
  for (const auto& [k, v] : request.headers) r.headers.emplace(k, v);
  r.body = std::move(body);
  for (const auto& [name, file] : request.files) {
    r.parts.push_back({file.name, file.filename, file.content_type, file.content});
  }
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  return lookup(headers, name, true);
}

std::optional<std::string> RecordedRequest::queryValue(const std::string& name) const {
  return lookup(query, name, false);
}

void StreamConnection::send(std::string bytes) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(bytes));
  changed_.notify_all();
}

void StreamConnection::sendEvent(const std::string& data, const std::string& id, const std::string& event) {
  std::string text;
  if (!id.empty()) text += "id: " + id + "\n";
  if (!event.empty()) text += "event: " + event + "\n";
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
  closed_ = true;
  changed_.notify_all();
}

bool StreamConnection::waitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connected_; });
}

bool StreamConnection::isConnected() const {
  std::lock_guard lock(mutex_);
  return connected_ && !clientGone_ && !closed_;
}

RecordedRequest StreamConnection::request() const {
  std::lock_guard lock(mutex_);
  return request_;
}

FakeBackend::FakeBackend() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& request, httplib::Response& response, std::string body) {
    RecordedRequest recorded = recordOf(request, std::move(body));
    record(recorded);
    if (request.method == "GET") {
      if (auto stream = nextStream(recorded)) {
        response.status = stream->status_;
        response.set_header("Cache-Control", "no-cache");
        response.set_chunked_content_provider(
            "text/event-stream", [stream](std::size_t, httplib::DataSink& sink) {
              std::unique_lock lock(stream->mutex_);
              stream->changed_.wait_for(lock, std::chrono::milliseconds(50),
                                        [&] { return !stream->pending_.empty() || stream->closed_; });
              while (!stream->pending_.empty()) {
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
              if (stream->closed_) {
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
              std::lock_guard lock(stream->mutex_);
              stream->clientGone_ = true;
              stream->changed_.notify_all();
            });
        return;
      }
    }
    auto answer = scripted(recorded);
    if (!answer) {
      response.status = 404;
      response.set_content("{\"error\":\"not scripted\"}", "application/json");
      return;
    }
    if (answer->delay.count() > 0) std::this_thread::sleep_for(answer->delay);
    response.status = answer->status;
    for (const auto& [k, v] : answer->headers) response.set_header(k, v);
    response.set_content(answer->body, answer->contentType);
  };
  auto plain = [handle](const httplib::Request& request, httplib::Response& response) {
    handle(request, response, request.body);
  };
  const std::string any = "(.*)";
  server_->Get(any, plain);
  server_->Delete(any, plain);
  server_->Post(any, plain);
  server_->Put(any, plain);
  server_->Patch(any, plain);
  server_->Options(any, plain);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound and listening: early connections wait in its backlog.
  // But stop() does nothing until the accept loop runs, so a fake destroyed
  // before then would wait for ever: wait for the loop here.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  {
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
  routes_[{method, path}].always = std::move(answer);
}

void FakeBackend::answerOnce(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}].once.push_back(std::move(answer));
}

void FakeBackend::answerWith(const std::string& method, const std::string& path,
                             std::function<ScriptedAnswer(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}].handler = std::move(handler);
}

std::shared_ptr<StreamConnection> FakeBackend::expectStream(const std::string& path, int status) {
  auto stream = std::make_shared<StreamConnection>();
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
    if (r.method == method && r.path == path) matching.push_back(r);
  }
  return matching;
}

bool FakeBackend::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return recorded_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void FakeBackend::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeBackend::record(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  recorded_.notify_all();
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
    handler = route.handler;
  }
  return handler(request);
}

std::shared_ptr<StreamConnection> FakeBackend::nextStream(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(request.path);
  if (it == streams_.end() || it->second.empty()) return nullptr;
  auto stream = it->second.front();
  it->second.pop_front();
  openStreams_.push_back(stream);
  {
    std::lock_guard streamLock(stream->mutex_);
    stream->connected_ = true;
    stream->request_ = request;
    stream->changed_.notify_all();
  }
  return stream;
}

}  // namespace talvo::testing
