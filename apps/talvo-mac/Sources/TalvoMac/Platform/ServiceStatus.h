#pragma once
// Registration state of something the system starts for us (the background
// agent, the app at login), in the four states the views know.
#include <QString>

namespace talvo::mac {

enum class ServiceStatus { notRegistered, enabled, requiresApproval, notFound };

QString toString(ServiceStatus status);

}  // namespace talvo::mac
