#pragma once
// The app's requests follow the runtime's proxy rule (RuntimeHTTPProxy.h), so
// that both halves of the program route the same backend the same way.
#include <QUrl>

#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoKit/Backend/TalvoBackend.h"

namespace talvo::mac {

/// The route for a URL as the runtime would choose it: a proxy, or none, or a
/// refusal in the runtime's words when the environment names a proxy that
/// cannot be used (the request then fails instead of going direct).
kit::TalvoBackend::ProxyRoute routeFor(const QUrl& url,
                                       const runtime::EnvironmentLookup& environment = runtime::processEnvironment());

/// Installs routeFor as the proxy rule of every network session.
void provideKitProxyChoice();

}  // namespace talvo::mac
