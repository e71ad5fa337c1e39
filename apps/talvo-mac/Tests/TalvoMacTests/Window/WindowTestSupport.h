#pragma once
// Doubles for the window's tests: the picker's backend calls answered in
// process, contexts stored as the runtime stores them, and a stand-in
// headless host process that the runtime recognises as alive.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QWidget>

#include "HostManagerTestSupport.h"
#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFiles.h"
#include "TalvoKit/Backend/ContextPickerModel.h"
#include "TalvoKit/Backend/SlowAgentContextsService.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"

namespace talvo::mac::testing {

/// A click as the pointer gives it: through the window of the control, which
/// a modal window in front of it blocks.
inline void pointerClick(QWidget* control) {
  QWidget* window = control->window();
  QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, control->mapTo(window, control->rect().center()));
}

/// Answers at once from its fields and records every call.
class FakePickerService final : public kit::SlowAgentContextsService {
 public:
  struct Call {
    std::string method;
    std::string name;
    std::optional<std::string> voice;
    bool operator==(const Call&) const = default;
  };

  kit::SlowAgentContextsResponse response;
  std::vector<kit::TTSVoice> voices;
  bool failVoices = false;
  mutable std::vector<Call> calls;

  QCoro::Task<kit::SlowAgentContextsResponse> fetchContexts() const override {
    calls.push_back(Call{"fetchContexts", {}, {}});
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<kit::SlowAgentContextsResponse> setActiveContext(std::string name) const override {
    calls.push_back(Call{"setActiveContext", name, {}});
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<void> clearContext(std::string name, bool) const override {
    calls.push_back(Call{"clearContext", name, {}});
    co_return;
  }
  QCoro::Task<kit::SlowAgentContextsResponse> deleteContext(std::string name) const override {
    calls.push_back(Call{"deleteContext", name, {}});
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<kit::SlowAgentContextsResponse> setContextVoice(std::string name,
                                                              std::optional<std::string> voice) const override {
    calls.push_back(Call{"setContextVoice", name, voice});
    kit::SlowAgentContextsResponse copy = response;
    co_return copy;
  }
  QCoro::Task<std::vector<kit::TTSVoice>> fetchVoices() const override {
    calls.push_back(Call{"fetchVoices", {}, {}});
    if (failVoices) throw kit::TalvoHTTPError(502);
    std::vector<kit::TTSVoice> copy = voices;
    co_return copy;
  }

  std::vector<Call> callsOf(const std::string& method) const {
    std::vector<Call> found;
    for (const auto& call : calls) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }
};

inline std::vector<kit::TTSVoice> sampleVoices() {
  return {{"aria", "Aria", "Warm and clear"}, {"orion", "Orion", "Low and steady"}};
}

/// A host manager over doubles, a picker over FakePickerService, and helpers
/// to store contexts and their files as the runtime does.
/// Tools found at once, without a login shell.
inline QCoro::Task<HostTools> quickDiscovery() {
  HostTools tools;
  tools.paths["tmux"] = "/usr/bin/tmux";
  co_return tools;
}

class WindowTest : public HostManagerTest {
 protected:
  /// As HostManagerTest's, but the developer mode's tool search answers at once.
  HostManager& linked() {
    auto o = options();
    o.discoverTools = [] { return quickDiscovery(); };
    manager = std::make_unique<HostManager>(defaults, o);
    manager->configure(link);
    manager->setAccountEnvironment(link.hostEnvironment("HOST-1"));
    kit::testing::runTask(manager->resolveTools(false));
    return *manager;
  }

  void TearDown() override {
    for (auto& process : hosts_) {
      process->kill();
      process->waitForFinished(2000);
    }
    hosts_.clear();
    HostManagerTest::TearDown();
  }

  std::shared_ptr<FakePickerService> service = std::make_shared<FakePickerService>();
  std::unique_ptr<kit::ContextPickerModel> picker = std::make_unique<kit::ContextPickerModel>(service);

  /// Stores a context of this computer (linked() first).
  runtime::RuntimeContext store(const std::string& name, runtime::RuntimeHostKind host, bool wanted = true) {
    (void)manager->localContextNames();  // builds a runtime, so the connection is known
    runtime::RuntimeContext context(name, 4100 + static_cast<int>(stored_++), "", "", "", host);
    context.desiredRunning = wanted;
    const auto account = connection();
    runtime::RuntimeFiles::directory(context.directory(account));
    runtime::RuntimeFiles::write(context, context.contextFile(account));
    return context;
  }

  void writeProgress(const runtime::RuntimeContext& context, const platform::Json& json) {
    runtime::RuntimeFiles::writeJson(json, context.stateFile(connection()));
  }

  void writeActivity(const runtime::RuntimeContext& context, const platform::Json& json) {
    runtime::RuntimeFiles::writeJson(json, context.headlessActivityFile(connection()));
  }

  /// Ends every stand-in host at once, as SIGKILL would: their pid files stay.
  void killHosts() {
    for (auto& process : hosts_) {
      process->kill();
      process->waitForFinished(2000);
    }
  }

  /// A process the runtime takes for the context's live headless host.
  void startHost(const runtime::RuntimeContext& context) {
    const auto account = connection();
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TALVO_HEADLESS_DIR"), QString::fromStdString(context.directory(account)));
    process->setProcessEnvironment(environment);
    process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 60; true"),
                                                QString::fromStdString(account.channel()), QStringLiteral("headless")});
    ASSERT_TRUE(process->waitForStarted());
    runtime::RuntimeFiles::data(std::to_string(process->processId()) + "\n", context.headlessPIDFile(account));
    hosts_.push_back(std::move(process));
  }

 private:
  std::size_t stored_ = 0;
  std::vector<std::unique_ptr<QProcess>> hosts_;
};

}  // namespace talvo::mac::testing
