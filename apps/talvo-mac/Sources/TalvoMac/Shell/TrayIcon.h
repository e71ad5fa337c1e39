#pragma once
// The app's tray icon: a pawprint, or the microphone in the recording red
// with "Talvo microphone on" while the session's voice controller records.
// Activating it opens the menu panel just under the icon; where the tray
// does not say where the icon is, a plain menu opens instead. Without a tray
// at all nothing shows and starting the app again is the way back.
#include <functional>
#include <optional>

#include <QColor>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include "TalvoMac/Voice/MacAudioController.h"

class QMenu;
class QScrollArea;
class QSystemTrayIcon;

namespace talvo::mac {

class AppModel;
class Session;

/// How the tray shows the microphone.
struct RecordingMenuLabel {
  QString symbol;
  QColor color;
  QString toolTip;
  /// The ring around the symbol: the opposite lightness of the primary colour.
  QColor halo;

  /// `capture`: the session's capture state; none without a session.
  /// `primary`: the colour of the tray's own text.
  static RecordingMenuLabel look(std::optional<MacAudioController::CaptureState> capture, const QColor& primary);

  /// The symbol in its colour inside a ring of the halo, at the tray's usual
  /// sizes: the app cannot learn the tray's colour, and one of the two stands
  /// out on a light tray as on a dark one.
  QIcon picture() const;

  bool operator==(const RecordingMenuLabel&) const = default;
};

/// The frameless panel that holds the menu view under the tray icon, no
/// taller than the room beside the icon (the content scrolls past it). It
/// closes on Escape and when another window becomes active.
class TrayPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TrayPanel(QWidget* content, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  /// Shows the panel centred under `icon`, or above it when the screen ends
  /// below; always inside `screen`.
  void popUp(const QRect& icon, const QRect& screen);
  /// Where the panel's top-left corner goes.
  static QPoint placement(const QRect& icon, QSize panel, const QRect& screen);
  /// The tallest the panel gets: the room on the roomier side of the icon.
  static int heightLimit(const QRect& icon, const QRect& screen);
  /// Scrolls the content once it is taller than the limit.
  QScrollArea* scrollArea() const { return scroll_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QWidget* content_;
  QScrollArea* scroll_;
  QRect icon_;
  QRect screen_;
};

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> open;
    std::function<void()> setUp;
    std::function<void()> quit;
  };
  /// Builds the content of the panel each time it opens.
  using MakePanelContent = std::function<QWidget*()>;

  TrayIcon(AppModel& app, Actions actions, MakePanelContent makeContent, QObject* parent = nullptr);
  ~TrayIcon() override;

  QSystemTrayIcon& icon() const { return *icon_; }
  const RecordingMenuLabel& label() const { return label_; }
  /// "Open Talvo", "Set Up Talvo…", "Quit".
  QMenu& menu() const { return *menu_; }
  TrayPanel* panel() const { return panel_; }

  /// Shows the icon when the desktop has a tray; its picture is drawn from then on.
  void show();
  /// What a click on the icon does: the panel under `iconGeometry`, or the
  /// plain menu when the geometry is empty.
  void activate(const QRect& iconGeometry);

 private:
  void follow();
  void refresh();

  AppModel& app_;
  Actions actions_;
  MakePanelContent makeContent_;
  QSystemTrayIcon* icon_;
  QMenu* menu_;
  QPointer<TrayPanel> panel_;
  QPointer<Session> session_;
  QMetaObject::Connection audioConnection_;
  RecordingMenuLabel label_;
  // The picture is drawn from the first show on.
  bool shown_ = false;
};

}  // namespace talvo::mac
