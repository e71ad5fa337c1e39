/*
 * Manages the desktop entry that starts the app at login. The file itself is the only state:
 * registering writes it, unregistering deletes it, and status() reads it afresh each time, so
 * changes made by the desktop are noticed. execWord() and execProgram() are a pair, one encoding
 * the program's path for the Exec key and the other decoding it, and a change to one needs the
 * matching change to the other.
 */
#include "TalvoMac/Platform/LoginItem.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <QStandardPaths>

#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Platform/PlatformError.h"
#include "TalvoPlatform/Text.h"

namespace talvo::mac {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEntryReadLimit = 64 * 1024;

// The Exec key's argument quoting, then the desktop entry's own string escapes.
std::string execWord(const std::string& word) {
  // Two layers, in this order: a dollar sign first becomes backslash dollar, and the second pass
  // doubles that backslash, so the file holds two backslashes before the dollar.
  std::string quoted = "\"";
  for (const char c : word) {
    // A line break would end the Exec line early and let the rest of the path be read as further
    // keys.
    if (c == '\n' || c == '\r' || c == '\0') throw PlatformError("The app's path cannot be used at login.");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single percent sign starts a field code in Exec, so a literal one is written twice.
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

// The keys of an entry's [Desktop Entry] group, with their raw values.
std::map<std::string, std::string> desktopEntryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(text);
  bool inEntry = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with('[')) {
      inEntry = platform::trimWhitespace(line) == "[Desktop Entry]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inEntry || line.starts_with('#') || equals == std::string::npos) continue;
    // emplace keeps the first value when a key is repeated.
    keys.emplace(platform::trimWhitespace(std::string_view(line).substr(0, equals)),
                 platform::trimWhitespace(std::string_view(line).substr(equals + 1)));
  }
  return keys;
}

// The program an Exec value starts, undoing execWord; nothing for a value we did not write.
std::optional<std::string> execProgram(const std::string& value) {
  if (!value.starts_with('"')) return std::nullopt;
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Layers come off in reverse: the string escapes here, then the quoting and doubled percent
    // signs below. The second loop starts after the opening quote and stops at the first unescaped
    // one, so arguments behind the program are ignored.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    unescaped += value[i];
  }
  std::string program;
  for (std::size_t i = 1; i < unescaped.size() && unescaped[i] != '"'; ++i) {
    if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
    else if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
    program += unescaped[i];
  }
  return program;
}

// Desktops switch an entry off without removing it: KDE and Xfce with
// Hidden, GNOME with its own key.
bool autostartSwitchedOff(const std::map<std::string, std::string>& keys) {
  const auto value = [&keys](const std::string& key) {
    const auto found = keys.find(key);
    // A missing key reads as empty and matches neither test, so an entry with neither key counts
    // as switched on.
    return found == keys.end() ? std::string() : found->second;
  };
  return value("Hidden") == "true" || value("X-GNOME-Autostart-enabled") == "false";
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
  std::ifstream file(entryPath(), std::ios::binary);
  if (!file) return ServiceStatus::notRegistered;
  // An entry is a few lines; a bigger file is read only as far as the limit.
  std::string text(kEntryReadLimit, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cut to what was really read, otherwise the padding zeros would be parsed as part of the last
  // line.
  text.resize(static_cast<std::size_t>(file.gcount()));
  const auto keys = desktopEntryKeys(text);
  if (autostartSwitchedOff(keys)) return ServiceStatus::notRegistered;
  const auto exec = keys.find("Exec");
  const auto program = exec == keys.end() ? std::nullopt : execProgram(exec->second);
  // No Exec key, an unquoted value and a program that is missing or not executable all end here.
  if (!program || ::access(program->c_str(), X_OK) != 0) return ServiceStatus::notFound;
  // Another copy of the app at login is not this one's login item.
  std::error_code error;
  // Compares the files rather than the spelling of the paths, so a symbolic link to this program
  // still matches. A failed comparison gives false and reads as not registered.
  if (!fs::equivalent(*program, executable_, error)) return ServiceStatus::notRegistered;
  return ServiceStatus::enabled;
}

void AutostartLoginItem::registerService() {
  // Built before anything is written, so a path that execWord() refuses leaves an existing entry
  // untouched.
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
  // Removing an entry that does not exist sets no error, so unregistering twice succeeds.
  fs::remove(entryPath(), error);
  if (error) throw PlatformError(error.message());
}

void AutostartLoginItem::openSettings(NothingOpened nothingOpened) {
  std::error_code error;
  const bool entry = fs::exists(entryPath(), error);
  const fs::path shown = entry ? entryPath() : entryPath().parent_path();
  // Holds copies of the callback and sentence, since the opener may call it after this method has
  // returned.
  const auto tell = [nothingOpened, sentence = nothingOpenedSentence(QString::fromStdString(shown.string()))] {
    if (nothingOpened) nothingOpened(sentence);
  };
  // A false return means nothing was started, so the caller is told at once; later failures arrive
  // through the tell passed along.
  if (!(entry ? opener_.revealFile(shown, tell) : opener_.openFile(shown, tell))) tell();
}

}  // namespace talvo::mac
