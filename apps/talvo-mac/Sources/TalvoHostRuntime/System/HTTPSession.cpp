/*
 * Runs a list of requests through a send function one by one, or hands out a kept-alive session
 * when that function is the live transport.
 */
#include "TalvoHostRuntime/System/HTTPSession.h"

#include <utility>

#include "TalvoHostRuntime/System/HTTPKeepAliveSession.h"

namespace talvo::runtime {
namespace {

class SendSession final : public HTTPSession {
 public:
  explicit SendSession(HTTPSend send) : send_(std::move(send)) {}

  HTTPExchange exchange(const std::vector<HTTPRequest>& requests) override {
    HTTPExchange exchange;
    for (const HTTPRequest& request : requests) {
      try {
        exchange.answers.push_back(send_(request));
      } catch (...) {
        exchange.failure = std::current_exception();
        break;
      }
    }
    return exchange;
  }

 private:
  HTTPSend send_;
};

}  // namespace

std::unique_ptr<HTTPSession> HTTPSession::over(HTTPSend send) {
  return std::make_unique<SendSession>(std::move(send));
}

std::unique_ptr<HTTPSession> HTTPSession::of(const HTTPSend& send) {
  // target matches only the exact stored type, so a lambda that merely forwards to LiveHTTPSend
  // gets the one-by-one session.
  if (send.target<LiveHTTPSend>() != nullptr) return std::make_unique<HTTPKeepAliveSession>();
  return over(send);
}

}  // namespace talvo::runtime
