/*
 * Starts Xvfb for one test, learns the display number from its standard output, and offers xdotool
 * runs and a plain xcb client on that display. A non-empty display_ is the sign of success: a
 * missing program, a failed start or a timeout leaves it empty. XClient connects by display
 * string, looks up the keycode of Space once and uses it for its grabs on the root window.
 */
#include "Voice/PrivateXServer.h"

#include <signal.h>

#include <array>
#include <cstdlib>

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace talvo::mac::testing {

PrivateXServer::PrivateXServer() {
  if (!installed()) return;
  server_ = std::make_unique<QProcess>();
  // Standard output must hold nothing but the display number, so messages on standard error are
  // kept out of it.
  server_->setProcessChannelMode(QProcess::SeparateChannels);
  // -displayfd picks a free display and prints its number once it accepts clients.
  // -noreset: by default the server starts over whenever its last client
  // leaves and drops a client that connects meanwhile; the tests' clients
  // come and go one after another.
  server_->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("640x480x24")});
  if (!server_->waitForStarted(5000)) return;
  QByteArray printed;
  QDeadlineTimer deadline(15000);
  // The number may arrive in pieces. Only the newline shows that it is whole, so "9" without one
  // is never taken for a display, while "99\n" becomes ":99".
  while (!printed.contains('\n') && !deadline.hasExpired() && server_->state() == QProcess::Running) {
    server_->waitForReadyRead(100);
    printed += server_->readAllStandardOutput();
  }
  if (printed.contains('\n')) display_ = ":" + printed.left(printed.indexOf('\n')).trimmed().toStdString();
}

PrivateXServer::~PrivateXServer() {
  if (!server_) return;
  // SIGTERM stays pending in a stopped process, so it has to run again before it can exit by
  // itself.
  thaw();
  server_->terminate();
  if (!server_->waitForFinished(5000)) {
    server_->kill();
    server_->waitForFinished(5000);
  }
}

void PrivateXServer::freeze() {
  // The state check also keeps out a process id of 0, which kill() takes to mean the caller's
  // whole process group.
  if (server_ && server_->state() == QProcess::Running) ::kill(static_cast<pid_t>(server_->processId()), SIGSTOP);
}

void PrivateXServer::thaw() {
  if (server_ && server_->state() == QProcess::Running) ::kill(static_cast<pid_t>(server_->processId()), SIGCONT);
}

bool PrivateXServer::installed() { return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty(); }

bool PrivateXServer::haveXdotool() { return !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(); }

bool PrivateXServer::xdotool(const QStringList& arguments) const {
  QProcess tool;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Changes only the child's environment; the test process keeps its own DISPLAY.
  environment.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display_));
  tool.setProcessEnvironment(environment);
  tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  tool.start(QStringLiteral("xdotool"), arguments);
  return tool.waitForFinished(20000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

XClient::XClient(const std::string& display) {
  int screenNumber = 0;
  // xcb_connect returns an object even when it fails, so errors are asked for separately and the
  // destructor disconnects in both cases.
  connection_ = xcb_connect(display.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // Steps to the screen named in the display string; ":99" means screen 0 and takes no steps.
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&screens);
  root_ = screens.data->root;
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
  // Gives an allocated list of keycodes, or null when no key produces Space. X keycodes start at
  // 8, so space_ left at 0 can mean "not found".
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, 0x0020);
  if (codes) space_ = codes[0];
  std::free(codes);
  xcb_key_symbols_free(symbols);
}

XClient::~XClient() {
  if (connection_) xcb_disconnect(connection_);
}

bool XClient::connected() const { return !xcb_connection_has_error(connection_) && space_ != 0; }

bool XClient::grabSpace(std::uint16_t modifiers) {
  if (xcb_connection_has_error(connection_) || space_ == 0) return false;
  // The checked form waits for the server's verdict, so a combination already grabbed by another
  // client comes back here as an error. Against a frozen server this blocks until it is thawed.
  xcb_generic_error_t* error = xcb_request_check(
      connection_, xcb_grab_key_checked(connection_, 0, root_, modifiers, space_, XCB_GRAB_MODE_ASYNC,
                                        XCB_GRAB_MODE_ASYNC));
  std::free(error);
  return error == nullptr;
}

bool XClient::grabAllVariants() {
  constexpr std::uint16_t base = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
  bool all = true;
  // X compares the modifier state exactly, so a grab without the lock bits would miss the key
  // while Caps Lock or Num Lock is on. Num Lock is taken to be on Mod2, its usual place.
  for (const std::uint16_t lock : std::array<std::uint16_t, 4>{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                              XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2}) {
    // grabSpace comes first so that it still runs after a refusal. Variants that were granted stay
    // grabbed even when the result is false.
    all = grabSpace(base | lock) && all;
  }
  return all;
}

}  // namespace talvo::mac::testing
