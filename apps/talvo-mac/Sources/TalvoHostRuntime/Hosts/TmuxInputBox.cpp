/*
 * Finds the coding agent's input box in the text of a tmux pane. The arguments from
 * paneArguments() print a history count followed by the pane; pane() splits that output into the
 * text and the index of the screen's first line. read() then searches the lines from the bottom
 * up, with rule() recognising the borders and afterPrompt() the first line, and text() joins what
 * was found.
 */
#include "TalvoHostRuntime/Hosts/TmuxInputBox.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {

namespace {

namespace Agent = CodingAgentProgram;

/// A rule of the input box: a line of one rule character, at least a few
/// cells long, which may name the box's lines out of sight above or below it.
struct Rule {
  std::size_t above = 0;
  std::size_t below = 0;
};

// Tries each rule character in turn and accepts the line only if nothing else is left over. Both
// runs add to the same cell count: four rule characters, " ↑ 43 more " and four more make 8 cells
// and give above = 43, while three on each side make 6 and are refused.
std::optional<Rule> rule(std::string_view line) {
  const std::string trimmed = platform::trimWhitespace(std::string(line));
  for (const auto character : Agent::inputBoxRules) {
    std::string_view rest = trimmed;
    std::size_t cells = 0;
    const auto skipRule = [&] {
      // A rule character may take several bytes in UTF-8, so this steps by its size and counts
      // characters.
      for (; rest.starts_with(character); ++cells) rest.remove_prefix(character.size());
    };
    skipRule();
    Rule found;
    // " ↑ 43 more " between two runs of the rule.
    if (rest.starts_with(' ')) {
      rest.remove_prefix(1);
      std::size_t* count = nullptr;
      if (rest.starts_with(Agent::inputBoxMoreAbove)) {
        count = &found.above;
        rest.remove_prefix(Agent::inputBoxMoreAbove.size());
      } else if (rest.starts_with(Agent::inputBoxMoreBelow)) {
        count = &found.below;
        rest.remove_prefix(Agent::inputBoxMoreBelow.size());
      }
      if (!count || !rest.starts_with(' ')) continue;
      rest.remove_prefix(1);
      const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), *count);
      // Missing digits or a number too large for size_t rule the line out.
      if (error != std::errc()) continue;
      rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
      const std::string more = " " + std::string(Agent::inputBoxMore) + " ";
      if (!rest.starts_with(more)) continue;
      rest.remove_prefix(more.size());
      skipRule();
    }
    if (rest.empty() && cells >= 8) return found;
  }
  return std::nullopt;
}

/// The line after its prompt, when it begins with one.
std::optional<std::string_view> afterPrompt(std::string_view line) {
  for (const auto prompt : Agent::inputBoxPrompts)
    if (line.starts_with(prompt)) return line.substr(prompt.size());
  return std::nullopt;
}

}  // namespace

std::string_view TmuxInputBox::Pane::screen() const {
  std::string_view rest = text;
  // Text with fewer lines than screenLine gives an empty view. The view points into `text`, so it
  // must not outlive the pane.
  for (std::size_t line = 0; line < screenLine && !rest.empty(); ++line) {
    const auto feed = rest.find('\n');
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  return rest;
}

std::vector<std::string> TmuxInputBox::paneArguments(const std::string& target) {
  // The lone ";" separates two tmux commands in one call, so the count is the first line of
  // output, where pane() expects it.
  return {"display-message", "-p", "-t", target, "#{history_size}", ";", "capture-pane", "-p", "-S",
          "-" + std::to_string(historyLines), "-t", target};
}

std::optional<TmuxInputBox::Pane> TmuxInputBox::pane(const RuntimeResult& result) {
  const std::string& output = result.output;
  const auto lineEnd = output.find('\n');
  if (result.status != 0 || lineEnd == std::string::npos) return std::nullopt;
  std::size_t history = 0;
  const auto [end, error] = std::from_chars(output.data(), output.data() + lineEnd, history);
  if (error != std::errc() || end != output.data() + lineEnd) return std::nullopt;
  return Pane{output.substr(lineEnd + 1), std::min<std::size_t>(history, historyLines)};
}

std::optional<TmuxInputBox> TmuxInputBox::read(std::string_view text, std::size_t screenLine) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    const auto end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (std::size_t first = lines.size(); first-- > 1;) {
    const auto top = rule(lines[first - 1]);
    if (!top) continue;
    const auto head = afterPrompt(lines[first]);
    // A box scrolled within its window has lost its prompt line, so only a count of lines above
    // can vouch for it.
    if (!head && top->above == 0) continue;
    TmuxInputBox box;
    box.lines.emplace_back(head ? *head : lines[first]);
    box.above = top->above;
    std::size_t next = first + 1;
    for (; next < lines.size(); ++next) {
      if (const auto bottom = rule(lines[next])) {
        box.below = bottom->below;
        break;
      }
      box.lines.emplace_back(lines[next]);
    }
    // Boxes further up end even earlier, so the search stops here.
    if (next < screenLine) return std::nullopt;
    return box;
  }
  return std::nullopt;
}

std::string TmuxInputBox::text() const {
  std::string joined;
  for (const auto& line : lines) {
    if (&line != &lines.front()) joined += '\n';
    joined += line;
  }
  return platform::trimWhitespace(joined);
}

}  // namespace talvo::runtime
