/*
 * Loads account spend and plan usage from the backend and shows them in stacked sections above a
 * refresh button. The first real show starts a load and each button press starts another, so loads
 * may overlap; they are numbered, and each of the two parts remembers which load last stored into
 * it, so a late reply can't replace a newer one. Spend goes to its section as soon as it arrives,
 * while plan usage passes through render, which rebuilds its part only when the figures or the
 * error changed.
 */
#include "TalvoMac/Setup/UsageSettingsView.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "TalvoKit/Backend/TalvoAPI.h"
#include "TalvoKit/Backend/TalvoBackend.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Cards/FormSection.h"
#include "TalvoKit/Cards/PlanUsageSection.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoKit/Support/UserSentence.h"
#include "TalvoMac/Platform/BootClock.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

namespace {

/// A section holding one secondary plain-text line.
kit::FormSection* textSection(const QString& text) {
  auto* section = new kit::FormSection;
  auto* label = new TalvoLabel(text, TextStyle::body, QFont::Normal, TalvoPalette::Role::text2);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The section has no parent yet; adding it to the plan layout gives it one.
  section->addRow(kit::makeTextStop(label));
  return section;
}

}  // namespace

UsageSettingsView::UsageSettingsView(Credentials credentials, QNetworkAccessManager* network,
                                     std::shared_ptr<kit::AsyncClock> clock, QWidget* parent)
    : QWidget(parent),
      credentials_(std::move(credentials)),
      network_(network),
      clock_(clock ? std::move(clock) : std::shared_ptr<kit::AsyncClock>(BootClock::shared())) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(18);

  // Without complete credentials there is no spend section, which is why later uses test spend_
  // for null.
  if (credentials_.isComplete()) {
    spend_ = new kit::AccountSpendSection(clock_, this);
    spend_->setObjectName(QStringLiteral("UsageSpendSection"));
    layout->addWidget(spend_);
  }

  // A container of its own lets render empty this layout without touching the spend section or the
  // button.
  plan_ = new QWidget(this);
  plan_->setObjectName(QStringLiteral("UsagePlanPart"));
  planLayout_ = new QVBoxLayout(plan_);
  planLayout_->setContentsMargins(0, 0, 0, 0);
  planLayout_->setSpacing(18);
  layout->addWidget(plan_);

  auto* refresh = new kit::FormSection(QString(), this);
  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  auto* button = new QPushButton(QStringLiteral("Refresh"), row);
  button->setObjectName(QStringLiteral("UsageRefresh"));
  rowLayout->addWidget(button);
  rowLayout->addStretch(1);
  refresh->addRow(row);
  refresh->setFooter(QString::fromUtf8(footerText));
  layout->addWidget(refresh);
  layout->addStretch(1);

  // Not tied to this view's life beyond its start: each press is its own load.
  connect(button, &QPushButton::clicked, this, [this] { kit::detach(this, [this] { return load(); }); });
  // With neither figures nor an error yet, this first pass builds the loading row.
  render();
}

void UsageSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Coming back to the page doesn't load again; after the first show, new figures come from the
  // button.
  if (loadedOnShow_ || event->spontaneous()) return;
  loadedOnShow_ = true;
  kit::detach(this, [this] { return load(); });
}

QCoro::Task<void> UsageSettingsView::load() {
  // If load 2 stores first, the mark becomes 2 and load 1 fails the test 1 > 2, so its reply is
  // dropped. If load 1 lands first it is stored, and load 2 then replaces it.
  const std::uint64_t ticket = ++started_;
  // isComplete() covers the trimmed URL parsing.
  if (!credentials_.isComplete()) {
    error_ = unlinkedText;
    render();
    co_return;
  }
  const std::optional<QUrl> base = credentials_.tokenBaseURL();
  if (!base) {
    // The token never travels to such a URL: both parts fail without a request.
    const auto refused =
        std::make_exception_ptr(platform::UserFacingError(std::string(Credentials::insecureBackendSentence)));
    if (ticket > accountStoredBy_) {
      accountStoredBy_ = ticket;
      account_ = refused;
    }
    if (ticket > windowsStoredBy_) {
      windowsStoredBy_ = ticket;
      // Figures from an earlier load stay on view; the error is set only when there are none.
      if (!windows_) error_ = failureLeadIn + std::string(Credentials::insecureBackendSentence);
    }
    render();
    co_return;
  }

  const QPointer self(this);
  QNetworkAccessManager* session = network_ != nullptr ? network_ : kit::TalvoBackend::sharedSession();
  const kit::TalvoAPI api(*base, session,
                          kit::TalvoBackend::authorizing(
                              kit::TalvoBackend::betaAuthHeaders(credentials_.userID, credentials_.token)));

  // Both requests leave now; the plan usage one is awaited second.
  QCoro::Task<std::vector<kit::PlanUsageWindow>> plan = api.fetchPlanUsage();

  std::optional<kit::AccountSpendSection::Outcome> account;
  try {
    kit::AccountUsage usage = co_await api.fetchAccountUsage();
    account = std::move(usage);
  } catch (...) {
    // The exception is kept as the outcome, so the spend section receives failures the same way as
    // figures.
    account = std::current_exception();
  }
  // A view that has gone skips the storing but doesn't end the coroutine here; the plan request is
  // still awaited, and the check after it returns.
  if (self && ticket > accountStoredBy_) {
    accountStoredBy_ = ticket;
    account_ = std::move(account);
    if (spend_ != nullptr) spend_->setResult(account_);
  }

  std::optional<std::vector<kit::PlanUsageWindow>> windows;
  std::optional<std::string> failure;
  try {
    windows = co_await std::move(plan);
  } catch (...) {
    failure = kit::userSentence(std::current_exception());
  }
  // The spend and plan marks are separate, so a load can be too old for one part and still count
  // for the other.
  if (!self || ticket <= windowsStoredBy_) co_return;
  windowsStoredBy_ = ticket;
  if (windows) {
    windows_ = std::move(windows);
    error_.reset();
  } else if (!windows_) {
    // The failure text is present here, because the try block above leaves either windows or
    // failure set.
    error_ = failureLeadIn + *failure;
  } else {
    // A failed refresh keeps the earlier figures and shows no error beside them.
    error_.reset();
  }
  render();
}

void UsageSettingsView::render() {
  if (spend_ != nullptr) spend_->setResult(account_);

  // Unchanged figures keep their sections (and any group the user opened).
  const auto shown = std::make_pair(windows_, error_);
  // On the first pass rendered_ is unset, so the part is built even though both values are still
  // empty.
  if (rendered_ && *rendered_ == shown) return;
  rendered_ = shown;
  while (QLayoutItem* item = planLayout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Deletion waits for the event loop, so the old section is hidden now or it could show along
      // with its replacement. The layout item is separate: takeAt hands it over, and it is deleted
      // here.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  // The order of the branches sets what wins: figures, then a loaded but empty list, then the
  // error, and the spinner when nothing has come back yet.
  if (windows_ && !windows_->empty()) {
    for (const kit::PlanUsageProvider& provider : kit::PlanUsageProvider::grouped(*windows_)) {
      auto* section = new kit::PlanUsageSection(provider, TalvoPalette::violet(), clock_, plan_);
      section->setObjectName(QStringLiteral("PlanUsage-") + QString::fromStdString(provider.name));
      planLayout_->addWidget(section);
    }
  } else if (windows_) {
    planLayout_->addWidget(textSection(QString::fromUtf8(emptyText)));
  } else if (error_) {
    planLayout_->addWidget(textSection(QString::fromStdString(*error_)));
  } else {
    auto* section = new kit::FormSection;
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 4, 0, 4);
    rowLayout->addStretch(1);
    auto* spinner = new kit::ActivityIndicator(20, row);
    spinner->setObjectName(QStringLiteral("UsageLoading"));
    rowLayout->addWidget(spinner);
    rowLayout->addStretch(1);
    section->addRow(row);
    planLayout_->addWidget(section);
  }
}

}  // namespace talvo::mac
