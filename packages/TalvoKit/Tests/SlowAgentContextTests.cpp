/*
 * Checks how agent context rows, the response that lists them and the voice catalogue decode from
 * JSON, and which labels and flags follow from a row. Absent and null optionals decode alike,
 * while a missing required key or a wrong type throws. The label tests skip JSON and fill the
 * struct by position, so the order of its fields matters: name, live, state, tokens, window,
 * voice, voice source, type and reset time. Time, zone and locale are passed in where a label
 * needs them, which keeps the results the same on any machine.
 */
#include <gtest/gtest.h>

#include "TalvoKit/Backend/SlowAgentContext.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::kit {
namespace {

using platform::Json;
using Health = SlowAgentContext::Health;

SlowAgentContext row(Json json) { return SlowAgentContext::fromJson(json); }

TEST(SlowAgentContext, AMinimalRowDecodesWithEveryOptionalAbsent) {
  const SlowAgentContext context = row({{"name", "work"}, {"live", true}});
  EXPECT_EQ(context, (SlowAgentContext{"work", true}));
  EXPECT_EQ(context.id(), "work");
  EXPECT_EQ(context.health(), Health::live);
  EXPECT_EQ(context.healthLabel(), "live");
  EXPECT_FALSE(context.sizeLabel());
  EXPECT_FALSE(context.isPastHandoff());
  EXPECT_FALSE(context.isInstance());
  EXPECT_FALSE(context.hasPickedVoice());
}

TEST(SlowAgentContext, DecodesEveryFieldAndNullAsAbsent) {
  // Gives each field a value of its own, so two swapped fields would show. The key "unknown" must
  // be ignored, which lets a server add fields.
  const SlowAgentContext context = row({{"name", "work-2"},
                                        {"live", false},
                                        {"state", "busy"},
                                        {"context_tokens", 1234},
                                        {"context_window", 200000},
                                        {"voice", "aoede"},
                                        {"voice_source", "user"},
                                        {"type", "work"},
                                        {"limit_resets_at", "2026-03-01T12:00:00Z"},
                                        {"unknown", {1, 2}}});
  EXPECT_EQ(context, (SlowAgentContext{"work-2", false, "busy", 1234, 200000, "aoede", "user", "work",
                                       "2026-03-01T12:00:00Z"}));
  // Only optional keys may be null; a null "live" is an error in the next test.
  const SlowAgentContext nulls = row({{"name", "n"}, {"live", true}, {"state", nullptr}, {"context_tokens", nullptr},
                                      {"voice", nullptr}, {"type", nullptr}});
  EXPECT_EQ(nulls, (SlowAgentContext{"n", true}));
}

TEST(SlowAgentContext, RequiredKeysMustBePresentAndTyped) {
  // An optional key may be missing, but if present it must have the right type: the token count
  // "12" as a string fails the row.
  for (const Json& json : {Json{{"name", "n"}}, Json{{"live", true}}, Json{{"name", "n"}, {"live", nullptr}},
                           Json{{"name", 3}, {"live", true}}, Json{{"name", "n"}, {"live", "true"}},
                           Json{{"name", "n"}, {"live", true}, {"context_tokens", "12"}}, Json::array()}) {
    EXPECT_THROW(row(json), platform::JsonError) << json.dump();
  }
}

TEST(SlowAgentContext, HealthPrefersANamedStateOverTheLiveFlag) {
  struct Case {
    std::optional<std::string> state;
    bool live;
    Health health;
    const char* label;
  };
  // A known state wins over the flag in either direction: "busy" with live false is busy, and
  // "offline" with live true is offline. Unknown names such as "sleeping", and "Busy" with its
  // capital, fall back to the flag.
  const Case cases[] = {
      {std::nullopt, true, Health::live, "live"},
      {std::nullopt, false, Health::offline, "offline"},
      {"sleeping", false, Health::offline, "offline"},
      {"sleeping", true, Health::live, "live"},
      {"Busy", true, Health::live, "live"},
      {"busy", false, Health::busy, "busy"},
      {"stuck", true, Health::stuck, "stuck"},
      {"offline", true, Health::offline, "offline"},
      {"live", false, Health::live, "live"},
      {"auth_required", true, Health::authRequired, "needs sign-in"},
      {"auth_required", false, Health::authRequired, "needs sign-in"},
      {"limited", true, Health::limited, "out of usage"},
  };
  for (const Case& c : cases) {
    SlowAgentContext context{"n", c.live, c.state};
    EXPECT_EQ(context.health(), c.health) << c.state.value_or("-");
    EXPECT_EQ(context.healthLabel(), c.label) << c.state.value_or("-");
  }
  // Conversion uses the spelling sent in JSON, with the underscore, and not the enumerator's name.
  // An unknown name gives none instead of a default.
  EXPECT_EQ(healthFromString("auth_required"), Health::authRequired);
  EXPECT_EQ(healthFromString("authRequired"), std::nullopt);
  EXPECT_EQ(toString(Health::authRequired), "auth_required");
}

TEST(SlowAgentContext, LimitedLabelShowsTheResetTime) {
  // Fixed here because the clock format and the day boundary depend on them.
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  const QTimeZone zone("America/New_York");
  ASSERT_TRUE(zone.isValid());
  const auto now = *platform::parseIso8601("2026-03-10T14:00:00Z");  // 10:00 in New York
  auto label = [&](std::optional<std::string> resets) {
    return SlowAgentContext{"n", true, "limited", {}, {}, {}, {}, {}, resets}.healthLabel(now, zone, us);
  };
  const std::string nnbsp = "\u202F";  // ICU's space before AM/PM
  // New York is four hours behind UTC on this date, so 19:30 UTC is 15:30 there. It falls on the
  // same local day as now, so the label shows the time alone.
  EXPECT_EQ(label("2026-03-10T19:30:00Z"), "out of usage until 3:30" + nnbsp + "PM");
  EXPECT_EQ(label("2026-03-10T19:30:00.500Z"), "out of usage until 3:30" + nnbsp + "PM");
  // Another local day adds the date, as the time alone would be ambiguous.
  EXPECT_EQ(label("2026-03-11T19:30:00Z"), "out of usage until Mar 11, 2026, 3:30" + nnbsp + "PM");
  // A reset time that cannot be parsed gives the same label as a missing one, not an error.
  EXPECT_EQ(label("tomorrow"), "out of usage");
  EXPECT_EQ(label(std::nullopt), "out of usage");
}

TEST(SlowAgentContext, SizeLabelAndHandoff) {
  struct Case {
    std::int64_t tokens;
    const char* size;
    bool pastHandoff;
  };
  // The label rounds to the nearest thousand, so 499 gives 0k and 500 gives 1k. The handoff test
  // uses the exact count: 149999 is shown as 150k but is not past it, and 150000 is. For
  // INT64_MAX, adding 500 before dividing would overflow; the expected label keeps the whole
  // thousands, 9223372036854775.
  const Case cases[] = {{0, "0k", false},       {499, "0k", false},         {500, "1k", false},
                        {149999, "150k", false}, {150000, "150k", true},     {1234567, "1235k", true},
                        {INT64_MAX, "9223372036854775k", true}};
  for (const Case& c : cases) {
    SlowAgentContext context{"n", true, std::nullopt, c.tokens};
    EXPECT_EQ(context.sizeLabel(), c.size) << c.tokens;
    EXPECT_EQ(context.isPastHandoff(), c.pastHandoff) << c.tokens;
  }
}

TEST(SlowAgentContext, InstanceAndPickedVoice) {
  // The name stays the same in all three calls, so the type alone changes the result.
  auto withType = [](std::optional<std::string> type) {
    return SlowAgentContext{"work", true, {}, {}, {}, {}, {}, type}.isInstance();
  };
  EXPECT_FALSE(withType("work"));
  EXPECT_FALSE(withType(std::nullopt));
  EXPECT_TRUE(withType("research"));

  // The voice itself stays unset here: the answer depends on its source. "explicit" and "user"
  // count as picked, and case matters.
  auto withSource = [](std::optional<std::string> source) {
    return SlowAgentContext{"work", true, {}, {}, {}, {}, source}.hasPickedVoice();
  };
  EXPECT_TRUE(withSource("explicit"));
  EXPECT_TRUE(withSource("user"));
  EXPECT_FALSE(withSource("User"));
  EXPECT_FALSE(withSource("default"));
  EXPECT_FALSE(withSource(std::nullopt));
}

TEST(SlowAgentContextsResponse, DecodesWithOptionalRouting) {
  const Json contexts = Json::array({{{"name", "talvo"}, {"live", true}}, {{"name", "work"}, {"live", false}}});
  const auto full = SlowAgentContextsResponse::fromJson(
      {{"active", "work"}, {"contexts", contexts}, {"auto", true}, {"last_routed", "talvo"}});
  EXPECT_EQ(full, (SlowAgentContextsResponse{"work", {{"talvo", true}, {"work", false}}, true, "talvo"}));

  // An absent and a null "auto" must both leave automatic routing off. The loop's rows are const,
  // so each is copied before the required keys are added.
  for (const Json& routing : {Json::object(), Json{{"auto", nullptr}}}) {
    Json json = routing;
    json["active"] = "talvo";
    json["contexts"] = contexts;
    const auto response = SlowAgentContextsResponse::fromJson(json);
    EXPECT_FALSE(response.autoRouting);
    EXPECT_FALSE(response.lastRouted);
  }
  EXPECT_THROW(SlowAgentContextsResponse::fromJson({{"contexts", contexts}}), platform::JsonError);
  // One context without "live" fails the whole response; the list is not returned with that row
  // left out.
  EXPECT_THROW(SlowAgentContextsResponse::fromJson(
                   {{"active", "talvo"}, {"contexts", Json::array({{{"name", "talvo"}}})}}),
               platform::JsonError);
}

TEST(TTSVoiceCatalog, OneIncompleteVoiceFailsTheCatalog) {
  const Json good = {{"id", "aoede"}, {"name", "Aoede"}, {"description", "Breezy"}};
  EXPECT_EQ(TTSVoiceCatalog::fromJson({{"voices", {good}}}).voices, (std::vector<TTSVoice>{{"aoede", "Aoede", "Breezy"}}));
  // The second voice has no description, so even the complete first one is not returned.
  EXPECT_THROW(TTSVoiceCatalog::fromJson({{"voices", {good, {{"id", "puck"}, {"name", "Puck"}}}}}), platform::JsonError);
  // The "voices" key is required; its absence is not read as an empty catalogue.
  EXPECT_THROW(TTSVoiceCatalog::fromJson(Json::object()), platform::JsonError);
}

}  // namespace
}  // namespace talvo::kit
