#pragma once
// One provider's plan usage: its headline windows as rows, the rest folded
// into a group that starts closed.
#include <memory>

#include <QColor>

#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Cards/PlanUsageWindow.h"
#include "TalvoKit/Support/AsyncClock.h"

namespace talvo::kit {

class DisclosureGroup;
class PlanUsageRow;

class PlanUsageSection : public FormSection {
  Q_OBJECT

 public:
  /// `tint` colours every row's bar; `clock` goes to the rows.
  PlanUsageSection(const PlanUsageProvider& provider, QColor tint, std::shared_ptr<AsyncClock> clock = nullptr,
                   QWidget* parent = nullptr);

  /// The rows of the headline windows, in order.
  QList<PlanUsageRow*> headlineRows() const { return headline_; }
  /// The group of the other windows; none when every window is a headline one.
  DisclosureGroup* moreGroup() const { return more_; }

 private:
  QList<PlanUsageRow*> headline_;
  DisclosureGroup* more_ = nullptr;
};

}  // namespace talvo::kit
