/*
 * Spells each registration state as its enumerator's own name; a value outside the four
 * enumerators gives a null QString instead of a text.
 */
#include "TalvoMac/Platform/ServiceStatus.h"

namespace talvo::mac {

QString toString(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::notRegistered: return QStringLiteral("notRegistered");
    case ServiceStatus::enabled: return QStringLiteral("enabled");
    case ServiceStatus::requiresApproval: return QStringLiteral("requiresApproval");
    case ServiceStatus::notFound: return QStringLiteral("notFound");
  }
  return {};
}

}  // namespace talvo::mac
