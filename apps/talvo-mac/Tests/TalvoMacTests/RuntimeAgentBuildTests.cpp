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

TEST_F(RuntimeAgentBuildTest, FingerprintIsTheVersionTheRuntimesDigestAndItsPath) {
  const fs::path runtime = profile.root() / "TalvoRuntime";
  std::ofstream(runtime) << "runtime build 1";
  const RuntimeAgentBuild build = RuntimeAgentBuild::current(runtime.string(), "42");
  EXPECT_EQ(build.bundleVersion, "42");
  EXPECT_EQ(build.runtimeSigningIdentifier, platform::sha256Hex("runtime build 1"));
  EXPECT_EQ(build.runtimePath, runtime.string());

  // A byte-identical copy elsewhere is another build: the service names one path.
  const fs::path copy = profile.root() / "installed" / "TalvoRuntime";
  fs::create_directories(copy.parent_path());
  fs::copy_file(runtime, copy);
  EXPECT_NE(RuntimeAgentBuild::current(copy.string(), "42"), build);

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
  const RuntimeAgentBuild build{"42", "abc", "/usr/lib/talvo/runtime/TalvoRuntime"};
  EXPECT_EQ(RuntimeAgentBuild::fromJson(build.toJson()), build);
  EXPECT_EQ(build.toJson().dump(),
            R"({"bundleVersion":"42","runtimePath":"/usr/lib/talvo/runtime/TalvoRuntime",)"
            R"("runtimeSigningIdentifier":"abc"})");
  // A record written before the path was kept still reads, and matches no current build.
  const RuntimeAgentBuild old =
      RuntimeAgentBuild::fromJson(platform::Json::parse(R"({"bundleVersion":"42","runtimeSigningIdentifier":"abc"})"));
  EXPECT_EQ(old, (RuntimeAgentBuild{"42", "abc", ""}));
  EXPECT_NE(old, build);
  for (const char* text : {R"({"bundleVersion":"42"})", R"({"bundleVersion":42,"runtimeSigningIdentifier":"abc"})",
                           R"({"bundleVersion":"42","runtimeSigningIdentifier":"abc","runtimePath":7})",
                           R"(["42","abc"])"}) {
    EXPECT_ANY_THROW(RuntimeAgentBuild::fromJson(platform::Json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace talvo::mac
