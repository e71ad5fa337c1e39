#pragma once
// The app's requests follow the runtime's proxy rule (RuntimeHTTPProxy.h), so
// that both halves of the program route the same backend the same way.
#include <QList>
#include <QNetworkProxy>

#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"

namespace talvo::mac {

/// The proxies for a query as the runtime would choose them for its URL: a
/// proxy, or none; empty when the environment names a proxy that cannot be
/// used (the request then fails instead of going direct).
QList<QNetworkProxy> proxiesFor(const QNetworkProxyQuery& query,
                                const runtime::EnvironmentLookup& environment = runtime::processEnvironment());

/// Installs proxiesFor as the shared network session's proxy rule.
void provideKitProxyChoice();

}  // namespace talvo::mac
