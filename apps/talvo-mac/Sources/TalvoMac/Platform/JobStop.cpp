/*
 * Keeps one stop token per thread; each scope puts the previous one back, so nested scopes must
 * end in reverse order.
 */
#include "TalvoMac/Platform/JobStop.h"

#include <utility>

namespace talvo::mac {

namespace {
thread_local std::stop_token jobStopOfThisThread;
}  // namespace

std::stop_token currentJobStop() { return jobStopOfThisThread; }

JobStopScope::JobStopScope(std::stop_token stop) : previous_(std::exchange(jobStopOfThisThread, std::move(stop))) {}

JobStopScope::~JobStopScope() { jobStopOfThisThread = std::move(previous_); }

}  // namespace talvo::mac
