/*
 * Builds one sidebar row and keeps it in step with its inputs. The constructor makes the widgets
 * with placeholder values, stores the inputs and calls refresh; set stores newer inputs and ends
 * in refresh too, unless they equal the old ones. refresh asks ContextHealth for the health and
 * the texts and passes them to the child widgets, so a new input has to be stored, compared in set
 * and shown in refresh.
 */
#include "TalvoMac/Window/ContextRow.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Window/ContextHealth.h"
#include "TalvoMac/Window/ElidingLabel.h"
#include "TalvoMac/Window/HealthDot.h"

namespace talvo::mac {

AccentDot::AccentDot(std::string name, QWidget* parent) : QWidget(parent), name_(std::move(name)) {
  setFixedSize(sizeHint());
  // The colour is looked up at each paint, so a repaint is enough to follow a new appearance.
  Appearance::whenChanged(this, [this] { update(); });
}

void AccentDot::setName(std::string name) {
  name_ = std::move(name);
  update();
}

void AccentDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(TalvoPalette::accent(name_));
  // Centres an 8 point circle: in the fixed width of 12 it runs from 2 to 10.
  painter.drawEllipse(QRectF((width() - 8) / 2.0, (height() - 8) / 2.0, 8, 8));
}

ContextRow::ContextRow(kit::SlowAgentContext context, std::optional<platform::TimePoint> lastActivity,
                       bool isSwitching, std::optional<runtime::HeadlessProgress> progress, QWidget* parent)
    : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 7, 0, 7);
  layout->setSpacing(10);

  accent_ = new AccentDot(context.name);
  layout->addWidget(accent_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  name_ = new ElidingLabel(QString(), Qt::ElideMiddle, TextStyle::body, QFont::Medium, TalvoPalette::Role::text);
  texts->addWidget(name_);
  statusLine_ = new QWidget;
  auto* status = new QHBoxLayout(statusLine_);
  status->setContentsMargins(0, 0, 0, 0);
  status->setSpacing(5);
  dot_ = new HealthDot(ContextHealth::Health::live, QString(), false);
  // Leading even when the subtitle beside it is hidden.
  status->addWidget(dot_, 0, Qt::AlignLeading | Qt::AlignVCenter);
  subtitle_ = new ElidingLabel(QString(), Qt::ElideRight, TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2);
  status->addWidget(subtitle_, 1, Qt::AlignVCenter);
  texts->addWidget(statusLine_);
  layout->addLayout(texts, 1);

  spinner_ = new kit::ActivityIndicator(16);
  layout->addWidget(spinner_, 0, Qt::AlignVCenter);

  // Moved only here because the accent dot above still reads context.name. refresh uses every
  // child widget and all four inputs, so it has to come last.
  context_ = std::move(context);
  lastActivity_ = lastActivity;
  isSwitching_ = isSwitching;
  progress_ = std::move(progress);
  refresh();
}

void ContextRow::set(kit::SlowAgentContext context, std::optional<platform::TimePoint> lastActivity, bool isSwitching,
                     std::optional<runtime::HeadlessProgress> progress) {
  // The sidebar hands every row its state on each change of the conversation
  // (a page of older events, each arrival): most rows show the same again.
  if (context == context_ && lastActivity == lastActivity_ && isSwitching == isSwitching_ && progress == progress_) {
    return;
  }
  context_ = std::move(context);
  lastActivity_ = lastActivity;
  isSwitching_ = isSwitching;
  progress_ = std::move(progress);
  refresh();
}

QString ContextRow::statusDetail() const {
  return QString::fromStdString(ContextHealth::statusDetail(context_, progress_, lastActivity_));
}

QString ContextRow::subtitle() const { return QString::fromStdString(ContextHealth::subtitle(context_, progress_)); }

// Reads only the stored members, so they must be up to date before the call. The detail is built
// once and used for the dot, the tooltip and the spoken name.
void ContextRow::refresh() {
  const QString name = QString::fromStdString(context_.name);
  const QString detail = statusDetail();
  const QString sub = subtitle();
  accent_->setName(context_.name);
  name_->setFullText(name);
  dot_->set(ContextHealth::displayHealth(context_, progress_), detail,
            ContextHealth::isIdle(context_, progress_));
  subtitle_->setFullText(sub);
  // Only the label is hidden when there is nothing to say; the status line stays, because it also
  // holds the health dot.
  subtitle_->setVisible(!sub.isEmpty());
  // The dot has its own tooltip from set; this one covers the rest of the line.
  statusLine_->setToolTip(detail);
  spinner_->setVisible(isSwitching_);

  QStringList spoken{name, detail};
  // The detail leaves out the voice, so it is added here: a name, "Offline" and a voice are read
  // as one list with commas.
  if (context_.voice) spoken << QString::fromStdString(*context_.voice);
  kit::setAccessibleNameIfChanged(this, spoken.join(QStringLiteral(", ")));
}

}  // namespace talvo::mac
