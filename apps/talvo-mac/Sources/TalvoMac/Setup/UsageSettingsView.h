#pragma once
// The Usage tab: the account's spend, the plan usage of each provider and a
// Refresh button. It asks the backend itself, with the saved link.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QWidget>

#include "TalvoKit/Cards/AccountSpendSection.h"
#include "TalvoKit/Cards/PlanUsageWindow.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/Credentials.h"

class QNetworkAccessManager;
class QVBoxLayout;

namespace talvo::mac {

class UsageSettingsView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* unlinkedText = "Link this Mac to see usage.";
  static constexpr const char* failureLeadIn = "Couldn't load usage: ";
  static constexpr const char* emptyText = "No provider usage reported yet";
  static constexpr const char* footerText =
      "Reported by this Mac every 5 minutes. Codex is only as fresh as its last turn. Say \u201cwhat's my "
      "usage\u201d or \u201chow much claude do I have left\u201d.";

  /// `network` is the session of its requests (the kit's shared one when
  /// null); `clock` gives the rows their time (BootClock when null).
  explicit UsageSettingsView(Credentials credentials, QNetworkAccessManager* network = nullptr,
                             std::shared_ptr<kit::AsyncClock> clock = nullptr, QWidget* parent = nullptr);

  const std::optional<kit::AccountSpendSection::Outcome>& account() const { return account_; }
  const std::optional<std::vector<kit::PlanUsageWindow>>& windows() const { return windows_; }
  const std::optional<std::string>& error() const { return error_; }

  /// Both reports, requested at once; the account's is stored first. A load
  /// stores a result only when no later-started load stored its own.
  QCoro::Task<void> load();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void render();

  Credentials credentials_;
  QNetworkAccessManager* network_;
  std::shared_ptr<kit::AsyncClock> clock_;
  std::optional<kit::AccountSpendSection::Outcome> account_;
  std::optional<std::vector<kit::PlanUsageWindow>> windows_;
  std::optional<std::string> error_;
  std::uint64_t started_ = 0;
  std::uint64_t accountStoredBy_ = 0;
  std::uint64_t windowsStoredBy_ = 0;
  bool loadedOnShow_ = false;
  std::optional<std::pair<std::optional<std::vector<kit::PlanUsageWindow>>, std::optional<std::string>>> rendered_;

  kit::AccountSpendSection* spend_ = nullptr;
  QWidget* plan_ = nullptr;
  QVBoxLayout* planLayout_ = nullptr;
};

}  // namespace talvo::mac
