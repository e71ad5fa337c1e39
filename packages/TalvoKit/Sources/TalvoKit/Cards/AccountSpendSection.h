#pragma once
// The account's spend in the current billing period: a spinner while the
// call runs, a short failure line, or the period's total, the weekly-limit
// gauge and the spend by category.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QLocale>

#include "TalvoKit/Cards/AccountUsage.h"
#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Support/AsyncClock.h"

namespace talvo::kit {

class AccountSpendSection : public FormSection {
  Q_OBJECT

 public:
  /// The finished call: its report or its error.
  using Outcome = std::variant<AccountUsage, std::exception_ptr>;

  static constexpr const char* failureText = "Couldn't load Talvo spend";

  /// Starts without a result (the call has not finished). `clock` gives the
  /// time the period is read at; it defaults to the live one.
  explicit AccountSpendSection(std::shared_ptr<AsyncClock> clock = nullptr, QWidget* parent = nullptr);

  /// Rebuilds the content for the outcome; none means still loading. An
  /// opened "By category" stays open across loads.
  void setResult(std::optional<Outcome> result);

 private:
  /// US dollars in the locale's currency format; amounts strictly between 0
  /// and 0.01 read "<" and the formatted 0.01.
  static QString usd(double amount, const QLocale& locale);

  std::shared_ptr<AsyncClock> clock_;
  bool byCategoryOpen_ = false;
};

}  // namespace talvo::kit
