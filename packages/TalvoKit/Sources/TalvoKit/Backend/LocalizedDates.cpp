/*
 * Turns instants into texts shaped by a locale: Qt supplies the locale, the zone and the calendar
 * day, ICU the wording. The absolute texts each build an ICU formatter and hand it to one shared
 * helper, which sets the zone and renders UTF-8. The relative texts go another way: the distance
 * to now is cut down to one number and one unit, which ICU then phrases, with no zone involved. An
 * ICU failure comes back as an empty string. Nothing is kept between calls, so each text pays for
 * its own formatter.
 */
#include "TalvoKit/Backend/LocalizedDates.h"

#include <chrono>
#include <cmath>
#include <memory>
#include <utility>

#include <QDateTime>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "TalvoKit/Backend/IcuLocale.h"

namespace talvo::kit::LocalizedDates {
namespace {

qint64 milliseconds(platform::TimePoint t) {
  return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The caller owns the returned zone. The instant matters only for the fixed-offset fallback at the
// end.
icu::TimeZone* icuZone(const QTimeZone& zone, platform::TimePoint t) {
  if (!zone.isValid()) return icu::TimeZone::detectHostTimeZone();
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(zone.id().constData());
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString canonical;
  UBool isSystemID = false;
  icu::TimeZone::getCanonicalID(id, canonical, isSystemID, status);
  // The lookup only tests whether ICU knows the ID; the zone is then made from the ID as given,
  // not from its canonical form.
  if (U_SUCCESS(status) && isSystemID) return icu::TimeZone::createTimeZone(id);
  // ICU would silently read an ID it does not know as GMT: a zone newer than
  // its data, or one of Qt's fixed-offset zones ("UTC+05:30"). Qt knows the
  // zone, and its offset at this instant is exact for the one date shown.
  const int offset = zone.offsetFromUtc(QDateTime::fromMSecsSinceEpoch(milliseconds(t), QTimeZone::utc()));
  // Qt counts the offset in seconds and ICU in milliseconds: "UTC+05:30" gives 19800, hence
  // 19800000. The zone has no daylight-saving rules, so it must not be reused for another instant.
  return new icu::SimpleTimeZone(offset * 1000, id);
}

UDate icuDate(platform::TimePoint t) {
  return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Takes ownership of the formatter. ICU's factory functions return null on failure, which becomes
// an empty string here, so callers can pass their result straight in.
std::string format(icu::DateFormat* formatter, platform::TimePoint t, const QTimeZone& zone) {
  if (formatter == nullptr) return {};
  std::unique_ptr<icu::DateFormat> owned(formatter);
  // The formatter takes over the zone and deletes it.
  owned->adoptTimeZone(icuZone(zone, t));
  icu::UnicodeString out;
  owned->format(icuDate(t), out);
  return utf8(out);
}

}  // namespace

QLocale userLocale(const char* category) {
  // POSIX order for one category: LC_ALL overrides it, LANG only fills in. An
  // empty variable counts as unset.
  for (const char* name : {"LC_ALL", category, "LANG"}) {
    const QByteArray value = qgetenv(name);
    // The first non-empty variable settles the locale; later ones are not consulted even if its
    // value names no known locale.
    if (value.isEmpty()) continue;
    if (value == "POSIX") return QLocale::c();
    return QLocale(QString::fromLocal8Bit(value));
  }
  return QLocale::c();
}

std::string skeleton(platform::TimePoint t, std::string_view skeletonText, const QTimeZone& zone,
                     const QLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc = icuLocale(locale);
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(loc, status));
  if (U_FAILURE(status)) return {};
  // ICU picks the order, the separators and, for "j", the hour cycle: "jm" becomes a 12-hour
  // pattern with a day period for US English and a 24-hour one for German.
  const icu::UnicodeString pattern = generator->getBestPattern(
      icu::UnicodeString::fromUTF8(icu::StringPiece(skeletonText.data(), static_cast<int32_t>(skeletonText.size()))),
      status);
  if (U_FAILURE(status)) return {};
  auto formatter = std::make_unique<icu::SimpleDateFormat>(pattern, loc, status);
  if (U_FAILURE(status)) return {};
  return format(formatter.release(), t, zone);
}

std::string shortTime(platform::TimePoint t, const QTimeZone& zone, const QLocale& locale) {
  return format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, icuLocale(locale)), t, zone);
}

std::string abbreviatedDateShortTime(platform::TimePoint t, const QTimeZone& zone, const QLocale& locale) {
  return format(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                         icuLocale(locale)),
                t, zone);
}

namespace {

/// The distance in the largest unit it fills at least once, truncated.
std::pair<double, URelativeDateTimeUnit> relativeDistance(platform::TimePoint t, platform::TimePoint now) {
  // Negative when t lies in the past; the sign survives the division below and selects between
  // "ago" and "in".
  const double seconds = std::chrono::duration<double>(t - now).count();
  const double magnitude = std::fabs(seconds);
  struct Step {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  static constexpr Step steps[] = {
      {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH}, {7.0 * 86400, UDAT_REL_UNIT_WEEK},
      {86400, UDAT_REL_UNIT_DAY},          {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
  };
  // The steps must stay in descending order, since the first one that fits wins. Months count as
  // 30 days and years as 365: 364 days give 12 months, 365 give 1 year. 90 minutes ago is -5400
  // seconds, or -1.5 hours, and truncates to -1 hour.
  for (const Step& step : steps) {
    if (magnitude >= step.seconds) return {std::trunc(seconds / step.seconds), step.unit};
  }
  return {std::trunc(seconds), UDAT_REL_UNIT_SECOND};
}

std::string relative(platform::TimePoint t, platform::TimePoint now, const QLocale& locale,
                     UDateRelativeDateTimeFormatterStyle style, bool numeric) {
  const auto [value, unit] = relativeDistance(t, now);
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter formatter(icuLocale(locale), nullptr, style, UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  if (numeric) {
    formatter.formatNumeric(value, unit, out, status);
  } else {
    // Uses the locale's own word where it has one, such as "yesterday" for -1 day, and falls back
    // to the numeric form otherwise.
    formatter.format(value, unit, out, status);
  }
  if (U_FAILURE(status)) return {};
  return utf8(out);
}

}  // namespace

std::string relativeAbbreviated(platform::TimePoint t, platform::TimePoint now, const QLocale& locale) {
  return relative(t, now, locale, UDAT_STYLE_SHORT, true);
}

std::string relativeNamed(platform::TimePoint t, platform::TimePoint now, const QLocale& locale) {
  return relative(t, now, locale, UDAT_STYLE_LONG, false);
}

std::string dayLabel(platform::TimePoint t, platform::TimePoint now, const QTimeZone& zone, const QLocale& locale) {
  const QDate day = QDateTime::fromMSecsSinceEpoch(milliseconds(t), zone).date();
  const QDate today = QDateTime::fromMSecsSinceEpoch(milliseconds(now), zone).date();
  if (day == today) return "Today";
  // Calendar days are compared, not elapsed hours: 23:50 seen from 00:10 is already yesterday.
  // Stepping back on the date also stays right when a clock change makes a day 23 or 25 hours
  // long.
  if (day == today.addDays(-1)) return "Yesterday";
  return format(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, icuLocale(locale)), t, zone);
}

// The zone decides the answer: 23:30 UTC and 00:30 UTC an hour later are different days in UTC,
// but both fall on the later day at UTC+05:30.
bool sameDay(platform::TimePoint a, platform::TimePoint b, const QTimeZone& zone) {
  return QDateTime::fromMSecsSinceEpoch(milliseconds(a), zone).date() ==
         QDateTime::fromMSecsSinceEpoch(milliseconds(b), zone).date();
}

}  // namespace talvo::kit::LocalizedDates
