#pragma once
// An Xvfb display of the test's own, and a bare X client on it that grabs
// keys the way another program would.
#include <cstdint>
#include <memory>
#include <string>

#include <QStringList>

class QProcess;
struct xcb_connection_t;

namespace talvo::mac::testing {

class PrivateXServer {
 public:
  /// Starts Xvfb on a free display number (no TCP).
  PrivateXServer();
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  static bool installed();
  bool isRunning() const { return !display_.empty(); }
  /// ":N".
  const std::string& display() const { return display_; }

  /// Stops the server with SIGSTOP: it accepts connections but answers nothing
  /// until thawed. The destructor always thaws it first.
  void freeze();
  void thaw();

  /// Runs xdotool on this display with `arguments`; true when it succeeded.
  bool xdotool(const QStringList& arguments) const;
  static bool haveXdotool();

 private:
  std::unique_ptr<QProcess> server_;
  std::string display_;
};

/// Another program's connection; its grabs end with it.
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  /// False when the server refused or dropped the connection.
  bool connected() const;
  /// Grabs Space with `modifiers` on the root window; false when refused.
  bool grabSpace(std::uint16_t modifiers);
  /// Grabs Control+Alt+Space with every Caps and Num Lock variant; true only
  /// when all four were free.
  bool grabAllVariants();

 private:
  xcb_connection_t* connection_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint8_t space_ = 0;
};

}  // namespace talvo::mac::testing
