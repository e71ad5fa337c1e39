/*
 * The function under test gets its lookup and the terminal variable as arguments, so the tests
 * need no terminal installed and leave the environment alone. A table covers the order of choice,
 * then one case has nothing to find.
 */
#include <set>

#include <gtest/gtest.h>

#include "TalvoMac/Platform/TerminalLauncher.h"

namespace talvo::mac {
namespace {

TEST(TerminalArguments, TakesTheFirstTerminalFoundWithItsOwnExecuteFlag) {
  // The whole line has to stay one argument after sh -c, so that the shell reads the quotes around
  // the path with a space.
  const std::string line = "tmux -S '/tmp/a b' attach -t 'talvo-x'";
  const struct {
    std::set<std::string> installed;
    std::optional<std::string> terminalVariable;
    std::vector<std::string> expected;
  } cases[] = {
      {{"x-terminal-emulator", "xterm"}, "kitty", {"/bin/x-terminal-emulator", "-e", "sh", "-c", line}},
      {{"kitty", "gnome-terminal"}, "kitty", {"/bin/kitty", "-e", "sh", "-c", line}},
      {{"gnome-terminal", "xterm"}, std::nullopt, {"/bin/gnome-terminal", "--", "sh", "-c", line}},
      {{"gnome-terminal"}, "", {"/bin/gnome-terminal", "--", "sh", "-c", line}},
      {{"konsole", "xterm"}, std::nullopt, {"/bin/konsole", "-e", "sh", "-c", line}},
      {{"xfce4-terminal", "xterm"}, std::nullopt, {"/bin/xfce4-terminal", "-x", "sh", "-c", line}},
      {{"xterm"}, "missing-terminal", {"/bin/xterm", "-e", "sh", "-c", line}},
  };
  for (const auto& c : cases) {
    // Answers as if each installed terminal were in /bin, so the expected path shows which name
    // was chosen.
    const auto find = [&](const std::string& name) -> std::optional<std::string> {
      if (!c.installed.contains(name)) return std::nullopt;
      return "/bin/" + name;
    };
    EXPECT_EQ(terminalArguments(line, find, c.terminalVariable), c.expected) << c.expected.front();
  }
}

TEST(TerminalArguments, NothingWhenNoTerminalIsInstalled) {
  const auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(terminalArguments("true", none, "kitty"), std::nullopt);
}

}  // namespace
}  // namespace talvo::mac
