#pragma once
// The main window over a linked session of the fake backend's five contexts,
// its contexts loaded and the setup guide kept away, as a person sees it.
#include <memory>
#include <optional>
#include <string>

#include "KitTestSupport.h"
#include "Shell/ShellTestSupport.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoMac/App/Session.h"
#include "TalvoMac/Setup/SetupModel.h"
#include "TalvoMac/Shell/MainWindow.h"
#include "TalvoMac/Window/ContentView.h"
#include "TalvoMac/Window/HostMenuView.h"
#include "TalvoMac/Window/MainSplitView.h"

namespace talvo::mac::testing {

/// The five contexts with another one active, as after a switch made on the phone.
inline std::string fiveContextsWithActive(const std::string& active) {
  std::string body = fiveContexts();
  const std::string from = R"("active":"talvo")";
  body.replace(body.find(from), from.size(), R"("active":")" + active + R"(")");
  return body;
}

class SessionWindowTest : public ShellTest {
 protected:
  static constexpr const char* turnPath = "/api/v1/events/turn";
  static constexpr const char* contextsPath = "/api/v1/contexts";

  void SetUp() override {
    ShellTest::SetUp();
    backend.answer("POST", turnPath, jsonAnswer("{}"));
    backend.answer("POST", "/api/v1/events/recording_state", jsonAnswer("{}"));
    backend.answer("POST", "/api/v1/events", jsonAnswer("{}"));
    backend.answer("POST", "/api/v1/playback/lease", jsonAnswer(R"({"recording":[]})"));
    backend.answer("GET", "/api/v1/ledger", jsonAnswer("[]"));
    backend.answer("GET", "/api/v1/tts/voices", jsonAnswer(R"({"voices":[]})"));
  }

  void TearDown() override {
    panel.reset();
    window.reset();
    kit::testing::flushEvents();
    ShellTest::TearDown();
  }

  /// The model over a linked session whose contexts have loaded; the setup guide stays away.
  Session& linkedSession() {
    AppModel& app = makeModel();
    QObject::connect(&app.setup(), &SetupModel::changed, &app, [&app] {
      if (app.setup().isPresented()) app.setup().setPresented(false);
    });
    EXPECT_TRUE(kit::testing::waitUntil(
        [&] { return app.session() && app.session()->contexts().contexts().size() == 5; }));
    return *app.session();
  }

  /// The main window on the linked session's split view.
  MainSplitView& showWindow() {
    linkedSession();
    window = std::make_unique<MainWindow>(*model, [] {});
    window->resize(MainWindow::defaultSize);
    window->show();
    EXPECT_TRUE(kit::testing::waitUntil([&] {
      SessionContent* content = window->content().root().sessionContent();
      return content && content->splitView()->voiceControls() && content->splitView()->conversationView();
    }));
    // Its layout, requested as the content appeared, and the session's own
    // first fetches (the hold among them): a test that answers the hold
    // otherwise must not meet an older answer landing after its own.
    EXPECT_TRUE(kit::testing::answersTakenIn(*network));
    return *window->content().root().sessionContent()->splitView();
  }

  /// Another context becomes active, as when the phone or the agent switches.
  void switchActiveTo(const std::string& name) {
    backend.answer("GET", contextsPath, jsonAnswer(fiveContextsWithActive(name)));
    kit::ContextPickerModel& contexts = model->session()->contexts();
    // A refresh of the session's own may be under way: the next one reads the new answer.
    ASSERT_TRUE(kit::testing::waitUntil([&] {
      if (contexts.active() != std::optional<std::string>(name)) kit::testing::runTask(contexts.refresh());
      return contexts.active() == std::optional<std::string>(name);
    }));
  }

  std::unique_ptr<MainWindow> window;
  std::unique_ptr<HostMenuView> panel;
};

}  // namespace talvo::mac::testing
