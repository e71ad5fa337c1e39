/*
 * Turns a backend context and the optional headless progress into one health value, and builds the
 * sidebar's strings on top of it. displayHealth settles the precedence and isIdle builds on its
 * answer; statusText picks between the backend's label and the progress text, and statusDetail and
 * subtitle wrap what it returns. Nothing is kept between calls. statusText takes the current time
 * itself and hands it to the label.
 */
#include "TalvoMac/Window/ContextHealth.h"

#include <chrono>

namespace talvo::mac::ContextHealth {

namespace {

// Empty both for a missing state and for one that names no health; the callers then fall back to
// the live flag.
std::optional<Health> backendHealth(const kit::SlowAgentContext& context) {
  return context.state ? kit::healthFromString(*context.state) : std::nullopt;
}

std::optional<std::string> progressText(const Progress& progress, const QTimeZone& zone, const QLocale& locale) {
  if (!progress) return std::nullopt;
  return progress->statusText(
      [&](platform::TimePoint time) { return kit::LocalizedDates::shortTime(time, zone, locale); });
}

bool waiting(const Progress& progress) { return progress && progress->state == "waiting"; }

}  // namespace

// A backend health other than live returns at once: backend busy with local progress "idle" stays
// busy. Backend live with progress "waiting" gives busy. With no backend health and the live flag
// off, the result is offline whatever the progress says.
Health displayHealth(const kit::SlowAgentContext& context, const Progress& progress) {
  const auto backend = backendHealth(context);
  if (backend && *backend != Health::live) return *backend;
  // The live flag only counts while the backend names no health.
  if (backend || context.live) {
    if (!progress) return Health::live;
    if (waiting(progress)) return Health::busy;
    // A progress state that names no health counts as live. isIdle needs "idle" to come out as
    // live here.
    return kit::healthFromString(progress->state).value_or(Health::live);
  }
  return Health::offline;
}

bool isIdle(const kit::SlowAgentContext& context, const Progress& progress) {
  if (displayHealth(context, progress) != Health::live) return false;
  // Once there is local progress, its state alone decides; the backend's "idle" counts only
  // without it.
  if (progress) return progress->state == "idle";
  return context.state == "idle";
}

std::string statusText(const kit::SlowAgentContext& context, const Progress& progress, const QTimeZone& zone,
                       const QLocale& locale) {
  const auto backend = backendHealth(context);
  // Backend busy gives way only to a waiting progress, whose text says more than the plain label:
  // busy with "waiting" shows the progress text, busy with anything else shows the backend's
  // label.
  const bool backendWins = backend ? (*backend == Health::busy ? !waiting(progress) : *backend != Health::live)
                                   : !context.live;
  const auto now = std::chrono::system_clock::now();
  if (backendWins) return context.healthLabel(now, zone, locale);
  if (const auto text = progressText(progress, zone, locale)) return *text;
  if (isIdle(context, progress)) return "Idle";
  return context.healthLabel(now, zone, locale);
}

std::string statusDetail(const kit::SlowAgentContext& context, const Progress& progress,
                         const std::optional<platform::TimePoint>& lastActivity, const QTimeZone& zone,
                         const QLocale& locale) {
  const std::string status = statusText(context, progress, zone, locale);
  std::string detail;
  switch (displayHealth(context, progress)) {
    case Health::live:
      detail = status == "live" ? "Live and ready for a turn" : status;
      break;
    case Health::busy:
      detail = waiting(progress) ? status : "Busy with a turn";
      break;
    case Health::stuck:
      detail = "Stuck waiting for progress";
      break;
    case Health::limited:
    case Health::authRequired:
      detail = status;
      break;
    case Health::offline:
      detail = "Offline";
      // The progress can outlast the backend's report, so an offline context still tells what this
      // computer last knew.
      if (const auto text = progressText(progress, zone, locale)) detail += " \u00B7 " + *text;
      break;
  }
  if (lastActivity) {
    detail += "\nLast activity " + kit::LocalizedDates::abbreviatedDateShortTime(*lastActivity, zone, locale);
  }
  return detail;
}

std::string subtitle(const kit::SlowAgentContext& context, const Progress& progress, const QTimeZone& zone,
                     const QLocale& locale) {
  std::string result;
  const std::string status = statusText(context, progress, zone, locale);
  // A live context with a voice shows the voice alone; live without a voice gives an empty string,
  // for which ContextRow hides the label.
  if (status != "live") result = status;
  if (context.voice) {
    if (!result.empty()) result += " \u00B7 ";
    result += *context.voice;
  }
  return result;
}

std::string label(Health health) {
  kit::SlowAgentContext bare;
  // Only the state is set, so healthLabel words the bare value without any details of a real
  // context.
  bare.state = std::string(kit::toString(health));
  return bare.healthLabel();
}

QString symbol(Health health, bool idle) {
  if (idle) return QStringLiteral("moon.zzz");
  switch (health) {
    case Health::live:
      return QStringLiteral("checkmark.circle");
    case Health::busy:
      return QStringLiteral("circle.dotted.circle");
    case Health::stuck:
      return QStringLiteral("exclamationmark.circle");
    case Health::limited:
      return QStringLiteral("hourglass");
    case Health::authRequired:
      return QStringLiteral("person.crop.circle.badge.exclamationmark");
    case Health::offline:
      return QStringLiteral("moon");
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new health lacks a symbol.
  return QStringLiteral("moon");
}

}  // namespace talvo::mac::ContextHealth
