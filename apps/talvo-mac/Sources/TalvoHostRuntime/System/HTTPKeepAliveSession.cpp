#include "TalvoHostRuntime/System/HTTPKeepAliveSession.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "TalvoHostRuntime/System/HTTPResponseParser.h"
#include "TalvoHostRuntime/System/HTTPRoute.h"

namespace talvo::runtime {
namespace {

HTTPConnection::Deadline deadlineFor(const HTTPRequest& request) {
  return std::chrono::steady_clock::now() + std::max(request.timeout, std::chrono::milliseconds(1));
}

}  // namespace

HTTPKeepAliveSession::HTTPKeepAliveSession(NameLookup lookup) : lookup_(std::move(lookup)) {}

HTTPKeepAliveSession::~HTTPKeepAliveSession() { close(); }

void HTTPKeepAliveSession::close() {
  connection_.reset();
  routeKey_.clear();
  proven_ = false;
}

HTTPExchange HTTPKeepAliveSession::exchange(const std::vector<HTTPRequest>& requests) {
  HTTPExchange result;
  std::size_t next = 0;
  // A kept connection the server closed just as the request went out looks
  // like one that failed: that happens once per exchange at most.
  bool staleRetried = false;
  while (next < requests.size()) {
    bool reused = false;
    bool received = false;
    std::size_t sent = 0;
    std::size_t answeredOfSent = 0;
    try {
      const HTTPRoute route = HTTPRoute::of(requests[next]);
      const std::string key = route.key();
      reused = connection_ != nullptr && routeKey_ == key && !connection_->closedWhileIdle();
      // Only after the server has kept this connection do requests that wait
      // go together: one that closes after its first answer would drop the rest.
      std::string bytes = route.message(requests[next], true);
      sent = 1;
      while (reused && proven_ && pipelines_ && next + sent < requests.size() && sent < maxInFlight) {
        const HTTPRequest& request = requests[next + sent];
        std::string message;
        try {
          const HTTPRoute own = HTTPRoute::of(request);
          if (own.key() != key) break;
          message = own.message(request, true);
        } catch (const std::exception&) {
          break;  // its failure is its own, once it is first
        }
        if (bytes.size() + message.size() > maxInFlightBytes) break;
        bytes += message;
        ++sent;
      }
      if (!reused) {
        close();
        if (!resumption_ || resumptionKey_ != key) {
          resumption_ = std::make_unique<HTTPConnection::TLSResumption>();
          resumptionKey_ = key;
        }
        connection_ =
            route.connect(requests[next].timeout, deadlineFor(requests[next]), lookup_, resumption_.get(), true);
        routeKey_ = key;
      }
      connection_->setDeadline(deadlineFor(requests[next]));
      connection_->write(bytes);

      std::string carry;
      const std::size_t end = next + sent;
      while (next < end) {
        const HTTPRequest& request = requests[next];
        connection_->setDeadline(deadlineFor(request));
        HTTPResponseParser parser(request.method == "HEAD");
        received = false;
        HTTPResponse response = route.receive(*connection_, parser, request.timeout, carry, received);
        const bool kept = parser.keepsConnection();
        result.answers.push_back(std::move(response));
        ++next;
        ++answeredOfSent;
        reused = true;
        if (!kept) {
          // The rest of what was sent goes again on a new connection.
          close();
          break;
        }
        proven_ = true;
      }
      // Bytes nobody asked for: the connection is no longer in step.
      if (!carry.empty()) close();
    } catch (const RuntimeTransportError& error) {
      if (sent > 1 && answeredOfSent > 0) pipelines_ = false;
      const bool stale = reused && !received && !error.timedOut() && !staleRetried &&
                         dynamic_cast<const RuntimeRequestError*>(&error) == nullptr;
      close();
      if (stale) {
        staleRetried = true;
        continue;
      }
      result.failure = std::current_exception();
      return result;
    } catch (...) {
      close();
      result.failure = std::current_exception();
      return result;
    }
  }
  return result;
}

}  // namespace talvo::runtime
