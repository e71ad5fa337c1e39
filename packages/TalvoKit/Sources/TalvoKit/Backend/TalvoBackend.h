#pragma once
// Backend constants and the helpers that put the account's headers on a request.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <QCoro/QCoroTask>
#include <QNetworkRequest>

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
/// (replacing a value of the same name, never adding a second one).
void apply(const HeaderMap& authHeaders, QNetworkRequest& request);

/// An authorize step that applies the given headers to every request.
std::function<QCoro::Task<void>(QNetworkRequest&)> authorizing(HeaderMap authHeaders);

/// "localhost" or a loopback address (127.0.0.0/8, ::1).
bool isLoopbackHost(const QString& host);

/// ISO 8601 internet date-time with fractional seconds, else without them.
std::optional<platform::TimePoint> parseISO8601(std::string_view text);

/// One outside value (a context name, an identifier, a digest) as exactly one
/// percent-encoded path segment. Empty, "." and ".." throw TalvoBadURLError,
/// since they would not stay one segment. Unreserved characters stay as they are.
std::string pathSegment(std::string_view value);

/// The process-wide network access manager (the backend client's shared
/// session), made on first use on the application's thread and owned by the
/// application. Loopback hosts bypass any proxy.
QNetworkAccessManager* sharedSession();

}  // namespace TalvoBackend
}  // namespace talvo::kit
