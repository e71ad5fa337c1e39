/*
 * Passes each request through dialedRequest, then trustedRequest, before Qt sends it.
 */
#include "TalvoKit/Backend/LoopbackDialingNetworkAccessManager.h"

#include "TalvoKit/Backend/ReplyFailure.h"
#include "TalvoKit/Backend/TalvoBackend.h"

namespace talvo::kit {

QNetworkReply* LoopbackDialingNetworkAccessManager::createRequest(Operation operation, const QNetworkRequest& request,
                                                                 QIODevice* outgoingData) {
  QNetworkReply* reply =
      QNetworkAccessManager::createRequest(operation, TalvoBackend::trustedRequest(TalvoBackend::dialedRequest(request)), outgoingData);
  // Connected before the reply is handed out, so the watcher's handlers run ahead of those the
  // caller connects.
  watchReply(reply);
  return reply;
}

}  // namespace talvo::kit
