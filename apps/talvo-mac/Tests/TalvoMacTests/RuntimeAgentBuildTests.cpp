#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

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

TEST_F(RuntimeAgentBuildTest, FingerprintChangesWithTheServiceProxiesWithoutHoldingThem) {
  const fs::path runtime = profile.root() / "TalvoRuntime";
  std::ofstream(runtime) << "runtime build 1";
  const auto with = [&](std::map<std::string, std::string> variables) {
    return RuntimeAgentBuild::current(runtime.string(), "42", [variables](const std::string& name) {
      const auto found = variables.find(name);
      return found == variables.end() ? std::nullopt : std::optional(found->second);
    });
  };
  const RuntimeAgentBuild none = with({{"HTTP_PROXY", "http://cgi.example"}, {"PATH", "/bin"}});
  EXPECT_EQ(none, (RuntimeAgentBuild{"42", platform::sha256Hex("runtime build 1"), runtime.string(), ""}));
  EXPECT_FALSE(none.toJson().contains("serviceProxies"));

  const std::string old = "http://me:old%40pw@proxy.example:3128";
  const RuntimeAgentBuild first = with({{"https_proxy", old}});
  EXPECT_NE(first, none);
  EXPECT_EQ(with({{"https_proxy", old}}), first);
  EXPECT_NE(with({{"https_proxy", "http://me:new%40pw@proxy.example:3128"}}), first);
  EXPECT_NE(with({{"https_proxy", old}, {"no_proxy", "corp.example"}}), first);
  EXPECT_NE(with({{"HTTPS_PROXY", old}}), first);
  EXPECT_NE(with({{"https_proxy", old}, {"SSL_CERT_FILE", "/etc/corp/intercept.pem"}}), first);
  EXPECT_EQ(RuntimeAgentBuild::fromJson(first.toJson()), first);
  EXPECT_EQ(first.toJson().dump().find("pw"), std::string::npos);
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
  const RuntimeAgentBuild build{"42", "abc", "/usr/lib/talvo/runtime/TalvoRuntime", ""};
  EXPECT_EQ(RuntimeAgentBuild::fromJson(build.toJson()), build);
  EXPECT_EQ(build.toJson().dump(),
            R"({"bundleVersion":"42","runtimePath":"/usr/lib/talvo/runtime/TalvoRuntime",)"
            R"("runtimeSigningIdentifier":"abc"})");
  // A record written before the path was kept still reads, and matches no current build.
  const RuntimeAgentBuild old =
      RuntimeAgentBuild::fromJson(platform::Json::parse(R"({"bundleVersion":"42","runtimeSigningIdentifier":"abc"})"));
  EXPECT_EQ(old, (RuntimeAgentBuild{"42", "abc", "", ""}));
  EXPECT_NE(old, build);
  for (const char* text : {R"({"bundleVersion":"42"})", R"({"bundleVersion":42,"runtimeSigningIdentifier":"abc"})",
                           R"({"bundleVersion":"42","runtimeSigningIdentifier":"abc","runtimePath":7})",
                           R"(["42","abc"])"}) {
    EXPECT_ANY_THROW(RuntimeAgentBuild::fromJson(platform::Json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace talvo::mac
