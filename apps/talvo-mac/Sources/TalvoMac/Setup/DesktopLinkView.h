#pragma once
// The pairing screen: links this computer to the user's account with a pair
// code. The main window shows it in the full layout while there is no account
// session; the setup guide's link step embeds the compact layout. Each time
// it comes on display it starts a new pairing job, and so a new code; being
// hidden and shown again within one turn of the event loop (moved by a
// rebuild around it) or by the window system (minimised) keeps the job.
#include <functional>

#include <QWidget>

#include "TalvoMac/Setup/DesktopLinkContent.h"
#include "TalvoMac/Setup/DesktopLinkModel.h"

namespace talvo::mac {

class AppModel;

class DesktopLinkView : public QWidget {
  Q_OBJECT

 public:
  /// `app` must outlive the view; `showSettings` opens the settings of
  /// whoever shows the screen.
  DesktopLinkView(AppModel* app, std::function<void()> showSettings, bool compact, QWidget* parent = nullptr);
  /// The same over the given seams (tests).
  DesktopLinkView(AppModel* app, std::function<void()> showSettings, bool compact,
                  DesktopLinkModel::Environment environment, QWidget* parent = nullptr);

  DesktopLinkModel& model() const { return *model_; }
  DesktopLinkContent& content() const { return *content_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  DesktopLinkContent::Values values() const;
  void refresh();

  AppModel* app_;
  std::function<void()> showSettings_;
  bool compact_;
  DesktopLinkModel* model_;
  DesktopLinkContent* content_ = nullptr;
  /// A pairing job runs for the screen.
  bool onDisplay_ = false;
};

}  // namespace talvo::mac
