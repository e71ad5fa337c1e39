#pragma once
// The account's weekly-limit use and the current billing period's spend.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QLocale>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::kit {

struct AccountUsage {
  struct Spend {
    struct Category {
      std::string category{};
      double usd = 0;
      std::int64_t count = 0;
      bool operator==(const Category&) const = default;
    };

    platform::TimePoint periodStart{};
    platform::TimePoint periodEnd{};  // exclusive
    double totalUsd = 0;
    std::vector<Category> byCategory{};

    bool operator==(const Spend&) const = default;

    /// "Mar 1 – today" while the period runs, "Mar 1 – Mar 31" after it; dates in UTC.
    std::string periodText(platform::TimePoint now, const QLocale& locale = LocalizedDates::userLocale()) const;
  };

  std::optional<std::int64_t> weekPct{};
  Spend spend;

  bool operator==(const AccountUsage&) const = default;

  /// Keys are matched after converting snake_case to camelCase (so "week_pct"
  /// and "weekPct" both fill weekPct); dates are ISO 8601 without fractional
  /// seconds. Throws platform::JsonError on any missing, mistyped or unreadable value.
  static AccountUsage fromJson(const platform::Json& object);
};

}  // namespace talvo::kit
