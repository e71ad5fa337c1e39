#include "TalvoKit/Backend/LoopbackDialingNetworkAccessManager.h"

#include "TalvoKit/Backend/TalvoBackend.h"

namespace talvo::kit {

QNetworkReply* LoopbackDialingNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                                 QIODevice* outgoingData) {
  return QNetworkAccessManager::createRequest(operation, TalvoBackend::dialedRequest(request), outgoingData);
}

}  // namespace talvo::kit
