#pragma once
// The coding agent's input box as its tmux pane shows it: in sight on the
// screen, in a window that names the lines out of sight, or grown past the
// pane with its top in the pane's history.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeProcess.h"

namespace talvo::runtime {

struct TmuxInputBox {
  /// A pane's text: its history's last lines, then its screen from line
  /// `screenLine` on.
  struct Pane {
    std::string text;
    std::size_t screenLine = 0;
    /// The text from line `screenLine` on.
    std::string_view screen() const;
  };

  /// Lines of the pane's history read above its screen: a box taller than the
  /// pane scrolls its top there. A box taller than this is not read.
  static constexpr int historyLines = 1000;
  /// The tmux arguments that print the length of the pane's history, then the
  /// pane with up to historyLines of it.
  static std::vector<std::string> paneArguments(const std::string& target);
  /// The pane in the output of those arguments; nothing unless it came whole.
  static std::optional<Pane> pane(const RuntimeResult& result);

  /// The last input box in the text (a prompt line right under a rule, up to
  /// the next rule), the prompt taken off its first line; or the lines its
  /// window shows under a rule that names lines out of sight above. Nothing
  /// when there is none, or when it ends above line `screenLine`: that is an
  /// earlier drawing in the history, not the box shown.
  static std::optional<TmuxInputBox> read(std::string_view text, std::size_t screenLine = 0);
  static std::optional<TmuxInputBox> read(const Pane& pane) { return read(pane.text, pane.screenLine); }

  /// The lines in sight.
  std::vector<std::string> lines;
  /// Lines out of sight of its window, above and below it.
  std::size_t above = 0;
  std::size_t below = 0;

  /// The lines in sight joined by line feeds, white space trimmed at both ends.
  std::string text() const;
};

}  // namespace talvo::runtime
