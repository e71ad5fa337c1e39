#include "TalvoMac/App/AttachmentDownloads.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkReply>

#include "TalvoKit/Backend/TalvoHTTPError.h"

namespace talvo::mac {

/// One download and whoever waits for it.
struct AttachmentDownloads::Flight {
  struct Waiter {
    std::coroutine_handle<> waiting;
    /// Set when the waiter leaves before the end; lives in its awaiter.
    bool* left = nullptr;
    kit::Generation::Watch watch;
  };
  kit::Generation stop;
  bool ended = false;
  bool stopping = false;
  std::optional<QString> path;
  std::exception_ptr failure;
  std::uint64_t lastWaiter = 0;
  std::map<std::uint64_t, Waiter> waiters;
};

struct AttachmentDownloads::Flights {
  std::map<std::string, std::shared_ptr<Flight>> byKey;
};

namespace {

using Flight = AttachmentDownloads::Flight;
using Flights = AttachmentDownloads::Flights;

// Waiters go on from a turn of their own: they may be woken inside a
// destructor or in the middle of the download's own code.
void resumeFlightWaiter(std::coroutine_handle<> waiting) {
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [waiting] { waiting.resume(); }, Qt::QueuedConnection);
  } else {
    waiting.resume();
  }
}

void forgetFlight(Flights& flights, const std::string& key, const std::shared_ptr<Flight>& flight) {
  const auto found = flights.byKey.find(key);
  if (found != flights.byKey.end() && found->second == flight) flights.byKey.erase(found);
}

// Stopped on the next turn, so a waiter that leaves and comes back at once
// (a row hidden and shown again) does not start over.
void stopUnlessAwaited(std::weak_ptr<Flights> weakFlights, std::string key, std::weak_ptr<Flight> weakFlight) {
  const std::shared_ptr<Flight> flight = weakFlight.lock();
  if (!flight || flight->ended || flight->stopping || !flight->waiters.empty()) return;
  flight->stopping = true;
  // A new waiter starts a new download rather than joining one that is ending.
  if (const std::shared_ptr<Flights> flights = weakFlights.lock()) forgetFlight(*flights, key, flight);
  (void)flight->stop.next();
}

void leaveFlight(const std::weak_ptr<Flights>& flights, const std::string& key, const std::shared_ptr<Flight>& flight,
                 std::uint64_t id) {
  const auto found = flight->waiters.find(id);
  if (found == flight->waiters.end()) return;
  const std::coroutine_handle<> waiting = found->second.waiting;
  *found->second.left = true;
  // Erasing the entry drops its watch, whose call this may be: it is not used after.
  flight->waiters.erase(found);
  resumeFlightWaiter(waiting);
  if (!flight->waiters.empty() || flight->ended) return;
  auto* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app, [flights, key, weak = std::weak_ptr<Flight>(flight)] { stopUnlessAwaited(flights, key, weak); },
      Qt::QueuedConnection);
}

/// Suspends until the flight ends or the waiter leaves; true when it left.
class FlightWait {
 public:
  FlightWait(std::weak_ptr<Flights> flights, std::string key, std::shared_ptr<Flight> flight,
             std::optional<kit::Generation::Ticket> waiter)
      : flights_(std::move(flights)), key_(std::move(key)), flight_(std::move(flight)), waiter_(std::move(waiter)) {}

  bool await_ready() noexcept {
    if (flight_->ended) return true;
    left_ = waiter_ && !waiter_->isCurrent();
    return left_;
  }

  void await_suspend(std::coroutine_handle<> waiting) {
    const std::uint64_t id = ++flight_->lastWaiter;
    Flight::Waiter& entry = flight_->waiters[id];
    entry.waiting = waiting;
    entry.left = &left_;
    if (waiter_) {
      // Current, as await_ready found: the call comes later.
      entry.watch = waiter_->onEnd(
          [flights = flights_, key = key_, flight = std::weak_ptr<Flight>(flight_), id] {
            if (const std::shared_ptr<Flight> live = flight.lock()) leaveFlight(flights, key, live, id);
          });
    }
  }

  bool await_resume() const noexcept { return left_; }

 private:
  std::weak_ptr<Flights> flights_;
  std::string key_;
  std::shared_ptr<Flight> flight_;
  std::optional<kit::Generation::Ticket> waiter_;
  bool left_ = false;
};

/// Runs the download and hands its outcome to every waiter still there.
QCoro::Task<void> flyAttachment(std::shared_ptr<Flights> flights, std::string key, std::shared_ptr<Flight> flight,
                                AttachmentDownloads::Run run) {
  try {
    QCoro::Task<QString> download = run(flight->stop.next());
    flight->path = co_await std::move(download);
  } catch (...) {
    flight->failure = std::current_exception();
  }
  forgetFlight(*flights, key, flight);
  flight->ended = true;
  auto waiters = std::move(flight->waiters);
  flight->waiters.clear();
  for (auto& [id, waiter] : waiters) resumeFlightWaiter(waiter.waiting);
}

kit::TalvoNetworkError waiterLeft() {
  return kit::TalvoNetworkError(QNetworkReply::OperationCanceledError, "The request was cancelled.");
}

QCoro::Task<QString> waitForAttachment(std::shared_ptr<Flights> flights, std::string key,
                                       std::optional<kit::Generation::Ticket> waiter, AttachmentDownloads::Run run) {
  if (waiter && !waiter->isCurrent()) throw waiterLeft();
  std::shared_ptr<Flight> flight;
  if (const auto found = flights->byKey.find(key); found != flights->byKey.end()) {
    flight = found->second;
  } else {
    flight = std::make_shared<Flight>();
    flights->byKey.emplace(key, flight);
    // Runs on by itself: its task is let go.
    flyAttachment(flights, key, flight, std::move(run));
  }
  FlightWait waiting(flights, key, flight, std::move(waiter));
  const bool left = co_await waiting;
  if (left) throw waiterLeft();
  if (flight->failure) std::rethrow_exception(flight->failure);
  // A copy: QCoro moves from an lvalue given to co_return, and every waiter reads this one.
  QString path = *flight->path;
  co_return path;
}

}  // namespace

AttachmentDownloads::AttachmentDownloads() : flights_(std::make_shared<Flights>()) {}

QCoro::Task<QString> AttachmentDownloads::wait(std::string key, std::optional<kit::Generation::Ticket> waiter,
                                               Run run) const {
  return waitForAttachment(flights_, std::move(key), std::move(waiter), std::move(run));
}

}  // namespace talvo::mac
