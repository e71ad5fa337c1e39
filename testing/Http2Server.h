#pragma once
// An HTTP/2 server over TLS on 127.0.0.1 (ALPN "h2" only), as a hosted
// backend's front end is: each request gets the interim heads it was given
// (103 Early Hints, say), then the handler's answer. An answer may be held
// open after its body, as an event stream is. Link TalvoTestingTLS.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/LoopbackServer.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace talvo::testing {

class Http2Server {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Head {
    int status = 200;
    Fields fields;
  };
  struct Request {
    std::string method;
    std::string path;
    std::string body;
  };
  struct Answer {
    Head head;
    std::string body;
    /// The stream stays open after the body, until the server ends.
    bool holdOpen = false;
  };
  using Handler = std::function<Answer(const Request&)>;

  /// Serves with the PEM certificate and key in these files; throws when they cannot be used.
  Http2Server(const std::string& certificateFile, const std::string& keyFile, std::vector<Head> interim,
              Handler handler);
  ~Http2Server();
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  /// "https://127.0.0.1:<port>"
  std::string url() const;
  /// Every whole request so far, in the order they came.
  std::vector<Request> requests() const;

 private:
  struct Connection;
  void serve(int client);
  Answer answer(const Request& request);

  const std::vector<Head> interim_;
  Handler handler_;
  SSL_CTX* context_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace talvo::testing
