/*
 * Gives the supervision tests temporary directories, file and transcript helpers, and an HTTP
 * sender that records instead of using the network. A test usually takes a path from
 * TempDirectory, fills it with writeFile or writeTranscript and hands it to the code it checks.
 */
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "TalvoHostRuntime/System/RuntimeHTTP.h"
#include "TalvoPlatform/Iso8601.h"
#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::runtime::testing {

/// A private directory, removed with everything in it.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "talvo-supervision-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would both remove the same directory.
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Creates missing parent directories and replaces old content. The temporary stream closes at the
// end of the statement, so the bytes are written out before the return.
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/// One JSON object per line, each line ended by a line feed.
inline void writeTranscript(const std::string& path, const std::vector<platform::Json>& entries) {
  std::string bytes;
  for (const auto& entry : entries) bytes += platform::dumpJson(entry) + "\n";
  writeFile(path, bytes);
}

inline std::string iso(platform::TimePoint t) { return platform::formatIso8601(t, true); }

/// An HTTPSend that records each request and answers with `answer`.
struct RecordingSend {
  std::vector<HTTPRequest> requests;
  std::function<HTTPResponse(const HTTPRequest&)> answer = [](const HTTPRequest&) {
    return HTTPResponse{200, {}, "{}"};
  };
  HTTPSend send() {
    // Captures this, so the RecordingSend must outlive the sender and stay where it is. The
    // request is stored before answer runs, so it is kept even if answer throws.
    return [this](const HTTPRequest& request) {
      requests.push_back(request);
      return answer(request);
    };
  }
};

}  // namespace talvo::runtime::testing
