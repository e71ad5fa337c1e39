/*
 * Posts typed turns and reads ledger pages, both through request(). The form builder takes its
 * boundary as an argument, so equal arguments give equal bytes; the sender checks the ID first,
 * then passes one fresh boundary to both the builder and the content type. The ledger reader turns
 * its arguments into query items and the JSON answer into events. Failures in sending or parsing
 * reach the awaiting caller as exceptions.
 */
#include <algorithm>
#include <cctype>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoAPISupport.h"
#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {

QByteArray TalvoAPI::typedTurnBody(const std::string& text, const std::string& context,
                                   const std::string& clientEventID, platform::TimePoint submittedAt,
                                   const std::string& boundary) {
  const std::string time = platform::formatIso8601(submittedAt, true);
  // One ID fills both ID fields and one time fills both time fields, so each pair always agrees.
  const std::pair<const char*, const std::string*> fields[] = {
      {"text", &text},           {"context_at_record", &context}, {"turn_id", &clientEventID},
      {"client_event_id", &clientEventID}, {"recorded_at", &time}, {"submitted_at", &time},
  };
  const std::string deviceClass = "mac";
  std::string body;
  auto part = [&](const char* name, const std::string& value) {
    // Values go in unescaped, so the boundary must not occur in any of them. The empty line
    // separates a part's headers from its value.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  for (const auto& [name, value] : fields) part(name, *value);
  part("device_class", deviceClass);
  body += "--" + boundary + "--\r\n";
  return api::bytes(body);
}

QCoro::Task<void> TalvoAPI::sendTypedTurn(std::string text, std::string context, std::string clientEventID,
                                          platform::TimePoint submittedAt) const {
  const TalvoAPI self = *this;
  if (!platform::isUuid(clientEventID)) throw TalvoBadURLError();
  // Either spelling of an ID is sent in upper case, so a resend in the other case carries the same
  // value.
  std::transform(clientEventID.begin(), clientEventID.end(), clientEventID.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string boundary = platform::makeUuid();
  const QByteArray body = typedTurnBody(text, context, clientEventID, submittedAt, boundary);
  co_await self.request("POST", "api/v1/events/turn",
                        TalvoAPI::Options()
                            .withBody(body, api::bytes("multipart/form-data; boundary=" + boundary))
                            .withTimeout(std::chrono::seconds(60)));
}

QCoro::Task<LedgerPage> TalvoAPI::fetchLedger(std::int64_t limit, std::optional<std::string> before,
                                              std::vector<std::string> eventTypes) const {
  const TalvoAPI self = *this;
  std::vector<QueryItem> query{{"limit", std::to_string(limit)}, {"order", "desc"}};
  if (before) query.push_back({"before", *before});
  // Each type repeats the key: "a" and "b" give two event_types items, and an empty list gives
  // none.
  for (const std::string& type : eventTypes) query.push_back({"event_types", type});
  const QByteArray body =
      co_await self.request("GET", "api/v1/ledger", TalvoAPI::Options().withQuery(std::move(query)));
  const platform::Json json = api::parseBody(body);
  if (!json.is_array() && !json.is_object()) throw platform::JsonError("The ledger page is not an array or object.");
  LedgerPage page;
  // An object is accepted but yields a page without events.
  if (!json.is_array()) co_return page;
  // Counts raw entries before conversion: five entries of which two don't convert give entryCount
  // 5 and three events.
  page.entryCount = json.size();
  // A single non-object entry leaves the events empty, though the count stays set.
  if (!std::all_of(json.begin(), json.end(), [](const platform::Json& e) { return e.is_object(); })) co_return page;
  for (const platform::Json& entry : json) {
    if (auto event = LedgerEvent::fromDict(entry)) page.events.push_back(std::move(*event));
  }
  co_return page;
}

}  // namespace talvo::kit
