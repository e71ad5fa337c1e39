#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "TalvoMac/App/AppBundle.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;

class AppBundleTest : public testing::AppTest {
 protected:
  fs::path bundle = profile.root() / "bundle";
  void SetUp() override { fs::create_directories(bundle / "bin"); }
  void makeRuntime(fs::perms perms) {
    fs::create_directories(bundle / "lib/talvo/runtime");
    std::ofstream(bundle / "lib/talvo/runtime/TalvoRuntime") << "#!/bin/sh\n";
    fs::permissions(bundle / "lib/talvo/runtime/TalvoRuntime", perms, fs::perm_options::replace);
  }
};

TEST_F(AppBundleTest, FindsRuntimeAndShareBesideBin) {
  makeRuntime(fs::perms::owner_all);
  fs::create_directories(bundle / "share/talvo");
  const AppBundle app(bundle / "bin");
  EXPECT_EQ(app.runtimeDirectory(), bundle / "lib/talvo/runtime");
  EXPECT_EQ(app.shareDirectory(), bundle / "share/talvo");
}

TEST_F(AppBundleTest, NoRuntimeWithoutAnExecutableTalvoRuntime) {
  const AppBundle app(bundle / "bin");
  EXPECT_EQ(app.runtimeDirectory(), std::nullopt);
  EXPECT_EQ(app.shareDirectory(), std::nullopt);
  makeRuntime(fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(app.runtimeDirectory(), std::nullopt);
}

TEST_F(AppBundleTest, TheBuildTreeIsABundle) {
  // The tests run from the build tree, which mirrors an install.
  const AppBundle app(fs::path(TALVO_RUNTIME_BINARY).parent_path() / ".." / ".." / ".." / "bin");
  ASSERT_TRUE(app.runtimeDirectory().has_value());
  EXPECT_TRUE(fs::exists(*app.runtimeDirectory() / "TalvoRuntime"));
}

}  // namespace
}  // namespace talvo::mac
