// One main for the app's tests: offscreen widgets, a pinned font and style so
// pictures and sizes are the same on every machine, and a private profile for
// the whole run so nothing reaches the user's settings even outside a fixture.
#include <csignal>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

#include <gtest/gtest.h>

#include "PrivateBus.h"
#include "TalvoKit/Support/AccessibleElement.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Platform/Icons.h"
#include "TalvoMac/Platform/ProxyChoice.h"
#include "TalvoMac/Style/TalvoStyle.h"
#include "TempProfile.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // As in the app: a peer that closes a socket fails the write, not the run.
  std::signal(SIGPIPE, SIG_IGN);
  talvo::mac::testing::TempProfile runProfile;
  QApplication app(argc, argv);
  QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(13);
  QApplication::setFont(font);
  talvo::mac::installTalvoStyle(app);
  talvo::mac::provideKitSymbols();
  talvo::mac::provideKitProxyChoice();
  // Notifications for screen readers stay on screen until a test moves this clock.
  talvo::kit::setAnnouncementClock(std::make_shared<talvo::kit::ManualAsyncClock>());
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  talvo::mac::testing::stopSharedServices();
  return result;
}
