/*
 * Writes the files a context's agent starts from and builds the command line for the tmux host.
 * generate fills the workspace and stores context.json last; claudeArguments then refers to the
 * MCP configuration generate wrote, so for a tmux context generate has to run first. The hook and
 * control commands both call the helper with the path of connection.json, which ties the agent's
 * hooks and its own requests to the same account.
 */
#include <filesystem>
#include <system_error>

#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/Programs/ChannelProgram.h"
#include "TalvoHostRuntime/Programs/CodingAgentProgram.h"
#include "TalvoHostRuntime/System/RuntimeProcess.h"

namespace talvo::runtime {
namespace {

namespace fs = std::filesystem;

// Shared by generate and claudeArguments, so the file written and the file named on the command
// line cannot drift apart.
std::string mcpConfigurationPath(const RuntimeContext& context, const RuntimeConnection& connection) {
  return (fs::path(context.workspace(connection)) / RuntimeWorkspace::mcpConfigurationName).string();
}

}  // namespace

std::string RuntimeContext::hookCommand(const RuntimeConnection& connection) const {
  // The context name is fixed here, unlike in controlCommand, where the agent adds it and can thus
  // name another context of the account.
  return RuntimeCommand::shellLine({connection.helper(), "hook", connection.file(), name});
}

std::string RuntimeContext::controlCommand(const RuntimeConnection& connection) {
  return RuntimeCommand::shellLine({connection.helper(), "control", connection.file()});
}

Json RuntimeWorkspace::settings(const RuntimeContext& context, const RuntimeConnection& connection) {
  Json settings = Json::object();
  settings["permissions"] = Json{
      {"deny", Json::array({"Read(//" + trimSlashes(connection.stateDirectory) + "/**/connection.json)",
                            "Bash(security find-generic-password:*)", "Bash(secret-tool:*)"})}};
  if (context.host == RuntimeHostKind::tmux) {
    const Json handler = Json::array({Json{{"hooks", Json::array({Json{
                                                         {"type", "command"},
                                                         {"command", context.hookCommand(connection)},
                                                         {"timeout", CodingAgentProgram::hookTimeoutSeconds},
                                                     }})}}});
    Json hooks = Json::object();
    // Every event gets the same command, so the command line itself does not tell which event
    // fired.
    for (auto event : CodingAgentProgram::hookEvents) hooks[std::string(event)] = handler;
    settings["hooks"] = std::move(hooks);
  }
  return settings;
}

Json RuntimeWorkspace::mcpConfiguration(const RuntimeContext& context, const RuntimeConnection& connection) {
  // The server's key must be the name that claudeArguments passes after "server:", otherwise the
  // channel it asks for is not in this file.
  return Json{{"mcpServers",
               Json{{std::string(ChannelProgram::mcpServerName),
                     Json{
                         {"command", connection.channel()},
                         {"args", Json::array({std::string(ChannelProgram::contextArgument), context.name})},
                         {"env", context.channelEnvironment(connection)},
                     }}}}};
}

std::string RuntimeWorkspace::instructions(const RuntimeContext& context, const RuntimeConnection& connection) {
  // Inserted twice below; the text after each use starts with a blank that separates the command
  // from its arguments.
  const std::string control = RuntimeContext::controlCommand(connection);
  std::string text = "# Your Talvo context: ";
  text += context.name;
  text +=
      "\n\nYou are the user's voice assistant. Follow the talvo channel's MCP instructions.\n"
      "Every channel escalation ends with a reply tool call; plain terminal text is not spoken.\n"
      "Speak briefly and directly. Push a progress update before work lasting over thirty seconds.\n"
      "Your workspace is yours; preserve useful notes here. ";
  // Copied in as it stands. Because generate writes CLAUDE.md only when it is missing, a charter
  // changed later does not reach an existing file.
  text += context.charter;
  text +=
      "\n\nThe Mac app owns these Claude sessions. For voice requests to create, start, stop,\n"
      "restart or clear a context, use the bundled control command:\n";
  text += control;
  text +=
      " <start|stop|restart|clear|clear-now|list> [context-name]\n"
      "To move a stopped context between the standard and terminal hosts:\n";
  text += control;
  text +=
      " set-host <context-name> <headless|tmux>\n"
      "Use set_slow_voice to change this context's voice. Never use the default tmux socket\n"
      "or repo scripts. Stop and restart interrupt current work; only do them when requested.\n"
      "A safe clear requests a wrap-up and waits for your exact readiness line.\n"
      "Defer it if work or sub-agents are in flight. Do not erase work to satisfy a clear.";
  return text;
}

void RuntimeContext::generate(const RuntimeConnection& connection) const {
  const fs::path workspacePath = workspace(connection);
  RuntimeFiles::directory((workspacePath / RuntimeWorkspace::projectDirectoryName).string());

  const std::string mcpPath = mcpConfigurationPath(*this, connection);
  if (host == RuntimeHostKind::tmux) {
    RuntimeFiles::json(RuntimeWorkspace::mcpConfiguration(*this, connection), mcpPath);
  } else {
    std::error_code ignored;  // an absent file is the wanted state
    // Clears what an earlier run as a tmux context left behind. The error_code overload does not
    // throw, so a failed removal does not stop generate either.
    fs::remove(mcpPath, ignored);
  }

  // Rewritten on each run, unlike CLAUDE.md: edits made here by hand are lost, and a change of
  // host adds or drops the hooks.
  RuntimeFiles::json(RuntimeWorkspace::settings(*this, connection),
                     (workspacePath / RuntimeWorkspace::settingsName).string());

  // Once it exists, CLAUDE.md belongs to the user and the agent.
  const fs::path instructionsPath = workspacePath / RuntimeWorkspace::instructionsName;
  // symlink_status looks at the link itself, so a CLAUDE.md that links to a missing target still
  // counts as existing and is not written through.
  std::error_code statusError;
  if (!fs::exists(fs::symlink_status(instructionsPath, statusError)))
    RuntimeFiles::data(RuntimeWorkspace::instructions(*this, connection), instructionsPath.string());

  // Last, so that an exception in a step above leaves the stored context as it was.
  RuntimeFiles::write(*this, contextFile(connection));
}

std::vector<std::string> RuntimeContext::claudeArguments(const RuntimeConnection& connection) const {
  std::vector<std::string> result = arguments(connection.permission);
  result.insert(result.end(), {"--remote-control", "Talvo \u00B7 " + name});
  result.insert(result.end(),
                {"--dangerously-load-development-channels", "server:" + std::string(ChannelProgram::mcpServerName)});
  // Strict mode limits Claude Code to the servers in the file given by "--mcp-config". A context
  // that inherits the user's settings also keeps the user's own servers.
  if (!inheritUserSettings) result.emplace_back("--strict-mcp-config");
  result.insert(result.end(), {"--mcp-config", mcpConfigurationPath(*this, connection)});
  // Both possible values contain "project", without which the generated .claude/settings.json and
  // its deny rules would not be read.
  result.insert(result.end(), {"--setting-sources", std::string(settingSources())});
  // An empty model or effort leaves out the flag as well, since an empty value would be passed on
  // as an argument instead of selecting the default.
  if (!model.empty()) result.insert(result.end(), {"--model", model});
  if (!effort.empty()) result.insert(result.end(), {"--effort", effort});
  return result;
}

}  // namespace talvo::runtime
