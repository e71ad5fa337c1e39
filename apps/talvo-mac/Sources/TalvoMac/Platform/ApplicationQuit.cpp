#include "TalvoMac/Platform/ApplicationQuit.h"

#include <QCoreApplication>

namespace talvo::mac {

// QCoreApplication::quit() sends every window a close first and gives up when
// one ignores it; exit() does not ask.
void quitApplication() { QCoreApplication::exit(0); }

}  // namespace talvo::mac
