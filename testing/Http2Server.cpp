/*
 * Answers HTTP/2 requests over TLS with one blocking thread per connection; nghttp2 does the
 * framing and OpenSSL the encryption. The loop in serve feeds decrypted bytes to the session,
 * whose callbacks gather one request per stream and call respond once the client has ended it.
 * That records the request, runs the handler and queues frames, which the flush after each read
 * sends. Connections share the request list under the mutex, while each session and its stream
 * maps stay on one thread.
 */
#include "testing/Http2Server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <stdexcept>

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include "testing/TLSContext.h"

namespace talvo::testing {
namespace {

// ALPN puts a length byte before each name, so the 2 counts the letters of "h2".
constexpr unsigned char kH2[] = {2, 'h', '2'};

/// Offers "h2" alone: a client that cannot speak it gets no protocol.
int selectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in, unsigned int inLength,
             void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLength, kH2, sizeof kH2, in, inLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The result points into both strings, so submitHead keeps them alive until its submit call
// returns.
nghttp2_nv field(const std::string& name, const std::string& value) {
  // nghttp2 only reads the bytes while the frame is submitted.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

/// Submits a head, the status first as the protocol asks.
template <typename Submit>
int submitHead(const Http2Server::Head& head, Submit submit) {
  static const std::string statusName = ":status";
  const std::string status = std::to_string(head.status);
  std::vector<nghttp2_nv> fields{field(statusName, status)};
  for (const auto& [name, value] : head.fields) fields.push_back(field(name, value));
  return submit(fields.data(), fields.size());
}

/// What an answer's DATA frames are read from.
struct Body {
  std::string bytes;
  std::size_t sent = 0;
  bool holdOpen = false;
};

}  // namespace

struct Http2Server::Connection {
  Http2Server* server = nullptr;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Request> incoming;
  std::map<int32_t, Body> bodies;

  // Runs inside nghttp2's receive callback and only queues frames; serve writes them afterwards.
  // The handler finishes before even the interim heads are queued, and meanwhile no other stream
  // on this connection moves.
  void respond(int32_t stream, const Request& request) {
    const Answer answer = server->answer(request);
    for (const Head& interim : server->interim_) {
      submitHead(interim, [&](const nghttp2_nv* fields, std::size_t count) {
        return nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, stream, nullptr, fields, count, nullptr);
      });
    }
    // The provider keeps a raw pointer to this entry. Map nodes stay put when other streams are
    // added, and the entry remains until its stream closes.
    Body& body = bodies[stream];
    body.bytes = answer.body;
    body.holdOpen = answer.holdOpen;
    nghttp2_data_provider provider{};
    provider.source.ptr = &body;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                nghttp2_data_source* source, void*) -> ssize_t {
      auto& from = *static_cast<Body*>(source->ptr);
      // With a length of 16384, a 20000-byte body goes out as 16384 and then 3616 bytes, the
      // second call also setting the end flag. An empty body ends at once unless held open.
      const std::size_t count = std::min(length, from.bytes.size() - from.sent);
      std::memcpy(buffer, from.bytes.data() + from.sent, count);
      from.sent += count;
      if (from.sent < from.bytes.size()) return static_cast<ssize_t>(count);
      // A held answer sends its last bytes without the end flag; the next call finds nothing left
      // and defers, so the stream stays open.
      if (from.holdOpen && count == 0) return NGHTTP2_ERR_DEFERRED;
      if (from.holdOpen) return static_cast<ssize_t>(count);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    submitHead(answer.head, [&](const nghttp2_nv* fields, std::size_t count) {
      return nghttp2_submit_response(session, stream, fields, count, &provider);
    });
  }
};

Http2Server::Http2Server(const std::string& certificateFile, const std::string& keyFile, std::vector<Head> interim,
                         Handler handler)
    : interim_(std::move(interim)), handler_(std::move(handler)) {
  // The context must be ready before the listener exists, since a client may be served from then
  // on.
  context_ = serverContext(certificateFile, keyFile, "HTTP/2 server");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(context_, selectH2, nullptr);
  try {
    server_ = std::make_unique<LoopbackServer>([this](int client, std::size_t) { serve(client); });
  } catch (...) {
    // A constructor that throws gets no destructor call, so the context is freed here.
    SSL_CTX_free(context_);
    throw;
  }
}

Http2Server::~Http2Server() {
  // Every connection ends before the context it uses.
  server_->stop();
  SSL_CTX_free(context_);
}

std::string Http2Server::url() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<Http2Server::Request> Http2Server::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

// Records the request before the handler runs and releases the lock in between, so a handler may
// call requests(). Handlers of different connections can run at the same time.
Http2Server::Answer Http2Server::answer(const Request& request) {
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  return handler_(request);
}

void Http2Server::serve(int client) {
  SSL* tls = SSL_new(context_);
  if (tls == nullptr || SSL_set_fd(tls, client) != 1 || SSL_accept(tls) != 1) {
    // SSL_free accepts null, so one exit covers all three failures. The descriptor stays open
    // because LoopbackServer closes it.
    SSL_free(tls);
    return;
  }
  Connection connection;
  connection.server = this;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
        // Trailers come in another category, so they do not replace the request being gathered.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          static_cast<Connection*>(self)->incoming[frame->hd.stream_id] = Request{};
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                    const uint8_t* value, size_t valueLength, uint8_t, void* self) {
        auto& incoming = static_cast<Connection*>(self)->incoming;
        const auto request = incoming.find(frame->hd.stream_id);
        if (request == incoming.end()) return 0;
        const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
        const std::string text(reinterpret_cast<const char*>(value), valueLength);
        if (key == ":method") request->second.method = text;
        if (key == ":path") request->second.path = text;
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* self) {
        auto& incoming = static_cast<Connection*>(self)->incoming;
        if (const auto request = incoming.find(stream); request != incoming.end()) {
          request->second.body.append(reinterpret_cast<const char*>(data), length);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
        auto& connection = *static_cast<Connection*>(self);
        // A request without a body ends on its HEADERS frame, others on the last DATA frame or
        // trailers. SETTINGS and PING acknowledgements use the same flag bit, but on stream 0,
        // which has no entry.
        const bool ended = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        const auto request = connection.incoming.find(frame->hd.stream_id);
        if (!ended || request == connection.incoming.end()) return 0;
        const Request whole = std::move(request->second);
        connection.incoming.erase(request);
        connection.respond(frame->hd.stream_id, whole);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, int32_t stream, uint32_t, void* self) {
        static_cast<Connection*>(self)->bodies.erase(stream);
        return 0;
      });
  nghttp2_session_server_new(&connection.session, callbacks, &connection);
  nghttp2_session_callbacks_del(callbacks);

  const auto flush = [&] {
    // nghttp2 lends each chunk only until the next call, so it is written before more is asked
    // for. A count of 0 means nothing is queued.
    const uint8_t* bytes = nullptr;
    for (ssize_t count = nghttp2_session_mem_send(connection.session, &bytes); count > 0;
         count = nghttp2_session_mem_send(connection.session, &bytes)) {
      std::size_t written = 0;
      if (SSL_write_ex(tls, bytes, static_cast<std::size_t>(count), &written) != 1) return false;
    }
    return true;
  };
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  std::array<uint8_t, 16 * 1024> buffer{};
  bool open = flush();
  while (open && (nghttp2_session_want_read(connection.session) != 0)) {
    std::size_t count = 0;
    // Blocks until the client sends something. LoopbackServer::stop() shuts the socket down, which
    // fails this read and so also ends connections with held answers.
    if (SSL_read_ex(tls, buffer.data(), buffer.size(), &count) != 1) break;
    open = nghttp2_session_mem_recv(connection.session, buffer.data(), count) >= 0 && flush();
  }
  nghttp2_session_del(connection.session);
  SSL_shutdown(tls);
  SSL_free(tls);
  ::shutdown(client, SHUT_RDWR);
}

}  // namespace talvo::testing
