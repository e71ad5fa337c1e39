#pragma once
// Shared helpers of the host runtime tests.
#include <filesystem>
#include <string>

#include "ScopedEnvironment.h"

namespace talvo::runtime::test {

/// A private temporary directory, removed with everything in it at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

/// Permission bits of a file or directory.
unsigned modeOf(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);

/// Every suite starts with the proxy variables cleared: a developer's proxy is not the tests'.
using ScopedEnvironment = ::talvo::testsupport::ScopedEnvironment;

}  // namespace talvo::runtime::test
