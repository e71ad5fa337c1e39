#pragma once
// The network access manager for requests that may carry the account's headers.
#include <QNetworkAccessManager>

namespace talvo::kit {

/// Sends every request as TalvoBackend::dialedRequest makes it, so a localhost
/// name over plain http never reaches the system resolver, and watches every
/// reply for what its failure sentence needs (watchReply).
class LoopbackDialingNetworkAccessManager : public QNetworkAccessManager {
  Q_OBJECT

 public:
  using QNetworkAccessManager::QNetworkAccessManager;

 protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                               QIODevice* outgoingData = nullptr) override;
};

}  // namespace talvo::kit
