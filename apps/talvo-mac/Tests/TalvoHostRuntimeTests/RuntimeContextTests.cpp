#include <gtest/gtest.h>

#include <string>

#include "TalvoHostRuntime/Configuration/RuntimeContext.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"

namespace talvo::runtime {
namespace {

const std::string kNameRule = "Use 1\u201332 lowercase letters, numbers, hyphens or underscores. auto is reserved.";

RuntimeConnection contextConnection() {
  return RuntimeConnection("https://api.talvo.example", "user-42", {{"A", "b"}}, "/rt", "/state", "/c/claude",
                           RuntimePermission::automatic, "/h");
}

TEST(RuntimeContextName, AcceptedAndRefusedNames) {
  const std::string longest(32, 'a');
  for (const std::string& name :
       {std::string("a"), std::string("7"), std::string("a-b_c"), longest, std::string("autos"),
        std::string("auto1"), std::string("0-"), std::string("z_")}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(RuntimeContext::validateName(name));
  }
  for (const std::string& name :
       {std::string(), std::string("auto"), std::string("-a"), std::string("_a"), std::string("Ab"),
        std::string("a.b"), std::string("a b"), longest + "a", std::string("a\n"), std::string("\na"),
        std::string("caf\u00e9"), std::string("a/b"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    try {
      RuntimeContext::validateName(name);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeFailure& failure) {
      EXPECT_EQ(failure.message(), kNameRule);
    }
  }
}

TEST(RuntimeContext, ConstructorChecksTheNameAndFillsDefaults) {
  EXPECT_THROW(RuntimeContext("Main", 4000), RuntimeFailure);
  const RuntimeContext context("main", 4000);
  EXPECT_EQ(context.model, "");
  EXPECT_EQ(context.effort, "");
  EXPECT_EQ(context.charter, "");
  EXPECT_FALSE(context.desiredRunning);
  EXPECT_EQ(context.host, RuntimeHostKind::tmux);
  EXPECT_FALSE(context.inheritUserSettings);
}

TEST(RuntimeContext, PathsAndTmuxNames) {
  const auto conn = contextConnection();
  const RuntimeContext context("main", 4000);
  const std::string directory = "/state/" + conn.accountID() + "/main";
  EXPECT_EQ(context.directory(conn), directory);
  EXPECT_EQ(context.workspace(conn), directory + "/workspace");
  EXPECT_EQ(context.stateFile(conn), directory + "/progress.json");
  EXPECT_EQ(context.contextFile(conn), directory + "/context.json");
  EXPECT_EQ(context.session(conn), "talvo-" + conn.accountID() + "-main");
  EXPECT_EQ(context.target(conn), "=talvo-" + conn.accountID() + "-main:");
}

TEST(RuntimeContextCoding, RoundTripWritesAllEightKeys) {
  RuntimeContext context("main", 4123, "opus", "high", "Line one\n\"two\" \u00e9", RuntimeHostKind::headless, true);
  context.desiredRunning = true;
  const Json json = context.toJson();
  EXPECT_EQ(json, Json::parse(R"({"name":"main","port":4123,"model":"opus","effort":"high",
      "charter":"Line one\n\"two\" \u00e9","desiredRunning":true,"host":"headless","inheritUserSettings":true})"));
  EXPECT_EQ(RuntimeContext::fromJson(json), context);

  const RuntimeContext plain("x", 1);
  EXPECT_EQ(plain.toJson().size(), 8u);
  EXPECT_EQ(RuntimeContext::fromJson(plain.toJson()), plain);
}

TEST(RuntimeContextCoding, MissingOrNullHostAndInheritReadAsTmuxAndFalse) {
  for (const char* text : {
           R"({"name":"main","port":1,"model":"","effort":"","charter":"","desiredRunning":true})",
           R"({"name":"main","port":1,"model":"","effort":"","charter":"","desiredRunning":true,
               "host":null,"inheritUserSettings":null})",
       }) {
    const auto context = RuntimeContext::fromJson(Json::parse(text));
    EXPECT_EQ(context.host, RuntimeHostKind::tmux);
    EXPECT_FALSE(context.inheritUserSettings);
    EXPECT_TRUE(context.desiredRunning);
  }
}

TEST(RuntimeContextCoding, ReadingDoesNotCheckTheNameRule) {
  const auto context = RuntimeContext::fromJson(
      Json::parse(R"({"name":"Not Valid","port":1,"model":"","effort":"","charter":"","desiredRunning":false})"));
  EXPECT_EQ(context.name, "Not Valid");
}

TEST(RuntimeContextCoding, MalformedDocumentsAreUnreadable) {
  const Json good = RuntimeContext("main", 4000).toJson();
  std::vector<Json> bad;
  for (const char* key : {"name", "port", "model", "effort", "charter", "desiredRunning"}) {
    Json missing = good;
    missing.erase(key);
    bad.push_back(missing);
  }
  for (auto [key, value] : std::vector<std::pair<const char*, Json>>{
           {"host", "screen"},
           {"host", "Tmux"},
           {"port", "4000"},
           {"port", 4000.5},
           {"port", 70000},
           {"desiredRunning", 1},
           {"inheritUserSettings", "true"},
           {"charter", nullptr},
       }) {
    Json changed = good;
    changed[key] = value;
    bad.push_back(changed);
  }
  for (const auto& document : bad) {
    SCOPED_TRACE(document.dump());
    EXPECT_ANY_THROW(RuntimeContext::fromJson(document));
  }
}

}  // namespace
}  // namespace talvo::runtime
