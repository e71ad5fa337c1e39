/*
 * Runs one libpulse context on a thread of its own, for callers that want callbacks and for
 * callers that want to block. connect() returns without waiting for the server and reports through
 * onReady and onBroken; open() builds on it and waits until the context is ready. The blocking
 * lookups send a request under the loop's lock and sleep in waitUntil() until its callback
 * signals. Once the loop runs, the context may be touched only with the Lock held or from the
 * loop's own callbacks. PulseStart separately turns the first outcome of a start into a future.
 */
#include "TalvoMac/Voice/PulseConnection.h"

#include <thread>
#include <utility>

#include <QObject>
#include <QTimer>

#include "TalvoMac/Voice/PulseLibrary.h"

namespace talvo::mac {

namespace {

// Building a std::string from null is undefined, so a missing value becomes empty text.
std::string text(const char* value) { return value ? std::string(value) : std::string(); }

/// Runs one introspection call with the lock held and waits for its answer;
/// the call is cancelled when the time runs out, so its callback never sees
/// a dead stack frame.
template <class Result>
struct Query {
  // Kept apart from `done`: a lookup that fails, say for an unknown name, finishes with no result.
  std::optional<Result> result;
  bool done = false;
  PulseConnection* connection = nullptr;

  void finish() {
    done = true;
    connection->signal();
  }
};

template <class Result, class Start>
std::optional<Result> runQuery(PulseConnection& connection, Start start) {
  // libpulse forbids locking or waiting on the loop's thread, so lookups must not be made from its
  // callbacks. The query is declared after the lock and so dies before the lock is released.
  PulseConnection::Lock lock(connection);
  Query<Result> query;
  query.connection = &connection;
  pa_operation* operation = start(&query);
  if (!operation) return std::nullopt;
  connection.waitUntil([&] { return query.done; });
  if (!query.done) pulse().pa_operation_cancel(operation);
  pulse().pa_operation_unref(operation);
  // A result whose end marker never came in time is dropped as well.
  return query.done ? query.result : std::nullopt;
}

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::connect(const std::string& clientName,
                                                          std::function<void(pa_context*)> onReady,
                                                          std::function<void()> onBroken) {
  // Without the library there is no sound server to talk to.
  if (!PulseLibrary::get()) return nullptr;
  std::unique_ptr<PulseConnection> connection(new PulseConnection);
  // Set before the loop's thread starts, so they need no lock here. On any early return below, the
  // destructor releases whatever exists so far.
  connection->onReady_ = std::move(onReady);
  connection->onBroken_ = std::move(onBroken);
  connection->loop_ = pulse().pa_threaded_mainloop_new();
  if (!connection->loop_) return nullptr;
  pa_proplist* properties = pulse().pa_proplist_new();
  pulse().pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Talvo");
  pulse().pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "io.talvo.mac");
  connection->context_ = pulse().pa_context_new_with_proplist(pulse().pa_threaded_mainloop_get_api(connection->loop_),
                                                      clientName.c_str(), properties);
  // The context keeps its own copy of the properties.
  pulse().pa_proplist_free(properties);
  if (!connection->context_) return nullptr;
  pulse().pa_context_set_state_callback(connection->context_, &PulseConnection::stateChanged, connection.get());
  // Never start a server of our own: a machine without one has no audio.
  if (pulse().pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  if (pulse().pa_threaded_mainloop_start(connection->loop_) < 0) return nullptr;
  connection->running_ = true;
  return connection;
}

std::unique_ptr<PulseConnection> PulseConnection::open(const std::string& clientName,
                                                       std::chrono::milliseconds timeout) {
  auto connection = connect(clientName, nullptr, nullptr);
  if (!connection) return nullptr;
  {
    Lock lock(*connection);
    pa_context* context = connection->context_;
    connection->waitUntil([context] { return pulse().pa_context_get_state(context) == PA_CONTEXT_READY; }, timeout);
    // waitUntil() also ends when the time is up or the context fails, hence the second look at the
    // state. On this return the lock is released before the connection is destroyed, as the
    // destructor needs.
    if (pulse().pa_context_get_state(context) != PA_CONTEXT_READY) return nullptr;
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  // Waits for the loop's thread to end, so the lock must not be held and this must not run on that
  // thread. Afterwards no callback can run and the rest needs no lock.
  if (running_) pulse().pa_threaded_mainloop_stop(loop_);
  if (context_) {
    // Disconnecting changes the state, which would otherwise call onBroken_ during destruction.
    pulse().pa_context_set_state_callback(context_, nullptr, nullptr);
    pulse().pa_context_disconnect(context_);
    pulse().pa_context_unref(context_);
  }
  if (loop_) pulse().pa_threaded_mainloop_free(loop_);
}

void PulseConnection::closeElsewhere(std::unique_ptr<PulseConnection> connection, std::function<void()> withLock) {
  if (!connection) return;
  std::thread([connection = std::move(connection), withLock = std::move(withLock)]() mutable {
    {
      Lock lock(*connection);
      connection->silence();
      // Runs while the context is still connected, so the caller can let go of its streams here.
      if (withLock) withLock();
    }
    connection.reset();
    // What the callbacks used goes only once they can no longer run.
    withLock = nullptr;
  }).detach();
}

// Only the loop pointer is kept, so a Lock must end before its connection does.
PulseConnection::Lock::Lock(const PulseConnection& connection) : loop_(connection.loop_) {
  pulse().pa_threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pulse().pa_threaded_mainloop_unlock(loop_); }

void PulseConnection::stateChanged(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  const pa_context_state_t state = pulse().pa_context_get_state(context);
  if (state == PA_CONTEXT_READY && self->onReady_) self->onReady_(context);
  if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->onBroken_) self->onBroken_();
  // Signalled on every change of state, after the callbacks, so a waiter checks its condition
  // again on failure too.
  self->signal();
}

bool PulseConnection::good() const {
  const pa_context_state_t state = pulse().pa_context_get_state(context_);
  // States on the way to ready count as good, so open() keeps waiting through them.
  return PA_CONTEXT_IS_GOOD(state);
}

// The caller holds the lock. The wait gives it up while asleep, which lets callbacks run, and
// takes it back before done() is asked again.
bool PulseConnection::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (done()) return true;
  struct Expiry {
    PulseConnection* connection;
    bool expired = false;
  } expiry{this};
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // The loop's wait has no time limit of its own, so a timer event on the loop wakes it. A timeout
  // of 2000 ms is set as now plus 2,000,000 microseconds.
  pa_time_event* event = pulse().pa_context_rttime_new(
      context_, pulse().pa_rtclock_now() + static_cast<pa_usec_t>(micros),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* expiry = static_cast<Expiry*>(userdata);
        expiry->expired = true;
        expiry->connection->signal();
      },
      &expiry);
  while (!done() && !expiry.expired && good()) pulse().pa_threaded_mainloop_wait(loop_);
  // The event points at `expiry` on this stack frame and has to go before the frame does.
  if (event) pulse().pa_threaded_mainloop_get_api(loop_)->time_free(event);
  // Asked once more, so an answer arriving together with the expiry still counts.
  return done();
}

// The 0 means not waiting for the woken thread to accept; a callback would otherwise block until
// it did.
void PulseConnection::signal() { pulse().pa_threaded_mainloop_signal(loop_, 0); }

// Call with the lock held. Requests already sent are not cancelled, so what their callbacks use
// must outlive the connection.
void PulseConnection::silence() {
  onReady_ = nullptr;
  onBroken_ = nullptr;
  pulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
}

void PulseConnection::drop(pa_stream*& stream) {
  if (!stream) return;
  // Call with the lock held. The callbacks go first, so the disconnect does not report back to the
  // owner; the pointer ends up null, which makes a second call harmless.
  pulse().pa_stream_set_state_callback(stream, nullptr, nullptr);
  pulse().pa_stream_set_read_callback(stream, nullptr, nullptr);
  pulse().pa_stream_set_write_callback(stream, nullptr, nullptr);
  pulse().pa_stream_disconnect(stream);
  pulse().pa_stream_unref(std::exchange(stream, nullptr));
}

std::string PulseConnection::lastError() const { return pulse().pa_strerror(pulse().pa_context_errno(context_)); }

std::optional<PulseDefaults> PulseConnection::defaults() {
  return runQuery<PulseDefaults>(*this, [this](Query<PulseDefaults>* query) {
    return pulse().pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* query = static_cast<Query<PulseDefaults>*>(userdata);
          // The server's data is valid only during the callback, so the names are copied.
          if (info) query->result = PulseDefaults{text(info->default_sink_name), text(info->default_source_name)};
          query->finish();
        },
        query);
  });
}

PulseSinkFacts PulseConnection::sinkFacts(const pa_sink_info& info) {
  PulseSinkFacts facts;
  facts.name = text(info.name);
  facts.description = text(info.description);
  facts.bus = text(pulse().pa_proplist_gets(info.proplist, PA_PROP_DEVICE_BUS));
  // Without an active port, both port fields keep their defaults.
  if (info.active_port) {
    facts.activePort = text(info.active_port->name);
    facts.activePortType = info.active_port->type;
  }
  return facts;
}

std::optional<PulseSinkFacts> PulseConnection::sink(const std::string& name) {
  return runQuery<PulseSinkFacts>(*this, [this, &name](Query<PulseSinkFacts>* query) {
    return pulse().pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* query = static_cast<Query<PulseSinkFacts>*>(userdata);
          // The output itself comes with eol 0 and only stores the result. The call after it, or a
          // failure, has a nonzero eol and finishes the query, so no callback is left to reach it.
          if (eol == 0 && info) {
            query->result = sinkFacts(*info);
            return;
          }
          query->finish();
        },
        query);
  });
}

std::optional<PulseSourceFacts> PulseConnection::source(const std::string& name) {
  return runQuery<PulseSourceFacts>(*this, [this, &name](Query<PulseSourceFacts>* query) {
    return pulse().pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* query = static_cast<Query<PulseSourceFacts>*>(userdata);
          if (eol == 0 && info) {
            // Index 0 is a valid output, so a monitor is recognised by any index other than
            // PA_INVALID_INDEX.
            query->result = PulseSourceFacts{text(info->name), info->monitor_of_sink != PA_INVALID_INDEX};
            return;
          }
          query->finish();
        },
        query);
  });
}

PulseStart::PulseStart(std::exception_ptr fallback) : fallback_(std::move(fallback)) { promise_.start(); }

PulseStart::~PulseStart() { fail(); }

void PulseStart::settle(std::exception_ptr failure) {
  // The server's thread and the owner may both try to settle; the first wins and later calls
  // change nothing. A null failure means success.
  if (settled_.exchange(true)) return;
  promise_.addResult(std::move(failure));
  promise_.finish();
}

QFuture<std::exception_ptr> PulseStart::answer(const std::shared_ptr<PulseStart>& start, QObject* context,
                                               std::chrono::milliseconds timeout) {
  // The weak pointer keeps a pending timer from prolonging the start's life, and the timer is
  // dropped if `context` is destroyed first.
  QTimer::singleShot(timeout, context, [weak = std::weak_ptr<PulseStart>(start)] {
    if (const auto alive = weak.lock()) alive->fail();
  });
  return start->promise_.future();
}

}  // namespace talvo::mac
