#pragma once
// The supervision constants and rules.
#include <chrono>
#include <optional>

#include "TalvoHostRuntime/Hosts/HeadlessProgress.h"
#include "TalvoHostRuntime/Supervision/RuntimeLocalHealth.h"

namespace talvo::runtime {

namespace RuntimeSupervisorPolicy {

/// A live headless host whose heartbeat is this old or older counts as dead.
inline constexpr std::chrono::seconds heartbeatStaleAfter{180};

/// The local health of a headless context from whether its host process is
/// known, its heartbeat age in seconds and its progress record.
RuntimeLocalHealth headless(bool alive, std::optional<double> heartbeatAge,
                            const std::optional<HeadlessProgress>& progress);

}  // namespace RuntimeSupervisorPolicy
}  // namespace talvo::runtime
