/*
 * Each client connection runs sequence() on its own LoopbackServer thread, which buffers bytes
 * until messageLength() finds a whole request at the front. The request goes out on a fresh
 * upstream connection, and its answer is collected whole before it is passed back, which keeps
 * answers in request order. Once a message has no length to go by, relayRaw() takes over the
 * connection for good, starting with the bytes already buffered.
 */
#include "testing/SequencingFront.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>

namespace talvo::testing {
namespace {

// Repeats send() because one call may take only part of the bytes. MSG_NOSIGNAL turns a vanished
// peer into a false result instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// False means the peer closed or the read failed; `into` is then unchanged.
bool receiveMore(int fd, std::string& into) {
  std::array<char, 16 * 1024> buffer{};
  const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (count <= 0) return false;
  into.append(buffer.data(), static_cast<std::size_t>(count));
  return true;
}

/// The value of a header in `head`, by case-insensitive name.
std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  // The search starts at the first line break, which skips the request or status line.
  for (std::size_t start = head.find("\r\n"); start != std::string_view::npos;) {
    const std::size_t lineStart = start + 2;
    const std::size_t end = head.find("\r\n", lineStart);
    const std::string_view line = head.substr(lineStart, end == std::string_view::npos ? end : end - lineStart);
    const std::size_t colon = line.find(':');
    // Comparing the colon's place with the name's length rules out longer names and ensures the
    // line holds enough bytes for strncasecmp.
    if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    start = end;
  }
  return std::nullopt;
}

/// The length of the whole message at the front of `bytes` when its head is
/// there and its body has a length; 0 while the head is incomplete; nothing
/// when the body is framed otherwise.
std::optional<std::size_t> messageLength(const std::string& bytes, bool request) {
  // Both a head and a length are needed: for "HTTP/1.1 200 OK" with "Content-Length: 2", end is 34
  // and the result is 34 + 4 + 2 = 40.
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  // Keeps the last header's own line break and drops the blank line.
  const std::string_view head(bytes.data(), end + 2);
  if (headerValue(head, "Transfer-Encoding")) return std::nullopt;
  const auto length = headerValue(head, "Content-Length");
  if (!length) {
    // A request without either header has no body, while an answer without them may run until the
    // connection closes.
    if (request) return end + 4;
    // Answers without a body of their own.
    const bool bodiless = head.substr(9, 3) == "204" || head.substr(9, 3) == "304" || head[9] == '1';
    if (bodiless) return end + 4;
    return std::nullopt;
  }
  return end + 4 + std::stoul(*length);
}

/// Relays both ways as bytes come, until either side closes.
void relayRaw(int client, int server, std::string pendingFromClient, std::string pendingFromServer) {
  if (!sendAll(server, pendingFromClient) || !sendAll(client, pendingFromServer)) return;
  // Any event counts, hang-ups and errors included: the recv() that follows then returns 0 or less
  // and ends the relay in both directions.
  std::array<pollfd, 2> polls{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
  std::array<char, 16 * 1024> buffer{};
  while (::poll(polls.data(), polls.size(), -1) > 0) {
    for (std::size_t side = 0; side < 2; ++side) {
      if (polls[side].revents == 0) continue;
      const ssize_t count = ::recv(polls[side].fd, buffer.data(), buffer.size(), 0);
      if (count <= 0) return;
      if (!sendAll(polls[1 - side].fd, std::string_view(buffer.data(), static_cast<std::size_t>(count)))) return;
    }
  }
}

}  // namespace

SequencingFront::SequencingFront(int upstreamPort) : upstream_(upstreamPort) {
  server_ = std::make_unique<LoopbackServer>([this](int client, std::size_t) { sequence(client); });
}

// Waits for the connection threads while the members that sequence() uses still exist.
SequencingFront::~SequencingFront() { server_->stop(); }

std::string SequencingFront::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void SequencingFront::sequence(int client) {
  std::string fromClient;
  while (true) {
    std::optional<std::size_t> request;
    // A value of 0 still keeps the loop going, as the optional is set; only an empty optional, a
    // whole request or a failed read ends it.
    while ((request = messageLength(fromClient, true)) && (*request == 0 || fromClient.size() < *request))
      if (!receiveMore(client, fromClient)) break;
    if (request && (*request == 0 || fromClient.size() < *request)) break;
    // Each request on a connection of its own to the server behind: one it
    // closed while idle never costs a request.
    const int server = server_->connectTo(upstream_);
    if (server < 0) break;
    if (!request) return relayRaw(client, server, std::move(fromClient), {});
    // Only the first request is sent. If 100 bytes are buffered and the request takes 60, the
    // other 40 stay for the next round.
    if (!sendAll(server, std::string_view(fromClient).substr(0, *request))) break;
    fromClient.erase(0, *request);

    std::string fromServer;
    std::optional<std::size_t> answer;
    while ((answer = messageLength(fromServer, false)) && (*answer == 0 || fromServer.size() < *answer))
      if (!receiveMore(server, fromServer)) break;
    if (!answer) return relayRaw(client, server, std::move(fromClient), std::move(fromServer));
    server_->close(server);
    // The server behind ended before its answer was whole, so the client gets none of it and its
    // connection is shut down.
    if (*answer == 0 || fromServer.size() < *answer) break;
    const std::string_view whole = std::string_view(fromServer).substr(0, *answer);
    const auto connection = headerValue(whole.substr(0, whole.find("\r\n\r\n") + 2), "Connection");
    if (!sendAll(client, whole)) break;
    // An answer that announces the close is the last one; requests still buffered are not sent on.
    if (connection && ::strcasecmp(connection->c_str(), "close") == 0) break;
  }
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace talvo::testing
