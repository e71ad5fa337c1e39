/*
 * Checks how a context's health as the backend reports it is merged with a local progress state
 * into the words and the symbol a row shows. One parameterised test takes a table of cases, builds
 * a context and a progress value from each, and compares what ContextHealth answers for health,
 * idleness, symbol, status, detail and subtitle. The separate tests cover what the table holds
 * fixed: a missing voice, the last activity line, the reset time of a usage limit and the bare
 * labels. Inputs go in as arguments, so the cases don't depend on each other's order.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "QtPrinting.h"
#include "TalvoKit/Backend/LocalizedDates.h"
#include "TalvoMac/Window/ContextHealth.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::mac {
namespace {

using Health = ContextHealth::Health;

// One line of the merge table: the first fields are the inputs, and those from health on are the
// expected answers. It is filled by position, so a new field has to be added at the same place in
// each row below.
struct RowCase {
  const char* label;
  // The backend's word. Written as {} in the table it is an empty optional, which leaves the live
  // flag to decide: true gives live, false gives offline.
  std::optional<std::string> state;
  bool live;
  // The local state word; {} means there is no local progress at all, which is not the same as
  // "idle". A live context without progress reads "live", one with "idle" reads "Idle".
  std::optional<std::string> progress;
  Health health;
  bool idle;
  const char* symbol;
  std::string status;
  std::string detail;
  std::string subtitle;  // with the voice "aria"
};

// Name and voice are the same for each case, so a difference in the answers comes from the state,
// the live flag or the progress.
kit::SlowAgentContext contextOf(const RowCase& c) {
  kit::SlowAgentContext context;
  context.name = "research";
  context.live = c.live;
  context.state = c.state;
  context.voice = "aria";
  return context;
}

// Keeps an absent progress absent instead of passing on a progress with an empty state word.
ContextHealth::Progress progressOf(const RowCase& c) {
  if (!c.progress) return std::nullopt;
  runtime::HeadlessProgress progress;
  progress.state = *c.progress;
  return progress;
}

class ContextHealthRowTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(ContextHealthRowTest, MergesTheBackendWithTheLocalProgress) {
  const RowCase& c = GetParam();
  const auto context = contextOf(c);
  const auto progress = progressOf(c);
  EXPECT_EQ(ContextHealth::displayHealth(context, progress), c.health);
  EXPECT_EQ(ContextHealth::isIdle(context, progress), c.idle);
  // Asked with the expected health and idleness, not the computed ones, so a wrong merge shows up
  // in the two checks above and this one tests the choice of symbol alone.
  EXPECT_EQ(ContextHealth::symbol(c.health, c.idle), QString::fromUtf8(c.symbol));
  EXPECT_EQ(ContextHealth::statusText(context, progress), c.status);
  // Without a last activity the detail stays on one line; the second line has its own test further
  // down.
  EXPECT_EQ(ContextHealth::statusDetail(context, progress, std::nullopt), c.detail);
  EXPECT_EQ(ContextHealth::subtitle(context, progress), c.subtitle);
}

// Short names that keep the table readable. They are Health values, not to be confused with the
// live field of RowCase.
const auto live = Health::live;
const auto busy = Health::busy;
const auto offline = Health::offline;

// The label becomes part of the test's name, so it must be unique in the table and made of
// letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Rows, ContextHealthRowTest,
    ::testing::Values(
        RowCase{"backendBusyLocalWaiting", "busy", true, "waiting", busy, false, "circle.dotted.circle",
                "Waiting for your approval", "Waiting for your approval", "Waiting for your approval \u00B7 aria"},
        RowCase{"backendBusyNoProgress", "busy", true, {}, busy, false, "circle.dotted.circle", "busy",
                "Busy with a turn", "busy \u00B7 aria"},
        RowCase{"backendBusyLocalIdle", "busy", true, "idle", busy, false, "circle.dotted.circle", "busy",
                "Busy with a turn", "busy \u00B7 aria"},
        RowCase{"liveLocalIdle", "live", true, "idle", live, true, "moon.zzz", "Idle", "Idle", "Idle \u00B7 aria"},
        RowCase{"liveNoProgress", "live", true, {}, live, false, "checkmark.circle", "live",
                "Live and ready for a turn", "aria"},
        RowCase{"liveLocalBusy", "live", true, "busy", busy, false, "circle.dotted.circle", "Working",
                "Busy with a turn", "Working \u00B7 aria"},
        RowCase{"liveLocalWaiting", "live", true, "waiting", busy, false, "circle.dotted.circle",
                "Waiting for your approval", "Waiting for your approval", "Waiting for your approval \u00B7 aria"},
        RowCase{"liveLocalStarting", "live", true, "starting", live, false, "checkmark.circle", "Starting", "Starting",
                "Starting \u00B7 aria"},
        RowCase{"liveLocalLimited", "live", true, "limited", Health::limited, false, "hourglass", "Out of usage",
                "Out of usage", "Out of usage \u00B7 aria"},
        RowCase{"liveLocalSignIn", "live", true, "auth_required", Health::authRequired, false,
                "person.crop.circle.badge.exclamationmark", "Claude needs you to sign in",
                "Claude needs you to sign in", "Claude needs you to sign in \u00B7 aria"},
        RowCase{"liveLocalUnknownWord", "live", true, "thinking", live, false, "checkmark.circle", "live",
                "Live and ready for a turn", "aria"},
        RowCase{"stuckWinsOverProgress", "stuck", true, "busy", Health::stuck, false, "exclamationmark.circle",
                "stuck", "Stuck waiting for progress", "stuck \u00B7 aria"},
        RowCase{"backendLimited", "limited", true, "idle", Health::limited, false, "hourglass", "out of usage",
                "out of usage", "out of usage \u00B7 aria"},
        RowCase{"backendSignIn", "auth_required", false, {}, Health::authRequired, false,
                "person.crop.circle.badge.exclamationmark", "needs sign-in", "needs sign-in",
                "needs sign-in \u00B7 aria"},
        RowCase{"backendOfflineLocalIdle", "offline", true, "idle", offline, false, "moon", "offline",
                "Offline \u00B7 Idle", "offline \u00B7 aria"},
        RowCase{"noStateLive", {}, true, {}, live, false, "checkmark.circle", "live", "Live and ready for a turn",
                "aria"},
        RowCase{"noStateNotLiveLocalBusy", {}, false, "busy", offline, false, "moon", "offline",
                "Offline \u00B7 Working", "offline \u00B7 aria"},
        RowCase{"noStateNotLiveUnknownProgress", {}, false, "thinking", offline, false, "moon", "offline", "Offline",
                "offline \u00B7 aria"},
        RowCase{"backendIdleWordLive", "idle", true, {}, live, true, "moon.zzz", "Idle", "Idle", "Idle \u00B7 aria"},
        RowCase{"backendUnknownWordNotLive", "sleeping", false, {}, offline, false, "moon", "offline", "Offline",
                "offline \u00B7 aria"},
        RowCase{"backendLiveBeatsFlag", "live", false, {}, live, false, "checkmark.circle", "live",
                "Live and ready for a turn", "aria"}),
    [](const auto& info) { return std::string(info.param.label); });

// Plain "live" is not worth a subtitle, so without a voice the text is empty. A busy context
// without a voice shows its word with no separator after it.
TEST(ContextHealthTest, TheSubtitleLeavesOutWhatIsAbsent) {
  kit::SlowAgentContext context;
  context.name = "talvo";
  context.live = true;
  EXPECT_EQ(ContextHealth::subtitle(context, std::nullopt), "");
  context.state = "busy";
  EXPECT_EQ(ContextHealth::subtitle(context, std::nullopt), "busy");
}

TEST(ContextHealthTest, TheLastActivityIsASecondLine) {
  kit::SlowAgentContext context;
  context.name = "talvo";
  context.live = true;
  const auto at = *platform::parseIso8601("2026-03-14T15:05:00Z");
  const QTimeZone utc = QTimeZone::utc();
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  // The expected text comes from the same formatter with the same zone and locale, so the test
  // does not pin the exact spacing and punctuation of the locale data.
  const std::string formatted = kit::LocalizedDates::abbreviatedDateShortTime(at, utc, english);
  EXPECT_EQ(ContextHealth::statusDetail(context, std::nullopt, at, utc, english),
            "Live and ready for a turn\nLast activity " + formatted);
  // Since both sides share the formatter, this makes sure it really wrote a date and did not
  // return an empty text.
  EXPECT_NE(formatted.find("2026"), std::string::npos);
}

TEST(ContextHealthTest, ALocalLimitReadsItsResetTimeAsTheBackendsRowsDo) {
  const auto resets = *platform::parseIso8601("2026-03-14T22:12:00Z");
  const QTimeZone utc = QTimeZone::utc();
  // With the zone fixed to UTC, 22:12 is 10:12 PM for the American locale, while the German one
  // keeps 22:12. The mark is the part of the text each must contain.
  const struct {
    QLocale locale;
    const char* mark;  // what the locale's short time shows and a 24-hour clock does not
  } cases[] = {{QLocale(QLocale::English, QLocale::UnitedStates), "PM"},
               {QLocale(QLocale::German, QLocale::Germany), "22:12"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale.name().toStdString());
    // This context has no backend state, so the limit can come only from the progress. The
    // reported copy below gets the same limit through its backend fields instead.
    kit::SlowAgentContext local;
    local.name = "research";
    local.live = true;
    runtime::HeadlessProgress progress;
    progress.state = "limited";
    progress.limit = runtime::RuntimeLimit{"usage_limit", resets, "Limit reached"};
    const std::string status = ContextHealth::statusText(local, progress, utc, c.locale);
    EXPECT_NE(status.find(c.mark), std::string::npos) << status;

    kit::SlowAgentContext reported = local;
    reported.state = "limited";
    reported.limitResetsAt = "2026-03-14T22:12:00Z";
    const std::string backend = reported.healthLabel(resets, utc, c.locale);
    // The two texts differ in their first letter, "Out" against "out", so the backend's opening
    // words are cut off and the rest, the time, is compared exactly.
    EXPECT_EQ(status, "Out of usage until " + backend.substr(std::string("out of usage until ").size()));
    EXPECT_EQ(ContextHealth::subtitle(local, progress, utc, c.locale), status);
  }
}

// The label for a health alone, with no progress and no idleness to change it.
TEST(ContextHealthTest, BareHealthLabels) {
  const std::pair<Health, std::string> labels[] = {
      {Health::live, "live"},          {Health::busy, "busy"},
      {Health::stuck, "stuck"},        {Health::limited, "out of usage"},
      {Health::authRequired, "needs sign-in"}, {Health::offline, "offline"},
  };
  for (const auto& [health, label] : labels) EXPECT_EQ(ContextHealth::label(health), label);
}

}  // namespace
}  // namespace talvo::mac
