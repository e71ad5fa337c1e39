#pragma once
// Plan usage-limit windows per coding-agent provider, with their display texts.
#include <optional>
#include <string>
#include <vector>

#include <QLocale>
#include <QTimeZone>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {

/// One usage-limit window of one provider.
struct PlanUsageWindow {
  std::string provider{};
  std::string window{};
  std::optional<std::string> label{};
  double usedPercent = 0;
  std::optional<platform::TimePoint> resetsAt{};
  platform::TimePoint asOf{};
  bool stale = false;

  bool operator==(const PlanUsageWindow&) const = default;

  /// Reads the keys in wire order; the first failing key ends decoding with a
  /// platform::JsonError ("Not ISO 8601: <text>", "as_of is null", …).
  static PlanUsageWindow fromJson(const platform::Json& object);

  /// "<provider>/<window>".
  std::string id() const;
  std::string providerName() const;
  std::string windowName() const;
  /// usedPercent / 100, clamped to 0…1.
  double fraction() const;
  /// The rounded percentage, unclamped: "150%".
  std::string percentText() const;
  std::string accessibilityValue() const;
  /// "Resets …" in the zone's calendar and the locale's formats; none without a reset time.
  std::optional<std::string> resetText(platform::TimePoint now, const QTimeZone& zone = QTimeZone::systemTimeZone(),
                                       const QLocale& locale = LocalizedDates::userLocale()) const;
  std::string asOfText(platform::TimePoint now, const QLocale& locale = LocalizedDates::userLocale()) const;
  std::string detailText(platform::TimePoint now, const QTimeZone& zone = QTimeZone::systemTimeZone(),
                         const QLocale& locale = LocalizedDates::userLocale()) const;
};

/// The body of GET api/v1/usage.
struct PlanUsageResponse {
  std::vector<PlanUsageWindow> usage{};

  bool operator==(const PlanUsageResponse&) const = default;
  static PlanUsageResponse fromJson(const platform::Json& object);
};

/// One provider's windows, ready to show. Made only by grouped().
struct PlanUsageProvider {
  std::string name{};
  std::vector<PlanUsageWindow> windows{};

  bool operator==(const PlanUsageProvider&) const = default;

  const std::string& id() const { return name; }
  /// Grouped by provider (claude, codex, antigravity, then the rest by key),
  /// each provider's windows by reset time (none last), then window key.
  static std::vector<PlanUsageProvider> grouped(const std::vector<PlanUsageWindow>& windows);

  std::vector<PlanUsageWindow> headline() const;
  std::vector<PlanUsageWindow> more() const;
  std::string moreTitle() const;
};

}  // namespace talvo::kit
