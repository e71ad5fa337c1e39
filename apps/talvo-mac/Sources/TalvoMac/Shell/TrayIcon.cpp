#include "TalvoMac/Shell/TrayIcon.h"

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QBoxLayout>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>

#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/Platform/Appearance.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Style/TalvoPalette.h"

namespace talvo::mac {

namespace {

constexpr int panelGap = 4;

/// As large as the panel's content, but no taller than its cap: past it the
/// content scrolls, its scroll bar beside it.
class TrayPanelScroll : public QScrollArea {
 public:
  int cap = QWIDGETSIZE_MAX;

  QSize sizeHint() const override {
    const QSize content = widget() ? widget()->sizeHint().expandedTo(widget()->minimumSizeHint()) : QSize();
    const bool scrolls = content.height() > cap;
    return {content.width() + (scrolls ? verticalScrollBar()->sizeHint().width() : 0), std::min(content.height(), cap)};
  }
  QSize minimumSizeHint() const override { return sizeHint(); }
};

}  // namespace

RecordingMenuLabel RecordingMenuLabel::look(std::optional<MacAudioController::CaptureState> capture,
                                            const QColor& primary) {
  const QColor halo = primary.lightnessF() > 0.5 ? QColor(0, 0, 0) : QColor(255, 255, 255);
  if (capture == MacAudioController::CaptureState::recording) {
    return {QStringLiteral("mic.fill"), TalvoPalette::recRed(), QStringLiteral("Talvo microphone on"), halo};
  }
  return {QStringLiteral("pawprint"), primary, QStringLiteral("Talvo"), halo};
}

QIcon RecordingMenuLabel::picture() const {
  QIcon made;
  for (const int side : {16, 22, 24, 32, 48, 64}) {
    const int ring = std::max(1, side / 16);
    const QSize inner(side - 2 * ring, side - 2 * ring);
    const QPixmap outline = Icons::pixmap(symbol, halo, inner, 1, QIcon::Normal);
    const QPixmap body = Icons::pixmap(symbol, color, inner, 1, QIcon::Normal);
    QPixmap canvas(side, side);
    canvas.fill(Qt::transparent);
    QPainter paint(&canvas);
    for (int dy = -ring; dy <= ring; ++dy) {
      for (int dx = -ring; dx <= ring; ++dx) {
        if (dx * dx + dy * dy <= ring * ring + ring) paint.drawPixmap(ring + dx, ring + dy, outline);
      }
    }
    paint.drawPixmap(ring, ring, body);
    paint.end();
    made.addPixmap(canvas);
  }
  return made;
}

// MARK: TrayPanel

// A tool window, not a popup: assistive tools leave popups out of the
// application's windows. It closes itself the way a popup would.
TrayPanel::TrayPanel(QWidget* content, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("TrayPanel"));
  setAccessibleName(QStringLiteral("Talvo"));
  setAttribute(Qt::WA_DeleteOnClose);
  content_ = content;
  auto* scroll = new TrayPanelScroll;
  scroll_ = scroll;
  scroll->setFrameShape(QFrame::NoFrame);
  // Only what it holds takes the keyboard: the area itself is no Tab stop, a silent one for a screen reader.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setAccessibleName(QStringLiteral("Talvo menu"));
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(content_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  layout->addWidget(scroll);
  // The content grows and shrinks while the panel shows (a sign-in's rows):
  // the panel follows it, within the screen.
  content_->installEventFilter(this);
  // Whatever the keyboard reaches is scrolled into view.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now != nullptr && content_->isAncestorOf(now)) scroll_->ensureWidgetVisible(now, 0, 8);
  });
}

int TrayPanel::heightLimit(const QRect& icon, const QRect& screen) {
  const int below = screen.bottom() + 1 - (icon.bottom() + 1 + panelGap);
  const int above = icon.top() - panelGap - screen.top();
  const int room = std::max(below, above);
  // An icon off the screen (or a tray as tall as it): the screen's height.
  return room < screen.height() / 2 ? screen.height() : room;
}

QPoint TrayPanel::placement(const QRect& icon, QSize panel, const QRect& screen) {
  int x = icon.center().x() - panel.width() / 2;
  int y = icon.bottom() + 1 + panelGap;
  // A tray along the bottom edge: open upwards.
  if (y + panel.height() > screen.bottom() + 1) y = icon.top() - panelGap - panel.height();
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height()));
  return {x, y};
}

void TrayPanel::popUp(const QRect& icon, const QRect& screen) {
  icon_ = icon;
  screen_ = screen;
  static_cast<TrayPanelScroll*>(scroll_)->cap = heightLimit(icon, screen);
  scroll_->updateGeometry();
  adjustSize();
  move(placement(icon, sizeHint().expandedTo(size()), screen));
  show();
  raise();
  activateWindow();
  // Keyboard users start inside the panel.
  if (!focusWidget() || focusWidget() == this) focusNextChild();
}

bool TrayPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) {
    scroll_->updateGeometry();
  }
  return QWidget::eventFilter(watched, event);
}

void TrayPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Grown or shrunk while it shows: still beside the icon, still on the screen.
  if (!screen_.isEmpty()) move(placement(icon_, size(), screen_));
}

void TrayPanel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TrayPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Another window taking the focus puts the panel away.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) close();
}

// MARK: TrayIcon

TrayIcon::TrayIcon(AppModel& app, Actions actions, MakePanelContent makeContent, QObject* parent)
    : QObject(parent), app_(app), actions_(std::move(actions)), makeContent_(std::move(makeContent)) {
  icon_ = new QSystemTrayIcon(this);
  menu_ = new QMenu;
  menu_->setObjectName(QStringLiteral("TrayMenu"));
  menu_->addAction(QStringLiteral("Open Talvo"), this, [this] {
    if (actions_.open) actions_.open();
  });
  menu_->addAction(QStringLiteral("Set Up Talvo…"), this, [this] {
    if (actions_.setUp) actions_.setUp();
  });
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit"), this, [this] {
    if (actions_.quit) actions_.quit();
  });
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) activate(icon_->geometry());
  });
  connect(&app, &AppModel::changed, this, &TrayIcon::follow);
  // A live switch between light and dark repaints the icon.
  Appearance::whenChanged(this, [this] { refresh(); });
  follow();
}

TrayIcon::~TrayIcon() {
  if (panel_) delete panel_.data();
  delete menu_;
}

void TrayIcon::show() {
  if (!shown_) {
    // Drawing the picture (the symbol at six sizes, each ringed) costs more than the window's
    // first frame, which comes before the icon is shown.
    shown_ = true;
    icon_->setIcon(label_.picture());
  }
  if (QSystemTrayIcon::isSystemTrayAvailable()) icon_->show();
}

void TrayIcon::activate(const QRect& iconGeometry) {
  if (panel_) {
    panel_->close();
    return;
  }
  if (iconGeometry.isEmpty() || !makeContent_) {
    menu_->popup(QCursor::pos());
    return;
  }
  QScreen* screen = QGuiApplication::screenAt(iconGeometry.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  panel_ = new TrayPanel(makeContent_());
  panel_->popUp(iconGeometry, screen ? screen->availableGeometry() : QRect(QPoint(), panel_->sizeHint()));
}

void TrayIcon::follow() {
  Session* session = app_.session();
  if (session != session_.data() || !audioConnection_) {
    disconnect(audioConnection_);
    session_ = session;
    if (session) audioConnection_ = connect(&session->audio(), &MacAudioController::changed, this, &TrayIcon::refresh);
  }
  refresh();
}

void TrayIcon::refresh() {
  std::optional<MacAudioController::CaptureState> capture;
  if (session_) capture = session_->audio().capture();
  RecordingMenuLabel next = RecordingMenuLabel::look(capture, TalvoPalette::text());
  if (next == label_) return;
  label_ = std::move(next);
  if (shown_) icon_->setIcon(label_.picture());
  icon_->setToolTip(label_.toolTip);
}

}  // namespace talvo::mac
