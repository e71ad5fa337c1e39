#pragma once
// One state of the pairing screen, drawn from plain values: the header with
// this computer's name, the pair code with its QR code and countdown, the
// expired state, the progress while a code is requested, the failure notice
// and the buttons. It calls no service; every button runs an action it is given.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QImage>
#include <QString>
#include <QWidget>

#include "TalvoKit/Backend/DesktopPairing.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoPlatform/Time.h"

class QLabel;
class QVBoxLayout;

namespace talvo::mac {

class DesktopLinkContent : public QWidget {
  Q_OBJECT

 public:
  struct Values {
    /// This computer's name, shown in the header.
    QString hostname;
    /// The code on screen.
    std::optional<kit::DesktopPairCode> pair;
    bool expired = false;
    /// The failure text to show.
    std::optional<std::string> error;
    /// Approved credentials wait to be saved.
    bool hasReceivedCredentials = false;
    /// Complete credentials are stored, so the saved session can be retried.
    bool hasSavedSession = false;
    std::function<void()> newCode;
    std::function<void()> saveSession;
    std::function<void()> retrySession;
    std::function<void()> showSettings;
    /// The setup guide's layout: no header, scroll view, padding or background.
    bool compact = false;

    /// Whether both draw the same picture (the actions are not compared).
    bool looksLike(const Values& other) const;
  };

  /// `clock` drives the countdown; the system clock when null.
  explicit DesktopLinkContent(Values values, std::shared_ptr<kit::AsyncClock> clock = nullptr,
                              QWidget* parent = nullptr);

  const Values& values() const { return values_; }
  /// Draws the new values; nothing is rebuilt when they look the same.
  void setValues(Values values);

  /// The UTF-8 bytes of `text` as a QR code at error-correction level M:
  /// 8 pixels per module, black on white, with a two-module quiet zone.
  /// Nothing when the text cannot be encoded (empty or too long).
  static std::optional<QImage> qrImage(const std::string& text);

  /// "Expires in m:ss" for the whole seconds (truncated) from `now` to `expiry`; "0:00" once past.
  static QString countdownText(platform::TimePoint expiry, platform::TimePoint now);
  /// "Pairing code 1 2 3 4 5 6": every character of the code, one space apart.
  static QString codeAccessibleName(const std::string& code);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void buildFrame();
  void rebuild();
  QWidget* makeHeader();
  void addCodeState(QVBoxLayout* stack);
  QWidget* makeExpiredState();
  QWidget* makeProgress();
  void tick();

  Values values_;
  std::shared_ptr<kit::AsyncClock> clock_;
  /// Holds the shown state's stack: the scroll area's widget, or the view itself.
  QWidget* stackHolder_ = nullptr;
  QWidget* stack_ = nullptr;
  QLabel* countdown_ = nullptr;
  std::optional<platform::TimePoint> expiry_;
  std::string focusedCode_;  // the last code handed the keyboard focus
};

}  // namespace talvo::mac
