#pragma once
// Locale-aware date texts for the models' labels (ICU underneath).
#include <string>
#include <string_view>

#include <QLocale>
#include <QTimeZone>

#include "TalvoPlatform/Time.h"

namespace talvo::kit::LocalizedDates {

/// The locale the user chose for dates and times: LC_ALL, then LC_TIME, then
/// LANG. QLocale's system locale follows LC_NUMERIC instead. Another category
/// ("LC_MONETARY" for amounts of money) takes LC_TIME's place.
QLocale userLocale(const char* category = "LC_TIME");

/// The instant in the best pattern of an LDML skeleton ("jm", "EEEjm", "MMMd")
/// for the locale, shown in the given zone (an invalid zone: the host's).
std::string skeleton(platform::TimePoint t, std::string_view skeleton, const QTimeZone& zone, const QLocale& locale);

/// The locale's short time ("3:05 PM").
std::string shortTime(platform::TimePoint t, const QTimeZone& zone, const QLocale& locale);
/// The locale's abbreviated date followed by its short time ("Mar 14, 2026, 3:05 PM").
std::string abbreviatedDateShortTime(platform::TimePoint t, const QTimeZone& zone, const QLocale& locale);

/// t relative to now in abbreviated units, always numeric ("5 min. ago", "in 2 hr.").
std::string relativeAbbreviated(platform::TimePoint t, platform::TimePoint now, const QLocale& locale);
/// t relative to now in wide units, by name where the locale has one
/// ("tomorrow", "in 2 days", "in 5 hours").
std::string relativeNamed(platform::TimePoint t, platform::TimePoint now, const QLocale& locale);

/// The heading of a day in a conversation: "Today" or "Yesterday" as seen
/// from `now` in the zone, else the locale's full date without a time
/// ("Friday, March 13, 2026").
std::string dayLabel(platform::TimePoint t, platform::TimePoint now, const QTimeZone& zone, const QLocale& locale);

/// Whether both instants fall on the same calendar day in the zone.
bool sameDay(platform::TimePoint a, platform::TimePoint b, const QTimeZone& zone);

}  // namespace talvo::kit::LocalizedDates
