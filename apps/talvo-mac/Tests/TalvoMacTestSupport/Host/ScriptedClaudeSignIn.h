#pragma once
// The sign-in a start of a signed-out Claude Code waits on, over a scripted
// child: each one shows its sign-in link and asks for the code at once, as
// Claude Code's does (or once the test says so, as its output may come late);
// the test reads the codes sent to it and signs in.
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/Host/ClaudeAuthStatus.h"
#include "TalvoMac/Host/ClaudeSignInDriver.h"
#include "TalvoMac/Host/HostManager.h"
#include "TalvoMacTestSupport/Host/FakeClaudeSignInProcess.h"

namespace talvo::mac {

class ScriptedClaudeSignIn {
 public:
  static constexpr const char* link = "https://claude.example/oauth/authorize?state=4f2a";

  /// For HostManager::Options::claudeSignIn: a new sign-in on `clock` each call.
  HostManager::ClaudeSignIn seam(std::shared_ptr<kit::AsyncClock> clock) const {
    return [state = state_, clock](const std::string&) {
      state->process = std::make_shared<FakeClaudeSignInProcess>();
      auto driver = ClaudeSignInDriver::create(
          state->process, false, [state] { return statusOf(state->signedIn); }, clock);
      driver->start();
      state->process->write(std::string("Browser didn't open? Use the url below to sign in:\n") + link + "\n\n");
      if (!state->codeAskedLater) askForCode(*state);
      return driver;
    };
  }

  /// From now on a sign-in asks for the code only when askForCode() says so.
  void askForCodeLater() { state_->codeAskedLater = true; }
  /// The newest sign-in asks for the code.
  void askForCode() { askForCode(*state_); }

  /// The newest sign-in's child; null before the first.
  FakeClaudeSignInProcess* process() const { return state_->process.get(); }
  bool signedIn() const { return state_->signedIn; }
  /// Claude Code reads signed in from now on, and the newest child ends well.
  void signIn() {
    state_->signedIn = true;
    if (state_->process && state_->process->isRunning()) state_->process->finish(0);
  }

 private:
  struct State {
    bool signedIn = false;
    bool codeAskedLater = false;
    std::shared_ptr<FakeClaudeSignInProcess> process;
  };

  static void askForCode(State& state) {
    if (state.process) state.process->write("Paste code here if prompted > ");
  }

  static QCoro::Task<std::optional<ClaudeAuthStatus>> statusOf(bool signedIn) {
    ClaudeAuthStatus status;
    status.loggedIn = signedIn;
    co_return status;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace talvo::mac
