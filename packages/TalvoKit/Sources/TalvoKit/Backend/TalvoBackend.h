#pragma once
// Backend constants and the helpers that put the account's headers on a request.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QList>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrl>

#include "TalvoKit/Support/Async.h"
#include "TalvoPlatform/Time.h"

class QNetworkAccessManager;

namespace talvo::kit {

/// Header name → value.
using HeaderMap = std::map<std::string, std::string>;

namespace TalvoBackend {

inline constexpr std::string_view defaultBackendURL = "https://api.talvo.io";

/// Removed from every request before the account's headers go on, in this order.
inline constexpr std::array<std::string_view, 3> authHeaderFields = {
    "Authorization", "X-Talvo-User-Id", "X-Talvo-Auth-Token"};

/// "X-Talvo-User-Id" and "X-Talvo-Auth-Token" from the trimmed values, each
/// only when its trimmed value is not empty.
HeaderMap betaAuthHeaders(std::string_view userID, const std::optional<std::string>& token);

/// Clears authHeaderFields from the request, then sets every header of the map
/// (replacing a value of the same name, never adding a second one). A header
/// that breaks the header rule throws TalvoBadURLError and changes nothing.
void apply(const HeaderMap& authHeaders, QNetworkRequest& request);

/// An authorize step that applies the given headers to every request.
Authorize authorizing(HeaderMap authHeaders);

/// "localhost" or a loopback address (127.0.0.0/8, ::1).
bool isLoopbackHost(const QString& host);
/// "localhost" and every name below it, in any case, with or without a
/// trailing dot: this machine by definition, never a name for the resolver.
bool isLocalhostName(const QString& host);
/// The request as it is dialled: plain http to a localhost name goes to
/// 127.0.0.1 with the name kept in the Host header, and a redirect may only go
/// back to that address, since redirects do not pass through this step. Every
/// other request is returned as it is.
QNetworkRequest dialedRequest(const QNetworkRequest& request);

/// The request with the certificates the runtime trusts when SSL_CERT_FILE or
/// SSL_CERT_DIR choose them (OpenSSL's default verification: that file and the
/// subject-hash-named files of those directories, each variable standing in
/// for the library's default); else as it is, on the system's store.
QNetworkRequest trustedRequest(const QNetworkRequest& request);

// The request policy: every request the kit or the app sends follows it.

/// A backend base URL that may carry the account's headers: valid, with a
/// host, and https, or http to localhost, 127.0.0.1 or ::1 (the runtime's
/// rule, platform::admitsPlainHTTP).
bool isAcceptedBaseURL(const QUrl& baseURL);
/// The base URL with `path` appended below its path. The base path stays as it
/// is encoded (so "%2F" inside a segment keeps its meaning), trailing slashes of
/// the base and leading slashes of `path` are merged into one, and characters
/// a path cannot carry are percent-encoded. Outside values in `path` must come
/// from pathSegment. The base's query and fragment are dropped.
/// TalvoBadURLError when no URL results.
QUrl joinURL(const QUrl& baseURL, std::string_view path);

/// A header the request may carry: a name that is not empty, and neither name
/// nor value holding CR, LF or NUL (Qt would send them as they are).
bool isValidHeader(std::string_view name, std::string_view value);
/// Sets (replaces) a raw header that passes isValidHeader; TalvoBadURLError otherwise.
void setHeader(QNetworkRequest& request, std::string_view name, std::string_view value);

/// A SHA-256 digest as text: exactly 64 hexadecimal digits, either case.
bool isSha256Digest(std::string_view text);

/// ISO 8601 internet date-time with fractional seconds, else without them.
std::optional<platform::TimePoint> parseISO8601(std::string_view text);

/// One outside value (a context name, an identifier, a digest) as exactly one
/// percent-encoded path segment. Empty, "." and ".." throw TalvoBadURLError,
/// since they would not stay one segment. Unreserved characters stay as they are.
std::string pathSegment(std::string_view value);

/// How the program's proxy rule routes one URL.
struct ProxyRoute {
  /// An http proxy (with its user and password), or NoProxy to go direct.
  QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
  /// "host:port" as failures name the proxy, and the variable that set it,
  /// which a user edits to fix it.
  std::string name;
  std::string variable;
  /// Set when the variable names a proxy that cannot be used: the request
  /// fails with this sentence instead of going direct.
  std::optional<std::string> refusal;
};
/// The route for a URL. Called on Qt's network threads too.
using ProxyChoice = std::function<ProxyRoute(const QUrl& url)>;
/// The program's one proxy rule, which every session from makeSession
/// follows; installed at start-up, before the first request. Without it, the
/// system's proxies.
void setProxyChoice(ProxyChoice choice);
/// The installed rule's route for `url`; nullopt when none is installed.
std::optional<ProxyRoute> proxyRoute(const QUrl& url);

/// A new network access manager owned by `parent`: proxies as setProxyChoice
/// says (loopback hosts bypass any proxy), requests go as dialedRequest makes
/// them. Every manager the program sends with comes from here.
QNetworkAccessManager* makeSession(QObject* parent);

/// The process-wide network access manager (the backend client's shared
/// session), made by makeSession on first use on the application's thread and
/// owned by the application.
QNetworkAccessManager* sharedSession();

/// Deletes the shared session now; the application's destructor does it before it stops being the
/// application, which the network thread's end (closing TLS connections) needs. The next
/// sharedSession() makes a new one.
void releaseSharedSession();

}  // namespace TalvoBackend
}  // namespace talvo::kit
