#pragma once
// What the stand-ins on loopback share: a listener on 127.0.0.1 at a free
// port that serves each connection on a thread of its own. At its end it
// shuts every socket it knows down, which wakes the threads, and waits for
// them. Its owner stops it before anything the threads use ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo::testing {

class LoopbackServer {
 public:
  /// Called on the connection's own thread with the accepted socket and its
  /// number (from 0, in the order accepted).
  using Serve = std::function<void(int client, std::size_t number)>;

  /// Throws std::runtime_error when it cannot listen.
  explicit LoopbackServer(Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  /// Ends the listener and every connection's thread; once is enough.
  void stop();
  int port() const { return port_; }
  /// Connections accepted so far.
  std::size_t accepted() const;
  /// A socket connected to 127.0.0.1:`port`, shut down and closed with the
  /// server; -1 when it cannot connect or the server is ending.
  int connectTo(int port);
  /// Closes a socket from connectTo before the server ends.
  void close(int fd);
  /// Sleeps unless the server ends first; false when it did.
  bool hold(std::chrono::milliseconds time);
  bool ending() const;

 private:
  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable endingChanged_;
  bool ending_ = false;
  std::size_t accepted_ = 0;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace talvo::testing
