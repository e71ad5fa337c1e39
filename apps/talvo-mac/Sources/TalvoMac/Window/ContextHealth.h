#pragma once
// How a context's health reads in the sidebar: the backend's report merged
// with this computer's own progress of a headless host. The backend's busy,
// stuck, limited, sign-in and offline always win; local progress only
// refines a context the backend calls live. Pure functions of their inputs.
#include <optional>
#include <string>

#include <QLocale>
#include <QString>
#include <QTimeZone>

#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoPlatform/Time.h"

namespace talvo::mac::ContextHealth {

using Health = kit::SlowAgentContext::Health;
using Progress = std::optional<runtime::HeadlessProgress>;

/// The health the row's symbol shows.
Health displayHealth(const kit::SlowAgentContext& context, const Progress& progress);
/// Live, with the local (else the backend's) state "idle".
bool isIdle(const kit::SlowAgentContext& context, const Progress& progress);
/// The short status: the first part of the subtitle. Times read as the
/// backend's labels read them, in the locale's short time.
std::string statusText(const kit::SlowAgentContext& context, const Progress& progress,
                       const QTimeZone& zone = QTimeZone::systemTimeZone(),
                       const QLocale& locale = kit::LocalizedDates::userLocale());
/// The long status (tooltip and accessible text), with a "Last activity" line
/// when there is one.
std::string statusDetail(const kit::SlowAgentContext& context, const Progress& progress,
                         const std::optional<platform::TimePoint>& lastActivity,
                         const QTimeZone& zone = QTimeZone::systemTimeZone(),
                         const QLocale& locale = kit::LocalizedDates::userLocale());
/// The status text (unless it is "live") and the voice, joined by " · ".
std::string subtitle(const kit::SlowAgentContext& context, const Progress& progress,
                     const QTimeZone& zone = QTimeZone::systemTimeZone(),
                     const QLocale& locale = kit::LocalizedDates::userLocale());

/// The label of a bare health value ("out of usage", "needs sign-in", …).
std::string label(Health health);
/// The symbol of a health dot; the idle symbol wins over every health.
QString symbol(Health health, bool idle);

}  // namespace talvo::mac::ContextHealth
