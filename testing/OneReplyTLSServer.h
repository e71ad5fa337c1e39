#pragma once
// An https stand-in on 127.0.0.1 for one exchange per connection: it takes a
// request, sends a reply given byte for byte (framing faults included), then
// closes the socket with or without TLS's goodbye (close_notify), as a server
// or proxy that dies mid-reply would. Each connection is served so, one after
// the other, until the object ends. Link TalvoTestingTLS.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace talvo::testing {

class OneReplyTLSServer {
 public:
  /// Serves with the PEM certificate and key in these files; throws when they cannot be used.
  OneReplyTLSServer(const std::string& certificateFile, const std::string& keyFile, std::string reply, bool goodbye);
  ~OneReplyTLSServer();
  OneReplyTLSServer(const OneReplyTLSServer&) = delete;
  OneReplyTLSServer& operator=(const OneReplyTLSServer&) = delete;

  /// "https://127.0.0.1:<port>/".
  std::string url() const;
  /// The bodies of the requests answered so far, in order.
  std::vector<std::string> bodies() const;

 private:
  void serve();
  void serveOne(int client);

  std::string reply_;
  bool goodbye_;
  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace talvo::testing
