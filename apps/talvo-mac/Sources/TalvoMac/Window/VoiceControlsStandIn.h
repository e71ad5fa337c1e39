#pragma once
// Holds the voice controls' place under the conversation and in the tray
// panel until the full controls land: one button that starts or ends a
// recording for the given context, and the controller's state in words.
#include <optional>
#include <string>

#include <QPointer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace talvo::mac {

class MacAudioController;

class VoiceControlsStandIn : public QWidget {
  Q_OBJECT
 public:
  VoiceControlsStandIn(MacAudioController* audio, std::optional<std::string> context, bool menu,
                       QWidget* parent = nullptr);

  const std::optional<std::string>& context() const { return context_; }

 private:
  void refresh();

  QPointer<MacAudioController> audio_;
  std::optional<std::string> context_;
  bool menu_;
  QLabel* status_;
  QPushButton* button_;
};

}  // namespace talvo::mac
