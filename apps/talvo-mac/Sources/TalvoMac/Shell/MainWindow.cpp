#include "TalvoMac/Shell/MainWindow.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QMenu>
#include <QMenuBar>

#include "TalvoMac/App/AppModel.h"
#include "TalvoMac/Platform/ApplicationQuit.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Window/ContentView.h"

namespace talvo::mac {

MainWindow::MainWindow(AppModel& app, std::function<void()> quit, ContentServices services, QWidget* parent)
    : QMainWindow(parent), app_(app) {
  setObjectName(QStringLiteral("main"));
  content_ = new ContentView(app, std::move(services), this);
  setCentralWidget(content_);
  // The content picks its screen first (it connected first); the title follows it.
  const auto followScreen = [this] {
    const bool setup = content_->root().screen() == ContentRoot::Screen::setup;
    setWindowTitle(setup ? QStringLiteral("Set Up Talvo") : QStringLiteral("Talvo"));
  };
  followScreen();
  connect(&app, &AppModel::changed, this, followScreen);
  connect(&app.setup(), &SetupModel::changed, this, followScreen);

  QMenu* menu = menuBar()->addMenu(QStringLiteral("&Talvo"));
  // F10 opens the menu bar from the keyboard, as on other desktops.
  auto* openMenu = new QAction(this);
  openMenu->setShortcut(QKeySequence(Qt::Key_F10));
  openMenu->setShortcutContext(Qt::WindowShortcut);
  connect(openMenu, &QAction::triggered, this, [this, menu] {
    menuBar()->setActiveAction(menu->menuAction());
    // With its first item picked, as when it opens by its mnemonic: Return chooses it.
    if (!menu->actions().isEmpty()) menu->setActiveAction(menu->actions().first());
  });
  addAction(openMenu);
  setUp_ = menu->addAction(QStringLiteral("Set Up Talvo…"), this, &MainWindow::presentSetup);
  menu->addSeparator();
  if (!quit) quit = [] { quitApplication(); };
  quit_ = menu->addAction(QStringLiteral("Quit"), this, std::move(quit));
  quit_->setShortcut(QKeySequence::Quit);
  quit_->setMenuRole(QAction::QuitRole);

  // A small screen (a laptop with a panel) keeps every edge of the window in reach.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    setGeometry(firstGeometry(screen->availableGeometry(), minimumSizeHint()));
  } else {
    resize(defaultSize);
  }
}

QRect MainWindow::firstGeometry(const QRect& available, QSize minimum) {
  const QRect room = available.marginsRemoved(frameAllowance);
  QRect placed(QPoint(0, 0), defaultSize.boundedTo(room.size()).expandedTo(minimum));
  placed.moveCenter(room.center());
  // A window larger than the room keeps its title bar and left edge in sight.
  placed.moveTopLeft(QPoint(std::max(placed.left(), room.left()), std::max(placed.top(), room.top())));
  return placed;
}

void MainWindow::showMain() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  show();
  raise();
  activateWindow();
}

void MainWindow::presentSetup() {
  app_.setup().setPresented(true);
  showMain();
}

}  // namespace talvo::mac
