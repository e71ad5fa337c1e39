// The fallback for a limit without a reset time: the backend's usage windows.
#include "TalvoHostRuntime/Configuration/RuntimeConnection.h"
#include "TalvoHostRuntime/Supervision/RuntimeClear.h"
#include "TalvoHostRuntime/Supervision/RuntimeProgress.h"

namespace talvo::runtime {
namespace {
namespace lenient = platform::lenient;
constexpr const char* usagePath = "/api/v1/usage";
}  // namespace

// Fetches the usage rows and passes them to the overload below. A failed request, an unusable body
// and no matching window all give the same empty result.
std::optional<platform::TimePoint> RuntimeProgress::planReset(const RuntimeConnection& connection,
                                                              const HTTPSend& send, platform::Clock& clock) {
  HTTPRequest request;
  request.method = "GET";
  request.url = connection.backendURL + usagePath;
  request.headers.assign(connection.headers.begin(), connection.headers.end());
  request.timeout = std::chrono::milliseconds(1000);
  try {
    // The status is not examined: a body that parses is used.
    const HTTPResponse response = send(request);
    const auto body = platform::tryParseJson(response.body);
    if (!body || !body->is_object()) return std::nullopt;
    const platform::Json* rows = lenient::array(*body, "usage");
    if (!rows) return std::nullopt;
    // One row that is not an object discards the whole answer, whereas a row with unusable fields
    // is merely skipped later.
    for (const auto& row : *rows) {
      if (!row.is_object()) return std::nullopt;
    }
    return planReset(*rows, clock.now());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Picks the latest future reset among the exhausted windows, since an earlier one would leave
// another still used up. With windows at 100, 100 and 80 percent resetting at 14:00, 18:00 and
// 20:00, the answer at noon is 18:00.
std::optional<platform::TimePoint> RuntimeProgress::planReset(const platform::Json& rows, platform::TimePoint now) {
  std::optional<platform::TimePoint> latest;
  if (!rows.is_array()) return latest;
  for (const auto& row : rows) {
    if (lenient::string(row, "provider") != "claude") continue;
    const auto used = lenient::number(row, "used_percent");
    if (!used || *used < 100) continue;
    const auto text = lenient::string(row, "resets_at");
    const auto resets = text ? RuntimeClear::timestamp(*text) : std::nullopt;
    // A reset at exactly now counts as past.
    if (!resets || *resets <= now) continue;
    if (!latest || *resets > *latest) latest = resets;
  }
  return latest;
}

}  // namespace talvo::runtime
