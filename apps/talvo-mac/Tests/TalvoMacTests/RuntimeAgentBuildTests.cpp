#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoMac/Host/RuntimeAgentBuild.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;

class RuntimeAgentBuildTest : public testing::AppTest {};

TEST_F(RuntimeAgentBuildTest, FingerprintIsTheVersionAndTheRuntimesDigest) {
  const fs::path runtime = profile.root() / "TalvoRuntime";
  std::ofstream(runtime) << "runtime build 1";
  const RuntimeAgentBuild build = RuntimeAgentBuild::current(runtime.string(), "42");
  EXPECT_EQ(build.bundleVersion, "42");
  EXPECT_EQ(build.runtimeSigningIdentifier, platform::sha256Hex("runtime build 1"));

  std::ofstream(runtime) << "runtime build 2";
  EXPECT_NE(RuntimeAgentBuild::current(runtime.string(), "42"), build);
}

TEST_F(RuntimeAgentBuildTest, FailuresCarryTheirSentence) {
  const fs::path missing = profile.root() / "missing";
  const fs::path directory = profile.root() / "directory";
  fs::create_directories(directory);
  const struct {
    std::string runtime;
    std::string version;
    std::string message;
  } cases[] = {
      // The version is checked before the runtime is looked at.
      {missing.string(), "", "The app's bundle version is missing."},
      {missing.string(), "7", "Cannot read the runtime's signature (" + std::to_string(ENOENT) + ")."},
      {directory.string(), "7", "Cannot read the runtime's signing identifier (" + std::to_string(EISDIR) + ")."},
  };
  for (const auto& c : cases) {
    try {
      RuntimeAgentBuild::current(c.runtime, c.version);
      ADD_FAILURE() << c.runtime << " gave a fingerprint";
    } catch (const runtime::RuntimeFailure& failure) {
      EXPECT_EQ(failure.message(), c.message);
    }
  }
}

TEST(RuntimeAgentBuildRecord, ReadsOnlyCompleteRecords) {
  const RuntimeAgentBuild build{"42", "abc"};
  EXPECT_EQ(RuntimeAgentBuild::fromJson(build.toJson()), build);
  EXPECT_EQ(build.toJson().dump(), R"({"bundleVersion":"42","runtimeSigningIdentifier":"abc"})");
  for (const char* text : {R"({"bundleVersion":"42"})", R"({"bundleVersion":42,"runtimeSigningIdentifier":"abc"})",
                           R"(["42","abc"])"}) {
    EXPECT_ANY_THROW(RuntimeAgentBuild::fromJson(platform::Json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace talvo::mac
