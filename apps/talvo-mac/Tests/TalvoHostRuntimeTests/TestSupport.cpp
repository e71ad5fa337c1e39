/*
 * Implements the shared file helpers and clears the proxy variables for the whole test program.
 * The clearing is registered during static initialization, so it takes effect without a call from
 * the tests.
 */
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"

namespace talvo::runtime::test {

namespace {

/// Runs before the first test of a suite.
class ProxyFreeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The std::string copy supplies the terminating null that unsetenv needs.
    for (const auto name : networkVariables) ::unsetenv(std::string(name).c_str());
    ::unsetenv("HTTP_PROXY");
  }
};

// The initializer exists for its side effect, the registration; googletest then owns the object
// and deletes it.
[[maybe_unused]] ::testing::Environment* const kProxyFreeEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProxyFreeEnvironment);

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "talvo-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    // The inner block closes the stream, so the content is written before chmod sets the exact
    // mode regardless of the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace talvo::runtime::test
