/*
 * Checks the app's outer shell at three levels. Plain functions for the tray label, the panel's
 * place and the window's first geometry are tested with tables of cases. An AppShell inside the
 * test process then shows how tray, menus, window and session act on each other, with quitting
 * replaced by a counter. Last, the real program runs as a child process, offscreen, for second
 * starts, snapshot mode and a keyring that does not answer. Work in the model is asynchronous, so
 * most checks wait for a state first, and shells must be destroyed before the fixtures and gates
 * they point to.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QJsonValue>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include "AccessibleTestSupport.h"
#include "ContrastMeasure.h"
#include "KitTestSupport.h"
#include "PrivateBus.h"
#include "QtPrinting.h"
#include "Shell/ShellTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoMac/App/LaunchGate.h"
#include "TalvoMac/Platform/ComputerName.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Setup/DesktopLinkView.h"
#include "TalvoMac/Setup/SetupView.h"
#include "TalvoMac/Shell/AppShell.h"
#include "TalvoMac/Shell/AppSnapshot.h"
#include "TalvoMac/Shell/MainWindow.h"
#include "TalvoMac/Shell/TrayIcon.h"
#include "TalvoMac/Voice/VoiceControlsView.h"
#include "TalvoMac/Style/TalvoPalette.h"
#include "TalvoMac/Window/ContentView.h"
#include "TalvoMac/Window/HostMenuView.h"
#include "TalvoMac/Window/MainSplitView.h"
#include "ViewSnapshot.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
using ::testing::IsEmpty;
using Capture = MacAudioController::CaptureState;

// A missing capture state stands for having no session and looks the same as idle. Requesting and
// uploading show no microphone either: the red symbol is kept for the time when sound is really
// recorded.
TEST(RecordingMenuLabelTest, MicrophoneOnlyWhileRecording) {
  struct Case {
    std::optional<Capture> capture;
    const char* symbol;
    bool red;
    const char* toolTip;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "pawprint", false, "Talvo"},
      {Capture::idle, "pawprint", false, "Talvo"},
      {Capture::requesting, "pawprint", false, "Talvo"},
      {Capture::recording, "mic.fill", true, "Talvo microphone on"},
      {Capture::uploading, "pawprint", false, "Talvo"},
      {Capture::failed, "pawprint", false, "Talvo"},
  };
  // The colour passed in must come back unchanged in all states but recording, which uses its own
  // red.
  const QColor primary(Qt::black);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol + std::string(" ") + c.toolTip);
    const RecordingMenuLabel label = RecordingMenuLabel::look(c.capture, primary);
    EXPECT_EQ(label.symbol, QString::fromUtf8(c.symbol));
    EXPECT_EQ(label.color, c.red ? TalvoPalette::recRed() : primary);
    EXPECT_EQ(label.toolTip, QString::fromUtf8(c.toolTip));
  }
}

/// The share of the picture's solid pixels that stand out (3:1) on a tray of `tray`'s colour.
double trayStandingOut(const QIcon& picture, const QColor& tray) {
  constexpr int side = 22;
  const QImage icon = picture.pixmap(side, side).toImage().convertToFormat(QImage::Format_ARGB32);
  QImage shown(icon.size(), QImage::Format_ARGB32);
  // The icon is painted over the tray's colour, so the contrast is measured on what a person would
  // see there, with any see-through part blended in.
  shown.fill(tray);
  QPainter paint(&shown);
  paint.drawImage(0, 0, icon);
  paint.end();
  int solid = 0;
  int standing = 0;
  for (int y = 0; y < icon.height(); ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      // Pixels at the soft edges mix with the tray's colour and would lower the share, so only
      // nearly opaque ones are counted.
      if (icon.pixelColor(x, y).alpha() < 230) continue;
      ++solid;
      if (testing::contrastRatio(shown.pixelColor(x, y), tray) >= 3) ++standing;
    }
  }
  // A picture without solid pixels gives 0, which fails the caller's minimum instead of dividing
  // by zero.
  return solid == 0 ? 0 : static_cast<double>(standing) / solid;
}

// Runs each of two symbols in both appearances on four trays from white to black, 16 pictures in
// all, because the tray's colour need not match the app's appearance.
TEST(RecordingMenuLabelTest, ThePictureReadsOnLightAndDarkTraysInEitherAppearance) {
  for (const bool dark : {false, true}) {
    testing::ScopedAppearance appearance(dark);
    for (const auto capture : {Capture::idle, Capture::recording}) {
      const RecordingMenuLabel label = RecordingMenuLabel::look(capture, TalvoPalette::text());
      for (const QColor tray : {QColor(255, 255, 255), QColor(0xec, 0xec, 0xec), QColor(0x2b, 0x2b, 0x2b),
                                QColor(0, 0, 0)}) {
        SCOPED_TRACE((dark ? "dark app, " : "light app, ") + label.symbol.toStdString() + " on " +
                     tray.name().toStdString());
        // A ring all around the symbol stands out where the symbol itself does not.
        EXPECT_GE(trayStandingOut(label.picture(), tray), 0.3);
      }
      // Symbol and ring must also contrast with each other, or the ring would swallow the symbol's
      // shape.
      EXPECT_GE(testing::contrastRatio(label.color, label.halo), 3) << label.symbol.toStdString();
    }
  }
}

TEST(TrayPanelTest, OpensUnderTheIconAndStaysOnTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize panel(340, 500);
  struct Case {
    const char* name;
    QRect icon;
    QPoint expected;
  };
  // The panel is centred under the icon, 4 pixels below it, then pushed back onto the screen. For
  // the icon at 1000 the centre is (1000 + 1023) / 2 = 1011, so x is 1011 - 170 = 841 and y is 24
  // + 4 = 28. In the right corner 1901 - 170 = 1731 would run over the edge, so x becomes 1920 -
  // 340 = 1580. At the bottom there is no room below, so the panel ends 4 pixels above the icon,
  // with its top at 546.
  const std::vector<Case> cases = {
      {"top bar, middle", QRect(1000, 0, 24, 24), QPoint(1011 - 170, 28)},
      {"top bar, right corner", QRect(1890, 0, 24, 24), QPoint(1920 - 340, 28)},
      {"top bar, left corner", QRect(2, 0, 24, 24), QPoint(0, 28)},
      {"bottom panel opens upwards", QRect(1000, 1050, 30, 30), QPoint(1014 - 170, 1050 - 4 - 500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrayPanel::placement(c.icon, panel, screen), c.expected);
  }
}

// Fixture for one AppShell in the test process, over the fakes of ShellTest. A test sets up those
// fakes first and then calls make().
class AppShellTest : public testing::ShellTest {
 protected:
  void TearDown() override {
    // The shell uses what the base class provides, so it has to go before the base tears that
    // down.
    shell.reset();
    ShellTest::TearDown();
  }

  AppShell& make() {
    AppShell::Options options;
    options.checkForUpdates = false;
    // Quitting is counted instead of carried out, as ending the application would end the whole
    // test program.
    options.quit = [this] { ++quits; };
    shell = std::make_unique<AppShell>(environment(), options);
    return *shell;
  }

  std::unique_ptr<AppShell> shell;
  int quits = 0;
};

TEST_F(AppShellTest, MainWindowClosesToTheTrayAndSetUpBringsItBack) {
  AppShell& app = make();
  MainWindow& window = app.window();
  EXPECT_EQ(window.objectName(), QStringLiteral("main"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Talvo"));
  // The whole window, with its frame, opens on the screen.
  const QRect available = window.screen()->availableGeometry();
  // The frame is not part of geometry(), so its allowance is added before asking whether the
  // window fits.
  EXPECT_TRUE(available.contains(window.geometry().marginsAdded(MainWindow::frameAllowance)))
      << ::testing::PrintToString(window.geometry());
  // Taking the larger of both sizes leaves the hint unchanged only if it is at least 760 wide and
  // 480 high.
  EXPECT_EQ(window.content().minimumSizeHint().expandedTo(QSize(760, 480)), window.content().minimumSizeHint());
  app.showMain();
  ASSERT_TRUE(window.isVisible());

  // Becomes null if the window is destroyed, which a plain reference could not tell. Closing must
  // hide the window and keep the object for the tray to bring back.
  const QPointer<MainWindow> alive(&window);
  EXPECT_TRUE(window.close());
  kit::testing::flushEvents();  // a deleteLater would have run
  EXPECT_TRUE(alive);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(quits, 0);

  // One action does both: it presents the guide and shows the window that was closed above.
  window.setUpAction()->trigger();
  EXPECT_EQ(window.setUpAction()->text(), QStringLiteral("Set Up Talvo…"));
  EXPECT_TRUE(app.model().setup().isPresented());
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.content().root().screen(), ContentRoot::Screen::setup);
  // The guide names itself where a person sees it; snapshots still find the window.
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Set Up Talvo"));
  // The window is still found while it bears the guide's title, so a snapshot does not depend on
  // which screen is up.
  EXPECT_EQ(AppSnapshot::pickWindow({&window}), &window);
  app.model().setup().close();
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Talvo"));

  // Closing the window left the counter at 0; the quit action is what ends the app.
  window.quitAction()->trigger();
  EXPECT_EQ(quits, 1);
}

struct FirstGeometryCase {
  const char* screen;
  QRect available;
};

// Each free area here can hold the minimum size with its frame, so the result must lie wholly
// inside it, between the minimum and the default size. Some areas do not start at the origin,
// which catches a placement that forgets the offset.
TEST(MainWindowGeometryTest, TheFirstPlaceFitsTheScreensFreeAreaWithTheFrame) {
  const QSize minimum(780, 520);
  const std::vector<FirstGeometryCase> cases = {
      {"1920x1080", QRect(0, 0, 1920, 1080)},
      {"1366x768 with a top panel", QRect(0, 28, 1366, 740)},
      {"1366x768 with a bottom panel", QRect(0, 0, 1366, 720)},
      {"1024x700", QRect(0, 0, 1024, 700)},
      {"1280x800 right of another screen with a left panel", QRect(1968, 0, 1232, 800)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.screen);
    const QRect placed = MainWindow::firstGeometry(item.available, minimum);
    EXPECT_TRUE(item.available.contains(placed.marginsAdded(MainWindow::frameAllowance)))
        << ::testing::PrintToString(placed);
    EXPECT_GE(placed.width(), minimum.width());
    EXPECT_GE(placed.height(), minimum.height());
    EXPECT_LE(placed.width(), MainWindow::defaultSize.width());
    EXPECT_LE(placed.height(), MainWindow::defaultSize.height());
  }
  EXPECT_EQ(MainWindow::firstGeometry(QRect(0, 0, 1920, 1080), minimum).size(), MainWindow::defaultSize);
  // The window is centred together with its frame, not by its content alone.
  EXPECT_EQ(MainWindow::firstGeometry(QRect(0, 0, 1920, 1080), minimum).marginsAdded(MainWindow::frameAllowance).center(),
            QRect(0, 0, 1920, 1080).center());
  // Smaller than the window can be: its title bar and left edge stay on the screen.
  const QRect tiny = MainWindow::firstGeometry(QRect(0, 24, 640, 400), minimum);
  // 640 by 400 cannot hold 780 by 520. The size stays at the minimum and the window starts at the
  // area's top left corner, moved in by the frame, so it runs over on the right and at the bottom.
  EXPECT_EQ(tiny.size(), minimum);
  EXPECT_EQ(tiny.topLeft(), QPoint(MainWindow::frameAllowance.left(), 24 + MainWindow::frameAllowance.top()));
}

// "Set Up Talvo…" without a pointer: the menu opens by F10 or its mnemonic, Return picks the first item.
TEST_F(AppShellTest, TheTalvoMenuOpensFromTheKeyboard) {
  AppShell& app = make();
  MainWindow& window = app.window();
  app.showMain();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QMenu* menu = window.menuBar()->actions().front()->menu();
  ASSERT_NE(menu, nullptr);
  // Opens and closes the menu once by F10 and once by Alt+T, so the second key also proves that
  // the first round left nothing open.
  for (const auto& [key, modifiers] : {std::pair{Qt::Key_F10, Qt::KeyboardModifiers()},
                                       std::pair{Qt::Key_T, Qt::KeyboardModifiers(Qt::AltModifier)}}) {
    QTest::keyClick(&window, key, modifiers);
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); })) << key;
    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !menu->isVisible(); }));
    // The first Escape closes the menu; this one takes the keyboard off the menu bar as well, so
    // that the next key starts from the plain window.
    QTest::keyClick(&window, Qt::Key_Escape);
  }
  QTest::keyClick(&window, Qt::Key_F10);
  ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return app.model().setup().isPresented(); }));
}

// Shift+F10 asks for the focused widget's context menu anywhere in the app.
TEST_F(AppShellTest, ShiftF10AsksForAContextMenuAppWide) {
  // The shell is needed only for what it installs across the application; the widget below is not
  // part of its window.
  make();
  QWidget widget;
  widget.setFocusPolicy(Qt::StrongFocus);
  // With this policy Qt reports a context menu request as a signal, which can be counted without
  // opening a menu.
  widget.setContextMenuPolicy(Qt::CustomContextMenu);
  int requests = 0;
  QObject::connect(&widget, &QWidget::customContextMenuRequested, &widget, [&requests] { ++requests; });
  widget.show();
  widget.setFocus();
  QTest::keyClick(&widget, Qt::Key_F10, Qt::ShiftModifier);
  // Exactly one: a second request for the same key press would open the menu twice.
  EXPECT_EQ(requests, 1);
}

TEST_F(AppShellTest, TrayOpensThePanelUnderTheIconOrElseThePlainMenu) {
  AppShell& app = make();
  TrayIcon& tray = app.tray();
  // Separators are left out of this list, but they do count in the positions used with at()
  // further down.
  std::vector<QString> entries;
  for (QAction* action : tray.menu().actions()) {
    if (!action->isSeparator()) entries.push_back(action->text());
  }
  EXPECT_EQ(entries, (std::vector<QString>{QStringLiteral("Open Talvo"), QStringLiteral("Set Up Talvo…"),
                                           QStringLiteral("Quit")}));
  EXPECT_EQ(tray.icon().contextMenu(), &tray.menu());
  EXPECT_EQ(tray.label().symbol, QStringLiteral("pawprint"));
  EXPECT_EQ(tray.icon().toolTip(), QStringLiteral("Talvo"));

  // No geometry from the tray: the plain menu.
  tray.activate(QRect());
  EXPECT_TRUE(tray.menu().isVisible());
  // With an empty rectangle there is nothing to place a panel under, so none is made.
  EXPECT_EQ(tray.panel(), nullptr);
  tray.menu().hide();

  const QRect icon(600, 0, 24, 24);
  tray.activate(icon);
  ASSERT_NE(tray.panel(), nullptr);
  EXPECT_TRUE(tray.panel()->isVisible());
  EXPECT_NE(qobject_cast<HostMenuView*>(tray.panel()->content()), nullptr);
  // A QRect's bottom() is its last row, 23 for this icon, so the panel begins at 23 + 1 + 4 = 28,
  // as in the placement table.
  EXPECT_EQ(tray.panel()->geometry().top(), icon.bottom() + 1 + 4);
  EXPECT_NEAR(tray.panel()->geometry().center().x(), icon.center().x(), 1);
  // A second click closes it.
  tray.activate(icon);
  EXPECT_TRUE(waitUntil([&] {
    // An object given to deleteLater() may wait for an outer event loop, so the deletion is
    // delivered by hand on each turn until the panel is gone.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return tray.panel() == nullptr;
  }));

  // The menu's entries reach the window.
  tray.menu().actions().at(1)->trigger();
  EXPECT_TRUE(app.model().setup().isPresented());
  EXPECT_TRUE(app.window().isVisible());
  // Closed again so that the next check shows "Open Talvo" at work and not a window left open.
  app.window().close();
  tray.menu().actions().at(0)->trigger();
  EXPECT_TRUE(app.window().isVisible());
  tray.menu().actions().last()->trigger();
  EXPECT_EQ(quits, 1);
}

TEST_F(AppShellTest, TheTrayIconAndThePanelsIconsFollowALiveAppearanceSwitch) {
  // Starts in light, so that each step of the loop below is a real switch. The guard stands before
  // make(), so the shell is also destroyed after the checks are over.
  testing::ScopedAppearance appearance(false);
  AppShell& app = make();
  TrayIcon& tray = app.tray();
  // The panel's voice controls are looked up below, and they need a session to control.
  ASSERT_TRUE(waitUntil([&] { return app.model().session() != nullptr; }));
  // The picture is drawn when the icon is shown, after the window's first frame.
  EXPECT_TRUE(tray.icon().icon().isNull());
  tray.show();
  tray.activate(QRect(600, 0, 24, 24));
  ASSERT_NE(tray.panel(), nullptr);
  auto* controls = tray.panel()->findChild<VoiceControlsView*>();
  ASSERT_NE(controls, nullptr);
  // Fetched once before the loop: the same button must take the new colour, without the panel
  // being opened again.
  QPushButton* record = controls->recordButton();
  const auto iconColour = [](const QIcon& icon) {
    // The darkest or lightest solid pixel: the tint of a one-colour symbol.
    const QImage image = icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor found;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        // Keeps the first fully opaque pixel, and from then on replaces it by any that is nearly
        // black or nearly white, below 20 or above 235 of 255. Soft edge pixels never count, so
        // the result is the symbol's tint.
        if (pixel.alpha() == 255 && (!found.isValid() || pixel.lightness() < 20 || pixel.lightness() > 235)) found = pixel;
      }
    }
    return found;
  };
  // Goes to dark, back to light and to dark again, which also catches a picture kept from an
  // earlier appearance.
  for (const bool dark : {true, false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    appearance.appearance.set(dark);
    EXPECT_TRUE(waitUntil([&] { return tray.label().color == TalvoPalette::text(); }));
    const QImage shown = tray.icon().icon().pixmap(22, 22).toImage();
    const QImage expected = tray.label().picture().pixmap(22, 22).toImage();
    // The icon in the tray must be the label's picture pixel for pixel, redrawn and not merely due
    // to be.
    EXPECT_EQ(shown, expected);
    ASSERT_NE(record, nullptr);
    // Equal colours have a ratio of 1, so a value under 1.5 means that the button's tint is
    // practically the text colour.
    EXPECT_LT(testing::contrastRatio(iconColour(record->icon()), TalvoPalette::text()), 1.5);
  }
}

TEST_F(AppShellTest, TheTrayPanelIsReachableByAssistiveToolsAndClosesLikeAPopup) {
  AppShell& app = make();
  TrayIcon& tray = app.tray();
  const QRect icon(600, 0, 24, 24);
  const auto openPanel = [&]() -> TrayPanel* {
    tray.activate(icon);
    TrayPanel* panel = tray.panel();
    if (panel) {
      // Waits for activation, because the focus checks and the closing on deactivation mean
      // something only for an active panel.
      EXPECT_TRUE(waitUntil([&] { return panel->isActiveWindow(); }));
    }
    return panel;
  };
  // Tells whether the panel goes away in time, delivering its deferred deletion on each turn.
  const auto gone = [&] {
    return waitUntil([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return tray.panel() == nullptr;
    });
  };

  TrayPanel* panel = openPanel();
  ASSERT_NE(panel, nullptr);
  QAccessibleInterface* application = QAccessible::queryAccessibleInterface(qApp);
  ASSERT_NE(application, nullptr);
  bool listed = false;
  // Assistive tools find windows as children of the application, so the panel must be among them
  // and not just exist on the screen.
  for (int i = 0; i < application->childCount(); ++i) listed = listed || application->child(i)->object() == panel;
  EXPECT_TRUE(listed);
  EXPECT_NE(testing::accessibleNamed(application, QAccessible::Button, QStringLiteral("Open Talvo")), nullptr);
  // Keyboard focus starts inside the panel.
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(panel->isAncestorOf(focus));

  // Sent to the focused widget inside the panel, not to the panel: Escape has to close it from
  // wherever the focus is.
  QTest::keyClick(focus, Qt::Key_Escape);
  EXPECT_TRUE(gone());

  // Another window becoming active puts it away.
  ASSERT_NE(openPanel(), nullptr);
  app.showMain();
  app.window().activateWindow();
  EXPECT_TRUE(gone());
}

TEST_F(AppShellTest, TrayFollowsTheSessionsMicrophone) {
  AppShell& app = make();
  ASSERT_TRUE(waitUntil([&] { return app.model().session() != nullptr; }));
  MacAudioController& audio = app.model().session()->audio();
  // Recording starts asynchronously, so the label is checked only after the controller says that
  // it is recording.
  audio.toggleRecording("talvo");
  ASSERT_TRUE(waitUntil([&] { return audio.capture() == Capture::recording; }));
  EXPECT_EQ(app.tray().label().symbol, QStringLiteral("mic.fill"));
  EXPECT_EQ(app.tray().icon().toolTip(), QStringLiteral("Talvo microphone on"));

  // Unlinked: no session, the bare pawprint.
  kit::testing::runTask(app.model().update(Credentials{backend.url(), "", ""}));
  // Checked without waiting: by the time the update has finished, the tray must already have let
  // go of the old session's microphone.
  EXPECT_EQ(app.tray().label().symbol, QStringLiteral("pawprint"));
  EXPECT_EQ(app.tray().icon().toolTip(), QStringLiteral("Talvo"));
}

// The parameter tells whether the appearance is dark; the suite runs once for each.
class AppShellWindowSnapshotTest : public AppShellTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AppShellWindowSnapshotTest, LinkedSessionAtDefaultAndMinimumSize) {
  testing::ScopedAppearance appearance(GetParam());
  devices->refuseHotKey = GlobalHotKey::Unavailable::taken;
  AppShell& app = make();
  ASSERT_TRUE(waitUntil([&] { return app.model().session() != nullptr; }));
  // The picture includes what the health answer fills in, so all five entries must have arrived
  // before it is taken.
  ASSERT_TRUE(waitUntil([&] { return app.model().session()->health().size() == 5; }));
  // The user skipped the guide: the window shows the session.
  app.model().setup().skip();
  app.showMain();
  SessionContent* session = app.window().content().root().sessionContent();
  ASSERT_NE(session, nullptr);
  session->splitView()->showActivity("release-notes");
  // Lets requests under way finish, so that the picture does not change between runs.
  ASSERT_TRUE(testing::workSettled(network.get()));
  // The splitter's handles sit on the columns' edges by design.
  for (QWidget* handle : session->splitView()->findChildren<QWidget*>(QStringLiteral("qt_splithandle_"))) {
    // Marks the handles as allowed to overlap their neighbours, so the snapshot's layout check
    // does not report them.
    handle->setProperty("talvoMayOverlap", true);
  }
  const QString suffix = GetParam() ? QStringLiteral("dark") : QStringLiteral("light");
  const auto full = testing::ViewSnapshot::take(app.window(), QStringLiteral("MainWindow-linked-") + suffix,
                                                QSize(1040, 740));
  EXPECT_THAT(full.problems, IsEmpty());
  // The same window at the smallest size it claims to need must show its content without layout
  // problems too.
  const auto smallest = testing::ViewSnapshot::take(app.window(), QStringLiteral("MainWindow-minimum-") + suffix,
                                                    app.window().minimumSizeHint());
  EXPECT_THAT(smallest.problems, IsEmpty());
}

// Names the two runs "light" and "dark" instead of by number.
INSTANTIATE_TEST_SUITE_P(Appearances, AppShellWindowSnapshotTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

/// The real app, offscreen, in the test's private profile (and its session bus, if any).
std::unique_ptr<QProcess> startApp(const QStringList& environment, const QStringList& arguments = {}) {
  auto process = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // Quitting leaves waiting work (the pairing poll, the refresh loop) unfreed;
  // leaks are checked by the in-process tests, not at the app's exit.
  const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
  env.insert(QStringLiteral("ASAN_OPTIONS"), asan.isEmpty() ? QStringLiteral("detect_leaks=0")
                                                            : asan + QStringLiteral(":detect_leaks=0"));
  // Split at the first equals sign only, since a value may hold more of them: "A=unix:path=/x"
  // sets A to "unix:path=/x". These entries come last and so override what was set above.
  for (const QString& entry : environment) {
    const auto at = entry.indexOf(QLatin1Char('='));
    env.insert(entry.left(at), entry.mid(at + 1));
  }
  process->setProcessEnvironment(env);
  process->start(QStringLiteral(TALVO_MAC_BINARY), arguments);
  EXPECT_TRUE(process->waitForStarted());
  return process;
}

/// The screen the main window's content showed when any of it was first painted.
class FirstFrame final : public QObject {
 public:
  // Listens on the whole application, because the first paint may go to a child of the window and
  // not to the window itself.
  explicit FirstFrame(MainWindow& window) : window_(window) { QCoreApplication::instance()->installEventFilter(this); }
  ~FirstFrame() override { QCoreApplication::instance()->removeEventFilter(this); }
  std::optional<ContentRoot::Screen> screen;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The first paint in this window settles the answer, and later ones leave it alone. Paints in
    // other windows are ignored.
    if (!screen && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->window() == &window_) {
      // A filter runs before the event is delivered, so this is the screen about to be painted.
      screen = window_.content().root().screen();
    }
    // Nothing is swallowed; the window paints as usual.
    return false;
  }

 private:
  MainWindow& window_;
};

TEST_F(AppShellTest, TheWindowShowsTheCheckingScreenWhileTheLinkIsReadOffTheGuiThread) {
  // The look-up is replaced for the whole process, so it is put back at the end of the test.
  ComputerName::replaceLookUp([] { return QStringLiteral("Test Box"); });
  backend.answer("GET", "/api/v1/desktop/pair_codes/poll", testing::jsonAnswer(R"({"status":"pending"})"));
  backend.answer("POST", "/api/v1/desktop/pair_codes",
                 testing::jsonAnswer(R"({"code":"123456","qr_payload":"talvo://desktop/pair?code=123456",)"
                            R"("poll_secret":"secret-1","expires_at":"2099-01-01T00:00:00Z"})"));
  // The same steps run for both outcomes of the check, each with a new shell, gate and promise.
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked: the check, then the session" : "not linked: the check, then the setup guide");
    stored = linked ? Credentials{backend.url(), "user-1", "token-1"} : Credentials{backend.url(), "", ""};
    // The read waits as a keyring on its unlock prompt would, until the window has painted.
    std::atomic<int> reads = 0;
    std::promise<void> painted;
    // A shared future can be copied into the loader's lambda and waited on more than once.
    std::shared_future<void> paintedSeen = painted.get_future().share();
    bool released = false;
    const auto release = [&] {
      // Setting a promise twice throws, and the release runs both in the test and at the scope's
      // exit, so only the first call sets it.
      if (!std::exchange(released, true)) painted.set_value();
    };
    // A failed assertion must not leave the worker's thread waiting.
    const auto releaseOnExit = qScopeGuard(release);
    AppEnvironment e = environment();
    // Runs on a worker thread: the counter is atomic for that reason, and the future is held by
    // value. Were it run on the GUI thread, the wait would block the very paint it waits for.
    e.loadCredentials = [&reads, paintedSeen, this] {
      ++reads;
      paintedSeen.wait();
      return stored;
    };
    e.startLater = true;
    // As in the app: the link's check waits for the first frame.
    LaunchGate gate;
    e.launch = &gate;
    AppShell::Options options;
    options.checkForUpdates = false;
    shell = std::make_unique<AppShell>(std::move(e), options);
    // Building the shell must not read the credentials yet.
    EXPECT_EQ(reads, 0);
    EXPECT_FALSE(shell->model().isStarted());
    shell->model().start();
    // Started twice on purpose. The later checks for one read and one pairing code prove that the
    // second call adds nothing.
    shell->model().start();
    // The gate is still closed, so the start has been asked for but has not happened.
    EXPECT_FALSE(shell->model().isStarted());

    MainWindow& window = shell->window();
    // Installed before the window is shown, or the first paint could be missed.
    const FirstFrame frame(window);
    gate.openAfterFirstPaint(window);
    shell->showMain();
    ASSERT_TRUE(waitUntil([&] { return frame.screen.has_value(); }));
    // The credentials are still held back here, so the first frame can show neither the session
    // nor the guide.
    EXPECT_EQ(frame.screen, ContentRoot::Screen::checking);
    release();
    if (linked) {
      ASSERT_TRUE(waitUntil([&] { return window.content().root().screen() == ContentRoot::Screen::session; }));
    } else {
      // One start, one pairing code: the one the guide's link step shows.
      const auto guideShowsCode = [&] {
        // The window may hold more than one link view, so only a visible one with a code, inside a
        // SetupView, counts; its parents are walked upwards to find out.
        for (DesktopLinkView* link : window.findChildren<DesktopLinkView*>()) {
          QWidget* guide = link->parentWidget();
          while (guide && !qobject_cast<SetupView*>(guide)) guide = guide->parentWidget();
          if (guide && link->isVisible() && link->model().pair()) return true;
        }
        return false;
      };
      ASSERT_TRUE(waitUntil(guideShowsCode));
      EXPECT_EQ(window.content().root().screen(), ContentRoot::Screen::setup);
      EXPECT_EQ(backend.requests("POST", "/api/v1/desktop/pair_codes").size(), 1u);
    }
    EXPECT_EQ(reads, 1);
    // The shell holds a pointer to the gate, a local of this loop, so it must be gone before the
    // turn ends.
    shell.reset();
    EXPECT_TRUE(testing::workSettled());
  }
  ComputerName::replaceLookUp({});
}

TEST_F(AppShellTest, ASecondStartShowsTheRunningWindowAndEnds) {
  // The bus lives in the test profile's runtime directory, where the child process started below
  // looks for it without being given an address.
  testing::PrivateBus bus(profile.runtimeDir());
  ASSERT_TRUE(bus.isRunning());
  AppShell& app = make();
  ASSERT_TRUE(app.serveActions(bus.connection()));
  // Hidden beforehand, so that seeing the window at the end can only be the second start's doing.
  ASSERT_FALSE(app.window().isVisible());

  auto second = startApp({});
  // This process answers the second one's call, so its event loop must run meanwhile.
  ASSERT_TRUE(waitUntil([&] { return second->state() == QProcess::NotRunning; }, 60s));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();
  // The second program ended normally with code 0 and left its request to this one.
  EXPECT_TRUE(app.window().isVisible());
}

// MARK: Snapshot mode

class AppSnapshotTest : public testing::AppTest {
 protected:
  std::filesystem::path dir() const { return profile.root(); }
};

TEST_F(AppSnapshotTest, WritesThePictureOfTheWindowTitledTalvo) {
  QWidget other;
  other.setWindowTitle(QStringLiteral("Settings"));
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Talvo"));
  window.resize(400, 300);
  // The other window comes first in the list, so the choice is made by the window and not by its
  // position.
  EXPECT_EQ(AppSnapshot::pickWindow({&other, &window}), &window);

  const QString path = QString::fromStdString((dir() / "shot.png").string());
  const AppSnapshot::Outcome outcome = AppSnapshot::take({&other, &window}, path);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.message, QString());
  const QImage picture(path);
  ASSERT_FALSE(picture.isNull());
  // The picture is in device pixels: at a ratio of 2, the 400 by 300 window gives 800 by 600.
  EXPECT_EQ(picture.size(), window.size() * window.devicePixelRatio());
}

TEST_F(AppSnapshotTest, FailuresSayWhy) {
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Talvo"));
  // The directory does not exist, so the write fails, and it must not be created on the way.
  const std::filesystem::path missing = dir() / "no-such-dir" / "shot.png";
  const QString path = QString::fromStdString(missing.string());
  const AppSnapshot::Outcome unwritable = AppSnapshot::take({&window}, path);
  EXPECT_EQ(unwritable.exitCode, 1);
  EXPECT_EQ(unwritable.message, QStringLiteral("snapshot: could not write ") + path + QStringLiteral(": No such file or directory\n"));
  EXPECT_FALSE(std::filesystem::exists(missing));

  QWidget panel;
  panel.setWindowTitle(QStringLiteral("Panel"));
  const AppSnapshot::Outcome none = AppSnapshot::take({&panel}, path);
  // Without a fitting window there is a message but no exit code, which sets this case apart from
  // a failed write with its code 1.
  EXPECT_EQ(none.exitCode, std::nullopt);
  EXPECT_EQ(none.message, QStringLiteral("snapshot: no window in [QWidget(\"Panel\")]\n"));
}

/// The real app, offscreen, in the test's private profile.
class AppBinaryTest : public testing::AppTest {
 protected:
  // Written when the fixture is built, before any child process can start and read its settings.
  AppBinaryTest() {
    // Keeps the update check off the network: a site that is not HTTPS sends nothing.
    FileDefaults(FileDefaults::standardPath()).setValue(QStringLiteral("talvo.update.site"),
                                                        QJsonValue(QStringLiteral("http://127.0.0.1:9")));
  }

  std::unique_ptr<QProcess> start(const QStringList& environment) { return startApp(environment); }

  /// Waits until the app reports its first paint; false when it ends first or takes 20 s.
  static bool firstPaint(QProcess& app, QByteArray& errors) {
    const bool painted = waitUntil(
        [&] {
          // Reading empties the process's buffer, so the output is gathered in the caller's array,
          // where a failing test can still print it.
          errors += app.readAllStandardError();
          return errors.contains("first paint\n") || app.state() == QProcess::NotRunning;
        },
        20s);
    // The wait also ends when the program does, so the line itself must have been seen to count as
    // painted.
    return painted && errors.contains("first paint\n");
  }
};

/// Whether the process has `library` mapped.
bool hasMapped(qint64 pid, const QByteArray& library) {
  // Linux lists a process's mapped files here. If the list cannot be opened, as after the process
  // has ended, the answer is false.
  QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
}

TEST_F(AppBinaryTest, SnapshotModeWritesThePictureAndQuits) {
  const std::filesystem::path good = profile.root() / "main.png";
  const std::filesystem::path bad = profile.root() / "missing" / "main.png";
  const auto started = std::chrono::steady_clock::now();
  // Both programs run side by side, so the delay before the snapshot is waited for only once.
  auto writing = start({QStringLiteral("TALVO_MAC_SNAPSHOT=") + QString::fromStdString(good.string())});
  auto failing = start({QStringLiteral("TALVO_MAC_SNAPSHOT=") + QString::fromStdString(bad.string())});

  ASSERT_TRUE(writing->waitForFinished(40'000));
  ASSERT_TRUE(failing->waitForFinished(10'000));
  // The program gives the window time to fill before it takes the picture; ending sooner than nine
  // seconds would mean that it did not wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ(writing->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(writing->exitCode(), 0) << writing->readAllStandardError().toStdString();
  const QImage picture(QString::fromStdString(good.string()));
  ASSERT_FALSE(picture.isNull());
  // At least the minimum size that the window's content asks for.
  EXPECT_GE(picture.width(), 760);
  EXPECT_GE(picture.height(), 480);

  EXPECT_EQ(failing->exitCode(), 1);
  EXPECT_FALSE(std::filesystem::exists(bad));
  EXPECT_THAT(failing->readAllStandardError().toStdString(),
              ::testing::HasSubstr("snapshot: could not write " + bad.string() + ": "));
}

/// The real app on a session bus whose keyring is stopped, as one waiting on its unlock prompt at
/// login: every call to it waits 25 s for its answer, longer than the waits of these tests.
class HungKeyringAppTest : public AppBinaryTest {
 protected:
  void SetUp() override {
    AppBinaryTest::SetUp();
    // Skipping in SetUp keeps the test's body from running, so it never meets a missing keyring.
    if (!testing::haveKeyringPrograms()) GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
    keyring = testing::startKeyring(profile.root() / "keyring");
    ASSERT_NE(keyring, nullptr) << "the keyring did not start";
    // Frozen only after it has started: the service is then known on the bus, but its calls get no
    // answer.
    keyring->freezeServices(true);
  }

  /// The app, reporting its first paint.
  std::unique_ptr<QProcess> start() {
    // The first entry leads the app to the bus with the frozen keyring, the second makes it print
    // the line that firstPaint() looks for.
    return AppBinaryTest::start({QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + keyring->address(),
                                 QStringLiteral("TALVO_MAC_REPORT_FIRST_PAINT=1")});
  }

  std::unique_ptr<testing::PrivateBus> keyring;
};

TEST_F(HungKeyringAppTest, AtStartUpTheWindowIsShownAndSigtermEndsTheApp) {
  auto app = start();
  QByteArray errors;
  EXPECT_TRUE(firstPaint(*app, errors)) << errors.toStdString();
  ASSERT_EQ(app->state(), QProcess::Running) << errors.toStdString();
  ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
  // The limit of 20 s is below the 25 s after which a keyring call gives up, so an app that waited
  // for that answer would fail here.
  ASSERT_TRUE(app->waitForFinished(20'000)) << "SIGTERM waited for the keyring";
  // A normal exit shows that the app handled the signal and closed itself; one killed by it would
  // be reported as crashed.
  EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app->exitCode(), 0) << (errors + app->readAllStandardError()).toStdString();
}

TEST_F(HungKeyringAppTest, TheSoundServerLibraryLoadsAfterTheFirstFrameBeforeASessionAsksForIt) {
  // Loaded by the GUI thread when a session first looks at the sound server, it stalls the
  // window. The link read hangs here, so no session ever starts to load it.
  auto app = start();
  // Set up before the first assertion, so the child process is ended even if the test stops early.
  const auto stop = qScopeGuard([&app] {
    ::kill(static_cast<pid_t>(app->processId()), SIGTERM);
    app->waitForFinished(20'000);
  });
  QByteArray errors;
  ASSERT_TRUE(firstPaint(*app, errors)) << errors.toStdString();
  // Polled, because the library is loaded some time after the first frame and not together with
  // it.
  EXPECT_TRUE(waitUntil([&] { return hasMapped(app->processId(), "libpulse.so"); }, 20s))
      << "libpulse was not loaded after the first frame";
}

}  // namespace
}  // namespace talvo::mac
