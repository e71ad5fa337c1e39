/*
 * Decodes usage windows from JSON, groups them by provider and words them for display.
 * PlanUsageResponse::fromJson yields the windows, grouped() sorts them into providers, and
 * headline() and more() then split a provider's windows into those shown first and the rest. When
 * no window has a headline key, headline() takes the first ones, so it relies on the order
 * grouped() leaves. The texts are worked out on each call from the stored fields and the time
 * passed in, so a caller refreshes them by asking again with a later time.
 */
#include "TalvoKit/Cards/PlanUsageWindow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include <QString>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Backend/TalvoBackend.h"

namespace talvo::kit {

namespace strict = platform::strict;

namespace {

constexpr auto kResetLookAhead = std::chrono::seconds(518400);  // 6 days
constexpr auto kFreshFor = std::chrono::seconds(60);

// A missing time gives none, but text that does not parse throws, so a malformed time is never
// taken for an absent one.
std::optional<platform::TimePoint> optionalInstant(const platform::Json& object, std::string_view key) {
  const std::optional<std::string> text = strict::optionalString(object, key);
  if (!text) return std::nullopt;
  const auto instant = TalvoBackend::parseISO8601(*text);
  if (!instant) throw platform::JsonError("Not ISO 8601: " + *text);
  return instant;
}

/// Rounded half away from zero; values no integer can hold are pinned.
long long roundedPercent(double percent) {
  // NaN fails both comparisons below and would reach llround, which has no defined result for it.
  if (std::isnan(percent)) return 0;
  // Just under 2^63 (about 9.22e18), so whatever passes both checks fits a long long.
  constexpr double limit = 9.2e18;
  if (percent >= limit) return std::numeric_limits<long long>::max();
  if (percent <= -limit) return std::numeric_limits<long long>::min();
  return std::llround(percent);
}

int providerRank(const std::string& provider) {
  if (provider == "claude") return 0;
  if (provider == "codex") return 1;
  if (provider == "antigravity") return 2;
  // Unknown providers share the last rank; grouped() then orders them by key.
  return 3;
}

/// Canonical (NFC) form; its UTF-8 bytes order strings by Unicode scalar values.
std::string sortKey(const std::string& text) {
  return QString::fromStdString(text).normalized(QString::NormalizationForm_C).toStdString();
}

bool isHeadlineWindow(const std::string& window) {
  return window == "5h" || window == "weekly" || window == "gemini-5h" || window == "gemini-weekly";
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. `from` must
  // not be empty, as an empty string matches at every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

PlanUsageWindow PlanUsageWindow::fromJson(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "usage window");
  PlanUsageWindow result;
  result.provider = strict::requiredString(object, "provider");
  result.window = strict::requiredString(object, "window");
  result.label = strict::optionalString(object, "label");
  result.usedPercent = strict::requiredDouble(object, "used_percent");
  result.stale = strict::requiredBool(object, "stale");
  result.resetsAt = optionalInstant(object, "resets_at");
  const auto asOf = optionalInstant(object, "as_of");
  // optionalInstant lets a missing time through, but asOf has no empty state, so it is refused
  // here.
  if (!asOf) throw platform::JsonError("as_of is null");
  result.asOf = *asOf;
  return result;
}

std::string PlanUsageWindow::id() const { return provider + "/" + window; }

std::string PlanUsageWindow::providerName() const {
  if (provider == "claude") return "Claude";
  if (provider == "codex") return "Codex";
  if (provider == "antigravity") return "Antigravity";
  // Each word's first letter upper case, the rest lower case ("openAI" → "Openai").
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(provider);
  text.toTitle(nullptr, icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string PlanUsageWindow::windowName() const {
  // A label wins over the window key. The leading space limits the change to a separate word:
  // "Model 5h" becomes "Model 5-hour", while "15h" stays.
  if (label) return replaceAll(*label, " 5h", " 5-hour");
  if (window == "5h") return "5-hour";
  if (window == "weekly") return "Weekly";
  return window;
}

double PlanUsageWindow::fraction() const {
  const double value = usedPercent / 100;
  // Written as a negation so that NaN also gives 0; `value <= 0` would let it through to the bar.
  if (!(value > 0)) return 0;
  return value > 1 ? 1 : value;
}

std::string PlanUsageWindow::percentText() const { return std::to_string(roundedPercent(usedPercent)) + "%"; }

std::string PlanUsageWindow::accessibilityValue() const {
  return std::to_string(roundedPercent(usedPercent)) + " percent used" + (stale ? ", out of date" : "");
}

std::optional<std::string> PlanUsageWindow::resetText(platform::TimePoint now, const QTimeZone& zone,
                                                      const QLocale& locale) const {
  if (!resetsAt) return std::nullopt;
  std::string when;
  // The same calendar day needs only the time. Under six days ahead, the weekday is not yet
  // today's again, so weekday and time are enough; from Monday 10:00 this reaches to just before
  // Sunday 10:00. Later resets show month and day. A reset on an earlier day also takes the
  // weekday form.
  if (LocalizedDates::sameDay(*resetsAt, now, zone)) {
    when = LocalizedDates::skeleton(*resetsAt, "jm", zone, locale);
  } else if (*resetsAt < now + kResetLookAhead) {
    when = LocalizedDates::skeleton(*resetsAt, "EEEjm", zone, locale);
  } else {
    when = LocalizedDates::skeleton(*resetsAt, "MMMd", zone, locale);
  }
  return "Resets " + when;
}

std::string PlanUsageWindow::asOfText(platform::TimePoint now, const QLocale& locale) const {
  // A reading 59 s old is "just now", one exactly 60 s old gets the relative text. A time ahead of
  // `now` also counts as "just now".
  const std::string relative =
      asOf > now - kFreshFor ? std::string("just now") : LocalizedDates::relativeAbbreviated(asOf, now, locale);
  return (stale ? "Stale, as of " : "As of ") + relative;
}

std::string PlanUsageWindow::detailText(platform::TimePoint now, const QTimeZone& zone, const QLocale& locale) const {
  const std::string asOfPart = asOfText(now, locale);
  if (auto reset = resetText(now, zone, locale)) return *reset + " \u00B7 " + asOfPart;
  return asOfPart;
}

PlanUsageResponse PlanUsageResponse::fromJson(const platform::Json& json) {
  const platform::Json& object = strict::object(json, "usage response");
  PlanUsageResponse response;
  // One bad entry throws out of the loop, so the caller gets the full list or none of it.
  for (const platform::Json& entry : strict::requiredArray(object, "usage")) {
    response.usage.push_back(PlanUsageWindow::fromJson(entry));
  }
  return response;
}

std::vector<PlanUsageProvider> PlanUsageProvider::grouped(const std::vector<PlanUsageWindow>& windows) {
  struct Group {
    std::string key;
    std::vector<PlanUsageWindow> windows;
  };
  std::vector<Group> groups;
  for (const PlanUsageWindow& window : windows) {
    auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == window.provider; });
    if (found == groups.end()) {
      groups.push_back({window.provider, {}});
      found = std::prev(groups.end());
    }
    found->windows.push_back(window);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const int rankA = providerRank(a.key);
    const int rankB = providerRank(b.key);
    if (rankA != rankB) return rankA < rankB;
    return sortKey(a.key) < sortKey(b.key);
  });

  std::vector<PlanUsageProvider> providers;
  for (Group& group : groups) {
    std::stable_sort(group.windows.begin(), group.windows.end(),
                     [](const PlanUsageWindow& a, const PlanUsageWindow& b) {
                       // A window without a reset time counts as the latest possible one, which
                       // puts it last.
                       const auto resetA = a.resetsAt.value_or(platform::TimePoint::max());
                       const auto resetB = b.resetsAt.value_or(platform::TimePoint::max());
                       if (resetA != resetB) return resetA < resetB;
                       return sortKey(a.window) < sortKey(b.window);
                     });
    // Each group was created together with its first window, so front() exists. The braces
    // evaluate left to right, so the name is read before the windows are moved out.
    providers.push_back({group.windows.front().providerName(), std::move(group.windows)});
  }
  return providers;
}

std::vector<PlanUsageWindow> PlanUsageProvider::headline() const {
  std::vector<PlanUsageWindow> picked;
  for (const PlanUsageWindow& window : windows) {
    if (isHeadlineWindow(window.window)) picked.push_back(window);
  }
  if (!picked.empty()) return picked;
  // Without a headline key, one or two windows are all shown; of five, the first two are, and
  // more() gets the other three if their ids differ.
  if (windows.size() < 3) return windows;
  return {windows.begin(), windows.begin() + 2};
}

std::vector<PlanUsageWindow> PlanUsageProvider::more() const {
  std::set<std::string> headlineIDs;
  // Windows are matched by id, so no id appears in both lists.
  for (const PlanUsageWindow& window : headline()) headlineIDs.insert(window.id());
  std::vector<PlanUsageWindow> rest;
  for (const PlanUsageWindow& window : windows) {
    if (!headlineIDs.count(window.id())) rest.push_back(window);
  }
  return rest;
}

std::string PlanUsageProvider::moreTitle() const {
  static const std::string fallback = "More limits";
  const std::vector<PlanUsageWindow> rest = more();
  // Past this check the loop runs at least once and sets `common`, which the dereference at the
  // end needs.
  if (rest.empty()) return fallback;
  std::optional<std::string> common;
  for (const PlanUsageWindow& window : rest) {
    if (!window.label) return fallback;
    std::string title = *window.label;
    // Drop a trailing " weekly" or " 5h" so a model's windows share one title.
    for (std::string_view suffix : {std::string_view(" weekly"), std::string_view(" 5h")}) {
      if (title.size() >= suffix.size() && title.compare(title.size() - suffix.size(), suffix.size(), suffix) == 0) {
        title.erase(title.size() - suffix.size());
        // At most one suffix goes: "Model 5h weekly" becomes "Model 5h", not "Model".
        break;
      }
    }
    // "Model weekly" and "Model 5h" both reduce to "Model", which becomes the title. A further
    // "Other weekly" differs from it and brings the fallback.
    if (common && *common != title) return fallback;
    common = std::move(title);
  }
  return *common;
}

}  // namespace talvo::kit
