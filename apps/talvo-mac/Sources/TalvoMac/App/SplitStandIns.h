/*
 * Two widgets that show a fixed QuietState message in place of real content. Both take their
 * models and callbacks in the constructor and keep them as members, so an owner can already wire
 * them up. The code is all inline and needs only forward declarations of the models, because it
 * stores nothing but references and pointers to them; SettingsSheet is included in full for its
 * nested Tab type.
 */
#pragma once
// Placeholders for the split view and the menu-bar panel until they land.
#include <functional>
#include <utility>

#include <QBoxLayout>
#include <QWidget>

#include "TalvoMac/App/QuietState.h"
#include "TalvoMac/Setup/SettingsSheet.h"

namespace talvo::kit {
class ContextPickerModel;
}

namespace talvo::mac {

class AppModel;
class ConversationStore;
class HostManager;
class MacAudioController;

namespace standin {

class MainSplitView : public QWidget {
 public:
  MainSplitView(kit::ContextPickerModel& contexts, ConversationStore& conversation, HostManager& host,
                std::function<void(SettingsSheet::Tab)> openSettings, MacAudioController* audio,
                bool healthUnavailable, QWidget* parent = nullptr)
      : QWidget(parent), contexts_(contexts), conversation_(conversation), host_(host),
        openSettings_(std::move(openSettings)), audio_(audio), healthUnavailable_(healthUnavailable) {
    setObjectName(QStringLiteral("MainSplitView"));
    // Constructing the layout with this installs it on the widget, and the QuietState is a child,
    // so both are deleted with the view.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QuietState(QStringLiteral("Contexts"), QStringLiteral("Linked."), QStringLiteral("tray"), this));
  }
  bool healthUnavailable() const { return healthUnavailable_; }
  // Stores the flag without a repaint, as nothing drawn here depends on it.
  void setHealthUnavailable(bool unavailable) { healthUnavailable_ = unavailable; }
  MacAudioController* audio() const { return audio_; }
  kit::ContextPickerModel& contexts() const { return contexts_; }

 private:
  // Held by reference, so these objects must outlive the view.
  kit::ContextPickerModel& contexts_;
  ConversationStore& conversation_;
  HostManager& host_;
  std::function<void(SettingsSheet::Tab)> openSettings_;
  // A pointer, unlike the references above, so it can be null; audio() returns it unchecked.
  MacAudioController* audio_;
  bool healthUnavailable_;
};

class HostMenuView : public QWidget {
 public:
  HostMenuView(AppModel& app, std::function<void()> open, std::function<void()> setUp, QWidget* parent = nullptr)
      : QWidget(parent), app_(app), open_(std::move(open)), setUp_(std::move(setUp)) {
    setObjectName(QStringLiteral("HostMenuView"));
    setFixedWidth(340);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QuietState(QStringLiteral("Talvo"), QStringLiteral("At home on your computer"),
                                     QStringLiteral("pawprint.fill"), this));
  }

 private:
  AppModel& app_;
  std::function<void()> open_;
  std::function<void()> setUp_;
};

}  // namespace standin
}  // namespace talvo::mac
