/*
 * Turns ISO 8601 text into a TimePoint and back. The strict parsers differ just in whether a
 * fraction of a second must be present or absent; one routine does the work for both, moving a
 * position through the text from left to right. It checks the calendar date, subtracts the zone
 * offset and applies the range limits. Formatting goes the other way and writes UTC with a final
 * Z.
 */
#include "TalvoPlatform/Iso8601.h"

#include <cstdio>

namespace talvo::platform {

using namespace std::chrono;

namespace {

enum class Fraction { required, forbidden };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
bool readNumber(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  // Reached only when all digits were read, so a failed call leaves pos and out as they were.
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

std::optional<TimePoint> parse(std::string_view text, Fraction fraction) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!readNumber(text, pos, 4, year) || !expect(text, pos, '-') || !readNumber(text, pos, 2, month) ||
      !expect(text, pos, '-') || !readNumber(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !readNumber(text, pos, 2, hour) || !expect(text, pos, ':') || !readNumber(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !readNumber(text, pos, 2, second)) {
    return std::nullopt;
  }
  // The limit on seconds also refuses a leap second written as 60.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days that the month lacks, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;

  nanoseconds subsecond{0};
  const bool hasFraction = pos < text.size() && text[pos] == '.';
  // Both mismatches fail here: no point when a fraction is required, and a point when it is
  // forbidden.
  if (hasFraction != (fraction == Fraction::required)) return std::nullopt;
  if (hasFraction) {
    ++pos;
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    // The first digit counts 100,000,000 ns and each later one a tenth of the one before, so .25
    // gives 200,000,000 + 50,000,000. From the tenth digit on scale is 0 and nothing is added.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && isDigit(text[pos])) {
      // Digits past nanoseconds are beyond the clock's precision.
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    subsecond = nanoseconds{nanos};
  }

  if (pos >= text.size()) return std::nullopt;  // the zone is required
  minutes offset{0};
  const char sign = text[pos++];
  if (sign == 'Z') {
    // UTC
  } else if (sign == '+' || sign == '-') {
    int offsetHours = 0, offsetMinutes = 0;
    if (!readNumber(text, pos, 2, offsetHours)) return std::nullopt;
    // The colon is optional: +05:30 and +0530 read alike.
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (!readNumber(text, pos, 2, offsetMinutes)) return std::nullopt;
    if (offsetHours > 23 || offsetMinutes > 59) return std::nullopt;
    offset = hours{offsetHours} + minutes{offsetMinutes};
    if (sign == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00. The sum stays in whole
  // seconds so that a far year such as 9999 can be compared with the limits before conversion to
  // the clock's own unit, where it might overflow.
  const sys_seconds whole = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} - offset;
  // The same dates as every other decoder (the clock itself ends in 2262).
  if (whole < floor<seconds>(earliestDate) || whole >= floor<seconds>(latestDate)) return std::nullopt;
  return time_point_cast<TimePoint::duration>(whole) + duration_cast<TimePoint::duration>(subsecond);
}

}  // namespace

std::optional<TimePoint> parseIso8601WithFraction(std::string_view text) { return parse(text, Fraction::required); }

std::optional<TimePoint> parseIso8601WholeSeconds(std::string_view text) { return parse(text, Fraction::forbidden); }

// No text suits both forms, so the order of the two attempts cannot change the result.
std::optional<TimePoint> parseIso8601(std::string_view text) {
  if (auto withFraction = parseIso8601WithFraction(text)) return withFraction;
  return parseIso8601WholeSeconds(text);
}

std::string formatIso8601(TimePoint t, bool milliseconds) {
  // Rounding down instead of towards zero keeps times before 1970 right: half a second before the
  // epoch gives 1969-12-31 and a remainder of 23:59:59.500.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day date{days};
  const hh_mm_ss timeOfDay{floor<std::chrono::milliseconds>(t - days)};
  char buffer[64];
  if (milliseconds) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(timeOfDay.hours().count()), static_cast<int>(timeOfDay.minutes().count()),
                  static_cast<int>(timeOfDay.seconds().count()), static_cast<int>(timeOfDay.subseconds().count()));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(timeOfDay.hours().count()), static_cast<int>(timeOfDay.minutes().count()),
                  static_cast<int>(timeOfDay.seconds().count()));
  }
  return buffer;
}

}  // namespace talvo::platform
