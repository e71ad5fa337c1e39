#include "TalvoMac/Platform/LoginItem.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Platform/PlatformError.h"

namespace talvo::mac {

namespace fs = std::filesystem;

namespace {

// The Exec key's argument quoting, then the desktop entry's own string escapes.
std::string execWord(const std::string& word) {
  std::string quoted = "\"";
  for (const char c : word) {
    if (c == '\n' || c == '\r' || c == '\0') throw PlatformError("The app's path cannot be used at login.");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (const char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The program an entry starts, undoing execWord; nothing for an entry we did not write.
std::optional<std::string> execProgram(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Exec=\"", 0) != 0) continue;
    std::string unescaped;
    for (std::size_t i = 5; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      unescaped += line[i];
    }
    std::string program;
    for (std::size_t i = 1; i < unescaped.size() && unescaped[i] != '"'; ++i) {
      if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
      else if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
      program += unescaped[i];
    }
    return program;
  }
  return std::nullopt;
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(fs::path executable, Opener& opener)
    : executable_(std::move(executable)), opener_(opener) {}

fs::path AutostartLoginItem::entryPath() {
  const fs::path base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
  return base / "autostart" / "io.talvo.mac.desktop";
}

std::string AutostartLoginItem::entryText(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Talvo\n"
         "Exec=" + execWord(executable.string()) + "\n"
         "Icon=io.talvo.mac\n"
         "X-GNOME-Autostart-enabled=true\n";
}

ServiceStatus AutostartLoginItem::status() {
  std::ifstream file(entryPath());
  if (!file) return ServiceStatus::notRegistered;
  std::stringstream text;
  text << file.rdbuf();
  const auto program = execProgram(text.str());
  if (!program || ::access(program->c_str(), X_OK) != 0) return ServiceStatus::notFound;
  return ServiceStatus::enabled;
}

void AutostartLoginItem::registerService() {
  const std::string text = entryText(executable_);
  try {
    runtime::RuntimeFiles::directory(entryPath().parent_path().string());
    runtime::RuntimeFiles::data(text, entryPath().string());
  } catch (const std::exception& error) {
    throw PlatformError(error.what());
  }
}

void AutostartLoginItem::unregisterService() {
  std::error_code error;
  fs::remove(entryPath(), error);
  if (error) throw PlatformError(error.message());
}

void AutostartLoginItem::openSettings() {
  std::error_code error;
  if (fs::exists(entryPath(), error)) {
    opener_.revealFile(entryPath());
  } else {
    opener_.openFile(entryPath().parent_path());
  }
}

}  // namespace talvo::mac
