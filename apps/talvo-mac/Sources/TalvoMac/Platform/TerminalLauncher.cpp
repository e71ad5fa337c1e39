/*
 * Picks a terminal program and starts it detached with one shell line to run. launch gives
 * terminalArguments a lookup on the app's own PATH and the value of $TERMINAL, then splits the
 * resulting vector into program and arguments for QProcess. Both failures, no terminal found and
 * no successful start, are thrown as PlatformError.
 */
#include "TalvoMac/Platform/TerminalLauncher.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <utility>

#include "TalvoMac/Platform/PlatformError.h"

namespace talvo::mac {

namespace {

struct Terminal {
  std::string program;
  std::string executeFlag;
};

}  // namespace

// Takes the first candidate that `find` resolves, in list order. With only konsole present, at
// /usr/bin/konsole, and the line `tmux attach`, the result is /usr/bin/konsole, -e, sh, -c, `tmux
// attach`. The line stays one element, so its spaces and quotes are left for sh to interpret.
std::optional<std::vector<std::string>> terminalArguments(
    const std::string& line, const std::function<std::optional<std::string>(const std::string&)>& find,
    const std::optional<std::string>& terminalVariable) {
  std::vector<Terminal> candidates = {{"x-terminal-emulator", "-e"}};
  // Most terminals a user names in $TERMINAL take -e.
  if (terminalVariable && !terminalVariable->empty()) candidates.push_back({*terminalVariable, "-e"});
  candidates.insert(candidates.end(), {{"gnome-terminal", "--"},
                                       {"konsole", "-e"},
                                       {"xfce4-terminal", "-x"},
                                       {"xterm", "-e"}});
  for (const Terminal& terminal : candidates) {
    if (const auto path = find(terminal.program)) {
      return std::vector<std::string>{*path, terminal.executeFlag, "sh", "-c", line};
    }
  }
  return std::nullopt;
}

void DesktopTerminalLauncher::launch(const std::string& line, const std::filesystem::path& directory,
                                     const std::map<std::string, std::string>& environment) {
  const auto find = [](const std::string& name) -> std::optional<std::string> {
    const QString path = QStandardPaths::findExecutable(QString::fromStdString(name));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  };
  const QByteArray variable = qgetenv("TERMINAL");
  // An unset and an empty $TERMINAL look the same here, and neither adds a candidate.
  const auto arguments =
      terminalArguments(line, find, variable.isEmpty() ? std::nullopt : std::optional(variable.toStdString()));
  if (!arguments) throw PlatformError("No terminal program was found.");
  QProcess process;
  process.setProgram(QString::fromStdString(arguments->front()));
  QStringList rest;
  for (auto it = arguments->begin() + 1; it != arguments->end(); ++it) rest << QString::fromStdString(*it);
  process.setArguments(rest);
  process.setWorkingDirectory(QString::fromStdString(directory.string()));
  QProcessEnvironment childEnvironment;
  for (const auto& [name, value] : environment) {
    childEnvironment.insert(QString::fromStdString(name), QString::fromStdString(value));
  }
  process.setProcessEnvironment(childEnvironment);
  // The terminal outlives this call, so it is kept off the app's own standard streams.
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  // True means only that the program started; how it fares afterwards is not seen here.
  if (!process.startDetached()) {
    throw PlatformError("The terminal could not be started: " + process.errorString().toStdString());
  }
}

}  // namespace talvo::mac
