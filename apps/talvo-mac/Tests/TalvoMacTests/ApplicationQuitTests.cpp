// Quitting ends the app whatever window is open, including a sheet that refuses its close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QTimer>
#include <QWidget>

#include "TalvoMac/Platform/ApplicationQuit.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;

/// A sheet whose work is still running: it stays open when asked to close.
class BusySheet final : public QDialog {
 public:
  using QDialog::QDialog;
  void reject() override {}

 protected:
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

constexpr int kQuitNeverEnded = 3;

[[noreturn]] void quitWithABusySheetOpen() {
  QWidget window;
  window.show();
  auto* sheet = new BusySheet(&window);
  sheet->open();
  QTimer::singleShot(0, [] { quitApplication(); });
  // A quit that was dropped ends the loop here, and the status says so.
  QTimer::singleShot(20s, [] { QCoreApplication::exit(kQuitNeverEnded); });
  const int status = QApplication::exec();
  std::fflush(nullptr);
  std::_Exit(status);
}

TEST(ApplicationQuit, EndsTheEventLoopWhileASheetRefusesItsClose) {
  // Its own process: the quit ends the application for good.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quitWithABusySheetOpen(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo::mac
