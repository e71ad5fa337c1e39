/*
 * Draws one context's activity from a model it refers to but doesn't own, so the model has to
 * outlive the widget. The constructor lays out a header, a scrolling body and a footer once; after
 * that the model's changed signal drives refresh. That writes the header texts directly and
 * gathers the rest into a snapshot, which replaces the body when it differs from the one shown.
 * Approve and Deny run the other way: they start a detached coroutine on the model, and the
 * outcome comes back through the model's fields at a later refresh.
 */
#include "TalvoMac/Window/ActivityContent.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Cards/ActivityIndicator.h"
#include "TalvoKit/Support/Async.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/SymbolView.h"
#include "TalvoMac/Style/TalvoLabel.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Style/TalvoStyle.h"

namespace talvo::mac {

namespace {

using runtime::HeadlessActivity;

QString text(const std::string& value) { return QString::fromStdString(value); }

/// A one-pixel separator in the hairline colour.
class Divider : public QWidget {
 public:
  Divider() { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), TalvoPalette::hairline()); }
};

/// The approval card's background: the surface in a rounded rectangle with a hairline inside its edge.
class Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The one-pixel pen is centred on the path, so the half-pixel inset keeps the line inside the
    // widget: at a width of 100 the path runs from 0.5 to 99.5 and the stroke covers 0 to 100.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, 14, 14);
    painter.fillPath(path, TalvoPalette::surface());
    painter.setPen(QPen(TalvoPalette::hairline(), 1));
    painter.drawPath(path);
  }
};

TalvoLabel* sectionTitle(const QString& title) {
  return new TalvoLabel(title, TextStyle::headline, QFont::DemiBold, TalvoPalette::Role::text2);
}

TalvoLabel* wrapped(const QString& value, TextStyle style, std::optional<TalvoPalette::Role> role = std::nullopt) {
  auto* label = new TalvoLabel(value, style, QFont::Normal, role);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);  // as tall as its wrapped lines at the width it gets
  label->setSizePolicy(policy);
  return label;
}

// With the keyboard flag Qt gives a label click focus: after a click the selection can be extended
// by keyboard, while Tab still passes the label by.
void selectable(QLabel* label) {
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

QPushButton* plainButton(const QString& title, const QString& accessible) {
  auto* button = new QPushButton(title);
  setButtonAppearance(button, false);
  button->setAccessibleName(accessible);
  return button;
}

// The parameters are taken by value, so they live in the coroutine's frame across the wait. A
// model that is gone by the time this runs means no answer is sent.
QCoro::Task<void> answerWith(QPointer<ActivityModel> model, bool allow, ActivityModel::Respond respond) {
  if (model) co_await model->answer(allow, std::move(respond));
}

}  // namespace

ActivityContent::ActivityContent(QString name, ActivityModel& model, bool commandRunning,
                                 ActivityModel::Respond respond, Action restart, Action clear, Action showLog,
                                 Action close, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), model_(model), respond_(std::move(respond)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget;
  auto* headerLayout = new QHBoxLayout(header);
  headerLayout->setContentsMargins(20, 20, 20, 20);
  headerLayout->setSpacing(12);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  auto* title = new TalvoLabel(name_, TextStyle::title2, QFont::DemiBold);
  selectable(title);
  titles->addWidget(title);
  status_ = wrapped(QString(), TextStyle::callout, TalvoPalette::Role::text2);
  titles->addWidget(status_);
  stale_ = wrapped(QString(), TextStyle::caption, TalvoPalette::Role::text2);
  titles->addWidget(stale_);
  headerLayout->addLayout(titles, 1);
  close_ = new QToolButton;
  close_->setAutoRaise(true);
  close_->setIconSize(QSize(14, 14));
  close_->setToolTip(QStringLiteral("Close activity"));
  close_->setAccessibleName(QStringLiteral("Close activity for ") + name_);
  // The icon is made with the palette's colour of the moment, so it has to be made again when the
  // appearance changes.
  const auto paintClose = [this] { close_->setIcon(Icons::current().icon(QStringLiteral("xmark"), TalvoPalette::text2())); };
  paintClose();
  Appearance::whenChanged(close_, paintClose);
  connect(close_, &QToolButton::clicked, this, [close] {
    if (close) close();
  });
  headerLayout->addWidget(close_, 0, Qt::AlignTop);
  layout->addWidget(header);
  layout->addWidget(new Divider);

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // The body takes the viewport's width, which gives the wrapping labels a width to wrap at; the
  // horizontal bar can then stay off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUpControlsScroll(scroll, QStringLiteral("Activity"));
  // Neither the viewport nor the body fills its background, so the canvas drawn by paintEvent
  // shows through.
  scroll->viewport()->setAutoFillBackground(false);
  body_ = new QWidget;
  body_->setAutoFillBackground(false);
  bodyLayout_ = new QVBoxLayout(body_);
  bodyLayout_->setContentsMargins(20, 20, 20, 20);
  bodyLayout_->setSpacing(22);
  scroll->setWidget(body_);
  // The stretch gives spare height to the scrolled part; the header and footer keep their own.
  layout->addWidget(scroll, 1);
  layout->addWidget(new Divider);

  footer_ = new QWidget;
  auto* footerLayout = new QHBoxLayout(footer_);
  footerLayout->setContentsMargins(16, 16, 16, 16);
  footerLayout->setSpacing(12);
  restart_ = plainButton(QStringLiteral("Restart"), QStringLiteral("Restart ") + name_);
  clear_ = plainButton(QStringLiteral("Clear\u2026"), QStringLiteral("Clear ") + name_);
  showLog_ = plainButton(QStringLiteral("Show Log"), QStringLiteral("Show log for ") + name_);
  footerLayout->addWidget(restart_);
  footerLayout->addWidget(clear_);
  footerLayout->addStretch(1);
  footerLayout->addWidget(showLog_);
  layout->addWidget(footer_);
  for (const auto& [button, action] : {std::pair{restart_, restart}, {clear_, clear}, {showLog_, showLog}}) {
    // The connection keeps its own copy of the action, since the list being looped over is gone
    // after the loop. An action left empty makes the click do nothing.
    connect(button, &QPushButton::clicked, this, [action = action] {
      if (action) action();
    });
  }

  Appearance::whenChanged(this, [this] { update(); });
  connect(&model_, &ActivityModel::changed, this, &ActivityContent::refresh);
  setCommandRunning(commandRunning);
  // No signal has arrived yet, so the first content is fetched by hand.
  refresh();
}

// Disabling the footer greys its three buttons together; the close button and the approval's
// buttons lie outside it and keep working.
void ActivityContent::setCommandRunning(bool running) { footer_->setEnabled(!running); }

QString ActivityContent::symbol(HeadlessActivity::Kind kind) {
  switch (kind) {
    case HeadlessActivity::Kind::heard:
      return QStringLiteral("ear");
    case HeadlessActivity::Kind::step:
      return QStringLiteral("checkmark.circle");
    case HeadlessActivity::Kind::said:
      return QStringLiteral("bubble.left");
    case HeadlessActivity::Kind::asked:
      return QStringLiteral("hand.raised");
    case HeadlessActivity::Kind::note:
      return QStringLiteral("info.circle");
  }
  // Reached for a value outside the named kinds, which then looks like a note. Leaving out a
  // default case lets the compiler warn when a new kind isn't handled.
  return QStringLiteral("info.circle");
}

QString ActivityContent::stepDescription(const HeadlessActivity::Step& step) {
  const std::string when = kit::LocalizedDates::abbreviatedDateShortTime(step.at, QTimeZone::systemTimeZone(),
                                                                         kit::LocalizedDates::userLocale());
  return QStringList{text(runtime::toString(step.kind)), text(step.text), text(when)}.join(QStringLiteral(", "));
}

void ActivityContent::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), TalvoPalette::canvas()); }

// The header labels are set on every call, outside the comparison below. A change of status alone
// therefore leaves the body's widgets in place, along with their text selection, keyboard focus
// and scroll position.
void ActivityContent::refresh() {
  status_->setText(text(model_.statusText()));
  const auto stale = model_.staleText();
  stale_->setText(stale ? text(*stale) : QString());
  stale_->setVisible(stale.has_value());

  Body body;
  body.current = model_.current();
  body.pending = model_.pending();
  body.answering = model_.answering();
  body.answerError = model_.answerError();
  body.steps = model_.steps();
  // The feed keeps its own order; the newest step goes on top.
  std::reverse(body.steps.begin(), body.steps.end());
  // Before the first refresh shown_ is empty, and an empty optional equals no Body, so the first
  // pass builds the section even when there are no steps.
  if (shown_ == body) return;
  rebuild(body);
  // Moved only after rebuild has read it.
  shown_ = std::move(body);
}

void ActivityContent::rebuild(const Body& body) {
  // takeAt passes ownership of the layout item, and deleting the item leaves its widget alive, so
  // the two are disposed of separately. The widget is hidden at once because deleteLater waits for
  // the event loop; the delay matters because a rebuild may be set off from a click on a button
  // inside the widget being removed. The trailing stretch has no widget.
  while (QLayoutItem* item = bodyLayout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  // Cleared so that the accessors don't return widgets awaiting deletion; the sections built below
  // set them again when there is something to show.
  now_ = card_ = nullptr;
  approve_ = deny_ = nullptr;
  stepRows_.clear();

  if (body.current) {
    now_ = nowSection(*body.current);
    bodyLayout_->addWidget(now_);
  }
  if (body.pending) {
    card_ = permissionCard(*body.pending, body);
    bodyLayout_->addWidget(card_);
  }
  bodyLayout_->addWidget(stepsSection(body.steps));
  // Takes up the spare height, so that short content stays at the top.
  bodyLayout_->addStretch(1);
}

QWidget* ActivityContent::nowSection(const HeadlessActivity::Current& current) {
  auto* section = new QWidget;
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(sectionTitle(QStringLiteral("Now")));
  auto* line = new QHBoxLayout;
  line->setSpacing(10);
  auto* spinner = new kit::ActivityIndicator(16);
  spinner->setAccessibleName(QStringLiteral("Working"));
  line->addWidget(spinner, 0, Qt::AlignTop);
  auto* step = wrapped(text(current.text), TextStyle::callout);
  selectable(step);
  line->addWidget(step, 1);
  layout->addLayout(line);
  return section;
}

// Besides returning the card it sets approve_ and deny_, which stay valid until the next rebuild.
QWidget* ActivityContent::permissionCard(const HeadlessActivity::Pending& pending, const Body& body) {
  auto* card = new Card;
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(12);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(6);
  heading->addWidget(new SymbolView(QStringLiteral("hand.raised"), 14, [] { return TalvoPalette::text(); }), 0,
                     Qt::AlignTop);
  heading->addWidget(wrapped(QStringLiteral("Your approval \u00B7 ") + text(pending.tool), TextStyle::headline), 1);
  layout->addLayout(heading);

  auto* request = wrapped(text(pending.text), TextStyle::callout);
  selectable(request);
  layout->addWidget(request);

  auto* buttons = new QWidget;
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  // Spoken names carry the request itself: a tool "shell" with the text "list files" gives
  // "Approve shell: list files".
  const QString about = text(pending.tool) + QStringLiteral(": ") + text(pending.text);
  approve_ = plainButton(QStringLiteral("Approve"), QStringLiteral("Approve ") + about);
  deny_ = plainButton(QStringLiteral("Deny"), QStringLiteral("Deny ") + about);
  connect(approve_, &QPushButton::clicked, this, [this] { answer(true); });
  connect(deny_, &QPushButton::clicked, this, [this] { answer(false); });
  row->addWidget(approve_);
  row->addWidget(deny_);
  if (body.answering) {
    auto* sending = new kit::ActivityIndicator(16);
    sending->setAccessibleName(QStringLiteral("Sending your answer"));
    row->addWidget(sending, 0, Qt::AlignVCenter);
  }
  row->addStretch(1);
  // While an answer is on its way neither button can be clicked again. Once answering is off, the
  // rebuilt card has them enabled, with the error beneath if there is one.
  buttons->setEnabled(!body.answering);
  layout->addWidget(buttons);

  if (body.answerError) layout->addWidget(wrapped(text(*body.answerError), TextStyle::caption, TalvoPalette::Role::text2));
  return card;
}

// Keeps the order it is given, so the caller must pass the newest first. Rows are appended to
// stepRows_, which rebuild has to empty beforehand.
QWidget* ActivityContent::stepsSection(const std::vector<HeadlessActivity::Step>& steps) {
  auto* section = new QWidget;
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(sectionTitle(QStringLiteral("Steps")));
  layout->addSpacing(8);
  if (steps.empty()) {
    auto* empty = wrapped(QStringLiteral("Nothing yet. It'll show up here when this context gets a turn."),
                          TextStyle::callout, TalvoPalette::Role::text2);
    empty->setContentsMargins(0, 14, 0, 14);
    layout->addWidget(empty);
    return section;
  }
  for (const auto& step : steps) {
    QWidget* row = stepRow(step);
    stepRows_.push_back(row);
    layout->addWidget(row);
  }
  return section;
}

QWidget* ActivityContent::stepRow(const HeadlessActivity::Step& step) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 12, 0, 12);
  layout->setSpacing(10);
  // The fixed 18-pixel frame keeps the texts in one column, whatever the symbol's shape.
  auto* frame = new QWidget;
  frame->setFixedSize(18, 18);
  auto* frameLayout = new QHBoxLayout(frame);
  frameLayout->setContentsMargins(0, 0, 0, 0);
  frameLayout->addWidget(new SymbolView(symbol(step.kind), 13, [] { return TalvoPalette::text2(); }), 0,
                         Qt::AlignCenter);
  layout->addWidget(frame, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(5);
  auto* what = wrapped(text(step.text), TextStyle::callout);
  selectable(what);
  texts->addWidget(what);
  // The row shows just the time, in the user's locale and the system's time zone; the date is
  // given in the accessible name.
  const std::string time =
      kit::LocalizedDates::skeleton(step.at, "jm", QTimeZone::systemTimeZone(), kit::LocalizedDates::userLocale());
  texts->addWidget(new TalvoLabel(text(time), TextStyle::caption, QFont::Normal, TalvoPalette::Role::text2));
  layout->addLayout(texts, 1);
  row->setAccessibleName(stepDescription(step));
  return row;
}

void ActivityContent::answer(bool allow) {
  QPointer<ActivityModel> model(&model_);
  // The lambda is a plain function that copies its captures into answerWith's parameters; as a
  // coroutine itself it would depend on captures that die with the lambda. respond_ is copied, not
  // moved, so a later answer can use it again.
  kit::detach(this, [model, allow, respond = respond_] { return answerWith(model, allow, respond); });
}

}  // namespace talvo::mac
