/*
 * Checks pair codes and host IDs, sends the pairing and desktop requests, and decodes their JSON
 * answers through the strict readers. One side creates a code and polls with the secret from that
 * answer; the other extracts a code from typed text or a link, can preview it, and approves it.
 * Once linked, desktops are listed by fetchDesktops and removed by host ID. No state is kept here
 * between calls, so the caller carries the code, the secret and the host ID from one step to the
 * next.
 */
#include "TalvoKit/Backend/DesktopPairing.h"

#include <algorithm>

#include <QByteArray>
#include <QUrl>
#include <QUrlQuery>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoAPISupport.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoPlatform/Text.h"

namespace talvo::kit {

namespace strict = platform::strict;

std::optional<platform::TimePoint> DesktopPairCode::expiration() const { return TalvoBackend::parseISO8601(expiresAt); }

// The braces fill the struct by position. All four fields are strings, so a changed order in the
// struct would still compile and silently swap values such as the code and the poll secret.
DesktopPairCode DesktopPairCode::fromJson(const platform::Json& json) {
  const auto& o = strict::object(json);
  return {strict::requiredString(o, "code"), strict::requiredString(o, "qr_payload"),
          strict::requiredString(o, "poll_secret"), strict::requiredString(o, "expires_at")};
}

DesktopPairPreview DesktopPairPreview::fromJson(const platform::Json& json) {
  const auto& o = strict::object(json);
  return {strict::requiredString(o, "hostname"), strict::requiredString(o, "expires_at")};
}

DesktopPairPoll DesktopPairPoll::fromJson(const platform::Json& json) {
  const auto& o = strict::object(json);
  // Token and user ID may be absent, as isApproved() tests for both. A status other than
  // "approved" or "expired" makes both tests false.
  return {strict::requiredString(o, "status"), strict::optionalString(o, "token"), strict::optionalString(o, "user_id")};
}

LinkedDesktop LinkedDesktop::fromJson(const platform::Json& json) {
  const auto& o = strict::object(json);
  return {strict::requiredString(o, "host_id"), strict::requiredString(o, "hostname"),
          strict::requiredString(o, "signed_in_at"), strict::optionalString(o, "last_harness_seen_at"),
          strict::requiredBool(o, "live")};
}

DesktopStatus DesktopStatus::fromJson(const platform::Json& json) {
  const auto& o = strict::object(json);
  DesktopStatus status{strict::requiredBool(o, "paired"), {}};
  // If one host throws while decoding, the whole status is lost rather than returned with a
  // shorter list.
  for (const auto& host : strict::requiredArray(o, "hosts")) status.hosts.push_back(LinkedDesktop::fromJson(host));
  return status;
}

bool DesktopPairing::validCode(std::string_view text) {
  // The explicit range keeps the test to ASCII whatever the locale; "12345" and "12345a" both
  // fail.
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> DesktopPairing::code(std::string_view text) {
  const std::string trimmed = platform::trimWhitespace(text);
  if (validCode(trimmed)) return trimmed;

  // The app link: scheme "talvo", host "desktop", path "/pair", each compared
  // whole and case-sensitively; the path is compared decoded, and a port or
  // user info does not matter.
  const QString written = QString::fromStdString(trimmed);
  const QUrl url(written, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"talvo" || url.host() != u"desktop") return std::nullopt;
  // QUrl lowercases the scheme and the host: compare them as written too.
  if (!written.startsWith(u"talvo://")) return std::nullopt;
  QStringView authority = QStringView(written).mid(8);
  const auto authorityEnd = std::find_if(authority.begin(), authority.end(),
                                         [](QChar c) { return c == u'/' || c == u'?' || c == u'#'; });
  authority = authority.left(authorityEnd - authority.begin());
  // Without "@" the index is -1, so the view starts at 0. "me@desktop:80" becomes "desktop:80"
  // here and "desktop" below; with no colon, left(-1) keeps the whole view.
  QStringView host = authority.mid(authority.lastIndexOf(u'@') + 1);
  host = host.left(host.indexOf(u':'));
  if (QUrl::fromPercentEncoding(host.toUtf8()) != u"desktop") return std::nullopt;
  if (url.path(QUrl::FullyDecoded) != u"/pair") return std::nullopt;

  const QUrlQuery query(url);
  // The first "code" item decides: "code=12&code=123456" gives no code, because the second item is
  // not tried.
  for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
    if (name != u"code") continue;
    std::string candidate = value.toStdString();
    if (!validCode(candidate)) return std::nullopt;
    return candidate;
  }
  return std::nullopt;
}

// The allowed characters exclude "/", "?", "%" and ".", so an ID stays one path segment in
// unlinkDesktop without escaping.
bool DesktopPairing::validHostID(std::string_view hostID) {
  return !hostID.empty() && std::all_of(hostID.begin(), hostID.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

QCoro::Task<DesktopPairCode> TalvoAPI::createDesktopPairCode(std::string hostname, std::string hostID,
                                                             std::string appVersion) const {
  // A coroutine frame holds the parameters but only a pointer for this. The copy keeps the API
  // object usable after co_await even if the caller's object is gone by then; the other requests
  // do the same.
  const TalvoAPI self = *this;
  platform::Json create = platform::Json::object();
  create["hostname"] = hostname;
  create["host_id"] = hostID;
  create["app_version"] = appVersion;
  const QByteArray payload = api::jsonBody(create);
  const QByteArray body = co_await self.request("POST", "api/v1/desktop/pair_codes",
                                                TalvoAPI::Options().withBody(payload, api::kJSONContentType));
  co_return DesktopPairCode::fromJson(api::parseBody(body));
}

QCoro::Task<DesktopPairPoll> TalvoAPI::pollDesktopPairCode(std::string secret) const {
  const TalvoAPI self = *this;
  HeaderMap headers;
  headers.emplace("X-Talvo-Pair-Secret", secret);
  const QByteArray body = co_await self.request("GET", "api/v1/desktop/pair_codes/poll",
                                                TalvoAPI::Options().withHeaders(std::move(headers)));
  co_return DesktopPairPoll::fromJson(api::parseBody(body));
}

QCoro::Task<DesktopPairPreview> TalvoAPI::previewDesktopPairCode(std::string code) const {
  const TalvoAPI self = *this;
  // The code becomes part of the path, so it is checked before any request is made; the exception
  // reaches whoever awaits the task.
  if (!DesktopPairing::validCode(code)) throw TalvoBadURLError();
  const QByteArray body = co_await self.request("GET", "api/v1/desktop/pair_codes/" + code);
  co_return DesktopPairPreview::fromJson(api::parseBody(body));
}

QCoro::Task<void> TalvoAPI::approveDesktopPairCode(std::string code) const {
  const TalvoAPI self = *this;
  if (!DesktopPairing::validCode(code)) throw TalvoBadURLError();
  // The answer body is dropped, so a caller learns of failure only through an exception.
  co_await self.request("POST", "api/v1/desktop/pair_codes/" + code + "/approve");
}

QCoro::Task<DesktopStatus> TalvoAPI::fetchDesktops() const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("GET", "api/v1/desktop");
  co_return DesktopStatus::fromJson(api::parseBody(body));
}

QCoro::Task<void> TalvoAPI::unlinkDesktop(std::string hostID) const {
  const TalvoAPI self = *this;
  if (!DesktopPairing::validHostID(hostID)) throw TalvoBadURLError();
  co_await self.request("DELETE", "api/v1/desktop/" + hostID);
}

QCoro::Task<std::string> TalvoAPI::authenticatedUserID() const {
  const TalvoAPI self = *this;
  const QByteArray body = co_await self.request("GET", "api/v1/auth/me");
  co_return strict::requiredString(strict::object(api::parseBody(body)), "user_id");
}

}  // namespace talvo::kit
