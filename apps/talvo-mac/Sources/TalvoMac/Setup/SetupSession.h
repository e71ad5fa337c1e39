#pragma once
// What the setup guide needs of the account's session: the backend's health
// rows, a refresh of them, and the conversation's events. The session adapts
// itself to this; the guide keeps only a QPointer across its awaits.
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QObject>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerEvent.h"
#include "TalvoKit/Backend/SlowAgentContext.h"

namespace talvo::mac {

class SetupSession : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  /// The backend's health rows of the account's contexts.
  virtual std::vector<kit::SlowAgentContext> health() const = 0;
  /// Brings the session's contexts and health up to date.
  virtual QCoro::Task<void> refresh() = 0;
  /// The conversation, first to last, and the same events by ID.
  virtual const std::vector<kit::LedgerEvent>& events() const = 0;
  virtual const std::unordered_map<std::string, kit::LedgerEvent>& byID() const = 0;
};

}  // namespace talvo::mac
