/*
 * Turns the account usage JSON into typed values and words the billing period for display.
 * fromJson renames the keys of each object to camel case just before reading it, one level at a
 * time, so the strict readers need to know a single spelling. A value that fails to read ends the
 * whole parse with an exception, and no partly filled report is returned. periodText then works
 * from the two stored dates and the caller's time.
 */
#include "TalvoKit/Cards/AccountUsage.h"

#include <cctype>
#include <chrono>

#include <QTimeZone>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {

namespace strict = platform::strict;

namespace {

/// "period_start" → "periodStart": words after the first capitalised, the
/// rest lower-cased, underscores dropped; leading and trailing underscores
/// stay, and a key without one stays as it is.
std::string camelCaseKey(const std::string& key) {
  // Example: "_week__pct_" keeps its outer underscores, skips the empty word between the double
  // ones and becomes "_weekPct_".
  if (key.find('_') == std::string::npos) return key;
  const std::size_t first = key.find_first_not_of('_');
  if (first == std::string::npos) return key;
  const std::size_t last = key.find_last_not_of('_');
  std::string out = key.substr(0, first);
  bool firstWord = true;
  std::size_t at = first;
  while (at <= last) {
    std::size_t end = key.find('_', at);
    if (end == std::string::npos || end > last) end = last + 1;
    if (end > at) {
      for (std::size_t i = at; i < end; ++i) {
        // The cast is needed because toupper and tolower are undefined for negative char values,
        // which bytes outside ASCII can be.
        const auto c = static_cast<unsigned char>(key[i]);
        const bool upper = !firstWord && i == at;
        out += static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
      }
      firstWord = false;
    }
    at = end + 1;
  }
  out += key.substr(last + 1);
  return out;
}

// Only this object's own keys change; nested objects are copied as they are and need their own
// call. If two keys convert to the same name, the one visited later wins.
platform::Json camelCased(const platform::Json& json, std::string_view what) {
  const platform::Json& object = strict::object(json, what);
  platform::Json converted = platform::Json::object();
  for (const auto& [key, value] : object.items()) converted[camelCaseKey(key)] = value;
  return converted;
}

platform::TimePoint wholeSecondsDate(const platform::Json& object, std::string_view key) {
  const std::string text = strict::requiredString(object, key);
  const auto date = platform::parseIso8601WholeSeconds(text);
  if (!date) throw platform::JsonError("Expected date string to be ISO8601-formatted: " + text);
  return *date;
}

}  // namespace

AccountUsage AccountUsage::fromJson(const platform::Json& json) {
  const platform::Json object = camelCased(json, "account usage");
  AccountUsage usage;
  usage.weekPct = strict::optionalInt(object, "weekPct");
  const platform::Json spend = camelCased(strict::requiredObject(object, "spend"), "spend");
  usage.spend.periodStart = wholeSecondsDate(spend, "periodStart");
  usage.spend.periodEnd = wholeSecondsDate(spend, "periodEnd");
  usage.spend.totalUsd = strict::requiredDouble(spend, "totalUsd");
  for (const platform::Json& entry : strict::requiredArray(spend, "byCategory")) {
    const platform::Json category = camelCased(entry, "category");
    usage.spend.byCategory.push_back({strict::requiredString(category, "category"),
                                      strict::requiredDouble(category, "usd"),
                                      strict::requiredInt(category, "count")});
  }
  return usage;
}

std::string AccountUsage::Spend::periodText(platform::TimePoint now, const QLocale& locale) const {
  const QTimeZone utc = QTimeZone::utc();
  const std::string start = LocalizedDates::skeleton(periodStart, "MMMd", utc, locale);
  // The end is exclusive, so a period ending April 1 at 00:00 UTC steps back one second and reads
  // "Mar 31". At exactly periodEnd the period already counts as over.
  const std::string end = now < periodEnd ? std::string("today")
                                          : LocalizedDates::skeleton(periodEnd - std::chrono::seconds(1), "MMMd", utc, locale);
  return start + " \u2013 " + end;
}

}  // namespace talvo::kit
