#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "TalvoMac/Host/HostCommand.h"
#include "TalvoMac/Host/HostTools.h"

namespace talvo::mac {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

/// The sentence a builder threw, or nothing when it returned.
template <class Fn>
std::optional<std::string> refusal(Fn&& build) {
  try {
    build();
  } catch (const HostError& error) {
    return error.message();
  }
  return std::nullopt;
}

class HostCommandTest : public testing::AppTest {
 protected:
  std::string home() const { return profile.home().string(); }
};

TEST(HostCommandNames, FollowTheContextNameRule) {
  const std::string invalid(HostTexts::invalidName);
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"a", true},
      {"7", true},
      {"web-api_2", true},
      {std::string(32, 'x'), true},
      {std::string(33, 'x'), false},
      {"Web", false},
      {"-web", false},
      {"_web", false},
      {"my web", false},
      {" web", false},
      {"", false},
      {"auto", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal([&] { HostCommand::attachCommand(row.name); }),
              row.allowed ? std::nullopt : std::optional(invalid));
    EXPECT_EQ(refusal([&] { HostCommand::context(ContextAction::restart(row.name), "/repo"); }),
              row.allowed ? std::nullopt : std::optional(invalid));
  }
}

TEST_F(HostCommandTest, AbsolutePathsExpandTheHomeAndNormalise) {
  const std::string refused(HostTexts::notAbsolute);
  const struct {
    std::string input;
    std::optional<std::string> path;  // nothing: refused
  } cases[] = {
      {" ~/src/talvo/ \n", home() + "/src/talvo"},
      {"~", home()},
      {"/srv/./repos/../talvo//", "/srv/talvo"},
      {"/", "/"},
      {"/..", "/"},
      {"src/talvo", std::nullopt},
      {"./talvo", std::nullopt},
      {"~bob/src", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    if (row.path) {
      EXPECT_EQ(HostCommand::absolutePath(row.input), *row.path);
    } else {
      EXPECT_EQ(refusal([&] { HostCommand::absolutePath(row.input); }), refused);
    }
  }
}

TEST_F(HostCommandTest, ActionsRunTheContextScriptOfTheRepository) {
  const std::string script = home() + "/talvo/scripts/talvo-context.sh";
  const struct {
    ContextAction action;
    std::vector<std::string> arguments;
  } cases[] = {
      {ContextAction::stop("web"), {script, "stop", "web"}},
      {ContextAction::restart("web"), {script, "restart", "web"}},
      {ContextAction::restart("talvo"), {script, "restart", "talvo"}},
      {ContextAction::clear("web", false), {script, "clear", "web"}},
      {ContextAction::clear("web", true), {script, "clear", "web", "--now"}},
      {ContextAction::clear("talvo", true), {script, "clear", "talvo", "--now"}},
      {ContextAction::show("talvo"), {script, "show", "talvo"}},
      {ContextAction::list(), {script, "list"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.arguments[1]);
    EXPECT_EQ(HostCommand::context(row.action, " ~/talvo/ "),
              (HostCommand{"/bin/bash", row.arguments, home() + "/talvo"}));
  }
}

TEST(HostCommandActions, RefuseStoppingTheDefaultContextAndBadInput) {
  EXPECT_EQ(refusal([] { HostCommand::context(ContextAction::stop("talvo"), "/repo"); }),
            std::string(HostTexts::cannotStopDefault));
  EXPECT_EQ(refusal([] { HostCommand::context(ContextAction::show("Web"), "/repo"); }),
            std::string(HostTexts::invalidName));
  EXPECT_EQ(refusal([] { HostCommand::context(ContextAction::list(), "repo"); }),
            std::string(HostTexts::notAbsolute));
  EXPECT_NE(ContextAction::clear("web", true), ContextAction::clear("web", false));
  EXPECT_NE(ContextAction::stop("web"), ContextAction::restart("web"));
}

TEST(HostCommandStart, PassesOnlyTheGivenValuesEachAsOneArgument) {
  const std::string script = "/repo/scripts/talvo-context.sh";
  ContextStartOptions plain{"web", "/srv/web/", "", "", "", ""};
  EXPECT_EQ(HostCommand::start(plain, "/repo"),
            (HostCommand{"/bin/bash", {script, "start", "web", "/srv/web"}, "/repo"}));

  ContextStartOptions some{"web", "/srv/web", "codex", "", "high", ""};
  EXPECT_THAT(HostCommand::start(some, "/repo").arguments,
              ElementsAre(script, "start", "web", "/srv/web", "--provider", "codex", "--effort", "high"));

  const std::string charter = "Keep the build green.\nAsk before pushing; don't \"force\" $(anything).";
  ContextStartOptions full{"web", "/srv/web", "claude", "opus", "low", charter};
  EXPECT_THAT(HostCommand::start(full, "/repo").arguments,
              ElementsAreArray(std::vector<std::string>{script, "start", "web", "/srv/web", "--provider", "claude",
                                                        "--model", "opus", "--effort", "low", "--charter", charter}));
}

TEST(HostCommandStart, RefusesInTheOrderOfItsChecks) {
  const struct {
    ContextStartOptions options;
    std::string_view sentence;
  } cases[] = {
      {{"Web", "relative", "Codex", "", "", ""}, HostTexts::invalidName},
      {{"talvo", "relative", "Codex", "", "", ""}, HostTexts::defaultExists},
      {{"web", "relative", "Codex", "", "", ""}, HostTexts::notAbsolute},
      {{"web", "/srv/web", "Codex", "", "", ""}, HostTexts::unknownProvider},
      {{"web", "/srv/web", "gpt", "", "", ""}, HostTexts::unknownProvider},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.options.name + " " + row.options.provider);
    EXPECT_EQ(refusal([&] { HostCommand::start(row.options, "/repo"); }), std::string(row.sentence));
  }
}

TEST(HostCommandPreamble, SetsTmuxPathBeforeVerbsThatStartSessions) {
  HostTools withTmux;
  withTmux.paths = {{"tmux", "/usr/local/bin/tmux"}};
  withTmux.directories = {"/home/me/.local/bin", "/usr/bin"};
  const HostTools none;
  const struct {
    HostCommand command;
    bool needsTmux;
  } cases[] = {
      {HostCommand::start({"web", "/srv/web", "", "", "", ""}, "/repo"), true},
      {HostCommand::context(ContextAction::restart("web"), "/repo"), true},
      {HostCommand::context(ContextAction::clear("web", true), "/repo"), true},
      {HostCommand::context(ContextAction::stop("web"), "/repo"), false},
      {HostCommand::context(ContextAction::show("web"), "/repo"), false},
      {HostCommand::context(ContextAction::list(), "/repo"), false},
      {HostCommand{"/bin/bash", {"/repo/scripts/talvo-context.sh"}, "/repo"}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.command.arguments.back());
    if (!row.needsTmux) {
      EXPECT_EQ(row.command.tmuxEnvironment(none), std::nullopt);
      EXPECT_EQ(row.command.tmuxEnvironment(withTmux), std::nullopt);
      continue;
    }
    EXPECT_EQ(row.command.tmuxEnvironment(withTmux),
              (HostCommand{"/usr/local/bin/tmux",
                           {"start-server", ";", "set-environment", "-g", "PATH", "/home/me/.local/bin:/usr/bin"},
                           "/repo"}));
    EXPECT_EQ(refusal([&] { row.command.tmuxEnvironment(none); }), std::string(HostTexts::noTmux));
  }
}

TEST(HostCommandAttach, NamesTheExactSession) {
  EXPECT_EQ(HostCommand::attachCommand("talvo"), "tmux attach -t '=slow-agent'");
  EXPECT_EQ(HostCommand::attachCommand("web-api"), "tmux attach -t '=talvo-web-api'");
}

}  // namespace
}  // namespace talvo::mac
