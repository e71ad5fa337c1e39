/*
 * Builds the rows that show an account's spend, replacing them as a whole on each result.
 * setResult first clears the old rows, then takes one of three paths: no result gives a spinner,
 * an error gives a fixed line, and a report gives the total, the weekly gauge if there is a
 * percentage, and the categories if there are some. Amounts pass through usd and currency on their
 * way into labels, and figureRow joins each label with its caption. Only the open state of the
 * category group outlives a rebuild.
 */
#include "TalvoKit/Cards/AccountSpendSection.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <unicode/numberformatter.h>

#include "TalvoKit/Backend/IcuLocale.h"
#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Cards/CardStyle.h"
#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoKit/Cards/UsageBar.h"
#include "TalvoKit/Support/AccessibleElement.h"

namespace talvo::kit {

namespace {

// Report strings such as category names end up in these labels; plain format keeps Qt from reading
// markup in them.
QLabel* plainLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

/// A figure's row, read as one element by its label and value, and a Tab stop.
QWidget* figureRow(const QString& label, QLabel* value) {
  QWidget* row = FormSection::labeledRow(label, value);
  // The name is a copy of the value's text at this moment, so the label must hold its final text
  // before it is passed in.
  row->setAccessibleName(label + QStringLiteral(", ") + value->text());
  return makeTextStop(row);
}

/// The platform's currency format: the currency's own fraction digits,
/// rounded half to even.
QString currency(double amount, const QLocale& locale) {
  // ICU calls do nothing once the status holds a failure, so one check after the chain covers all
  // its steps. Either failure falls back to a bare number such as "12.50", without a currency
  // sign.
  UErrorCode status = U_ZERO_ERROR;
  const icu::CurrencyUnit usd(u"USD", status);
  if (U_FAILURE(status)) return QString::number(amount, 'f', 2);
  const icu::UnicodeString text =
      icu::number::NumberFormatter::withLocale(icuLocale(locale)).unit(usd).formatDouble(amount, status).toString(status);
  if (U_FAILURE(status)) return QString::number(amount, 'f', 2);
  std::string utf8;
  text.toUTF8String(utf8);
  return QString::fromStdString(utf8);
}

QWidget* weeklyGauge(std::int64_t weekPct) {
  auto* gauge = new QWidget;
  gauge->setObjectName(QStringLiteral("WeeklyLimitGauge"));
  auto* layout = new QVBoxLayout(gauge);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(plainLabel(QStringLiteral("Weekly limit used")));
  auto* bar = new UsageBar(100);
  // The bar is pinned to its range; the text keeps the figure.
  bar->setPinnedValue(weekPct);
  layout->addWidget(bar);
  // Only "%1" is replaced and the last percent sign stays, so 42 gives "42%".
  auto* value = plainLabel(QStringLiteral("%1%").arg(weekPct));
  value->setObjectName(QStringLiteral("WeeklyLimitValue"));
  CardStyle::apply(value, CardStyle::Text::caption);
  CardStyle::secondary(value);
  layout->addWidget(value);
  // Screen readers say a text's name and nothing else of it.
  gauge->setAccessibleName(QStringLiteral("Weekly limit used, ") + value->text());
  return makeTextStop(gauge);
}

}  // namespace

AccountSpendSection::AccountSpendSection(std::shared_ptr<AsyncClock> clock, QWidget* parent)
    : FormSection(QStringLiteral("Talvo"), parent), clock_(clock ? std::move(clock) : AsyncClock::system()) {
  setFooter(QStringLiteral("Estimated server costs in USD, month to date. Ask “How much has Talvo cost me this month?”"));
  setResult(std::nullopt);
}

QString AccountSpendSection::usd(double amount, const QLocale& locale) {
  // An amount of 0.004 would round to zero and look like no spend, so it reads "<$0.01" in a US
  // locale. Zero and negative amounts take the normal format.
  if (amount > 0 && amount < 0.01) return QStringLiteral("<") + currency(0.01, locale);
  return currency(amount, locale);
}

void AccountSpendSection::setResult(std::optional<Outcome> result) {
  clearRows();
  if (!result) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ActivityIndicator(20), 0, Qt::AlignCenter);
    addRow(row);
    return;
  }
  // A null pointer means the outcome holds the exception. It is neither rethrown nor read, so
  // every error shows the same line.
  const auto* usage = std::get_if<AccountUsage>(&*result);
  if (usage == nullptr) {
    auto* line = plainLabel(QString::fromLatin1(failureText));
    line->setObjectName(QStringLiteral("SpendFailure"));
    CardStyle::secondary(line);
    addRow(makeTextStop(line));
    return;
  }

  const QLocale locale = LocalizedDates::userLocale("LC_MONETARY");
  auto* total = plainLabel(usd(usage->spend.totalUsd, locale));
  total->setObjectName(QStringLiteral("SpendTotal"));
  QFont bold = total->font();
  bold.setBold(true);
  total->setFont(bold);
  QWidget* period = figureRow(QString::fromStdString(usage->spend.periodText(clock_->now())), total);
  period->setObjectName(QStringLiteral("SpendPeriod"));
  addRow(period);

  if (usage->weekPct) addRow(weeklyGauge(*usage->weekPct));

  if (!usage->spend.byCategory.empty()) {
    auto* group = new DisclosureGroup(QStringLiteral("By category"));
    group->setObjectName(QStringLiteral("SpendByCategory"));
    for (const auto& category : usage->spend.byCategory) {
      group->addWidget(figureRow(QString::fromStdString(category.category), plainLabel(usd(category.usd, locale))));
    }
    // The group is new on each load, so it takes its state from the section's flag. Restoring
    // comes before connecting, so only later changes are written back.
    group->setExpanded(byCategoryOpen_);
    connect(group, &DisclosureGroup::expandedChanged, this, [this](bool open) { byCategoryOpen_ = open; });
    addRow(group);
  }
}

}  // namespace talvo::kit
