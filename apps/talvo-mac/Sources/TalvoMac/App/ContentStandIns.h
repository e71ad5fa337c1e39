#pragma once
// Placeholders for the screens the main window shows that are not built yet:
// the pairing screen and the setup guide. Same constructors as the real
// ones, so swapping them in is an include and an alias in ContentView.cpp.
// Delete this file when they land.
#include <functional>
#include <utility>

#include <QBoxLayout>
#include <QWidget>

#include "TalvoMac/App/QuietState.h"

namespace talvo::mac {

class AppModel;
class ClaudeAccountModel;
class HostManager;
class SetupModel;

namespace standin {

class DesktopLinkView : public QWidget {
 public:
  DesktopLinkView(AppModel* app, std::function<void()> showSettings, bool compact, QWidget* parent = nullptr)
      : QWidget(parent), app_(app), showSettings_(std::move(showSettings)), compact_(compact) {
    setObjectName(QStringLiteral("DesktopLinkView"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QuietState(QStringLiteral("Link with your phone"),
                                     QStringLiteral("Pairing comes with the next build of Talvo."),
                                     QStringLiteral("iphone"), this));
  }
  AppModel* app() const { return app_; }
  bool compact() const { return compact_; }
  void showSettings() const {
    if (showSettings_) showSettings_();
  }

 private:
  AppModel* app_;
  std::function<void()> showSettings_;
  bool compact_;
};

class SetupView : public QWidget {
 public:
  SetupView(AppModel* app, SetupModel* setup, ClaudeAccountModel* account, HostManager* host,
            std::function<void()> showSettings, QWidget* parent = nullptr)
      : QWidget(parent), app_(app), setup_(setup), account_(account), host_(host),
        showSettings_(std::move(showSettings)) {
    setObjectName(QStringLiteral("SetupView"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QuietState(QStringLiteral("Set Up Talvo"),
                                     QStringLiteral("The setup guide comes with the next build of Talvo."),
                                     QStringLiteral("wand.and.stars"), this));
  }
  AppModel* app() const { return app_; }
  SetupModel* setup() const { return setup_; }
  ClaudeAccountModel* account() const { return account_; }
  HostManager* host() const { return host_; }
  void showSettings() const {
    if (showSettings_) showSettings_();
  }

 private:
  AppModel* app_;
  SetupModel* setup_;
  ClaudeAccountModel* account_;
  HostManager* host_;
  std::function<void()> showSettings_;
};

}  // namespace standin
}  // namespace talvo::mac
