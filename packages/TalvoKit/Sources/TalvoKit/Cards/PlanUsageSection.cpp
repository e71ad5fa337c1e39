/*
 * Builds one provider's section: a row for each headline window goes straight into the form, and
 * the windows left over go into a single group below, each row named by its window's id.
 */
#include "TalvoKit/Cards/PlanUsageSection.h"

#include "TalvoKit/Cards/DisclosureGroup.h"
#include "TalvoKit/Cards/PlanUsageRow.h"

namespace talvo::kit {

PlanUsageSection::PlanUsageSection(const PlanUsageProvider& provider, QColor tint,
                                   std::shared_ptr<AsyncClock> clock, QWidget* parent)
    : FormSection(QString::fromStdString(provider.name), parent) {
  for (const PlanUsageWindow& window : provider.headline()) {
    auto* row = new PlanUsageRow(window, tint, clock);
    row->setObjectName(QString::fromStdString(window.id()));
    addRow(row);
    headline_.push_back(row);
  }
  const std::vector<PlanUsageWindow> more = provider.more();
  // more_ stays null here, which is how moreGroup() reports that there is no group.
  if (more.empty()) return;
  more_ = new DisclosureGroup(QString::fromStdString(provider.moreTitle()));
  for (const PlanUsageWindow& window : more) {
    auto* row = new PlanUsageRow(window, tint, clock);
    row->setObjectName(QString::fromStdString(window.id()));
    more_->addWidget(row);
  }
  addRow(more_);
}

}  // namespace talvo::kit
