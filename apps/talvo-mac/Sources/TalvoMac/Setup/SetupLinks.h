#pragma once
// Where the phone app is obtained: the product site, the same one the update
// checker reads its release manifest from.
#include <QString>
#include <QUrl>

namespace talvo::mac::SetupLinks {

inline QUrl download() { return QUrl(QStringLiteral("https://talvo.io")); }
/// The site's host name, as the link and the QR code's description show it.
inline QString downloadHost() { return download().host(); }

}  // namespace talvo::mac::SetupLinks
