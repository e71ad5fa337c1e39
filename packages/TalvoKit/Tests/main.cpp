// One main for every kit test: the client and the models need a Qt event loop,
// the views a widget application (offscreen in tests).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Run directly, the tests still need no display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
