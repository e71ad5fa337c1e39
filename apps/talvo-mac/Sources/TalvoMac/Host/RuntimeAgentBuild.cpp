/*
 * Computes the fingerprint of an installed build and converts it to and from JSON. The runtime
 * file is hashed on each call to current(), and the network variables are reduced to one digest.
 * toJson() and fromJson() must agree on key names, or a stored record would no longer equal a
 * freshly computed build.
 */
#include "TalvoMac/Host/RuntimeAgentBuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <QCryptographicHash>

#include "TalvoHostRuntime/System/RuntimeFailure.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::mac {

namespace {

namespace strict = platform::strict;

// Sole owner of a file descriptor, so the file is closed even when the read loop throws. Copying
// is deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Returns 64 lowercase hex digits, reading at most 64 KiB at a time so memory use does not grow
// with the file.
std::string fileDigest(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    throw runtime::RuntimeFailure("Cannot read the runtime's signature (" + std::to_string(errno) + ").");
  }
  QCryptographicHash hash(QCryptographicHash::Sha256);
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      // A signal interrupted the read before any data arrived, so repeating it skips no bytes.
      if (errno == EINTR) continue;
      throw runtime::RuntimeFailure("Cannot read the runtime's signing identifier (" + std::to_string(errno) + ").");
    }
    // Only the first count bytes belong to this read; the rest may be left from an earlier chunk.
    hash.addData(QByteArrayView(buffer.data(), count));
  }
  return hash.result().toHex().toStdString();
}

}  // namespace

RuntimeAgentBuild RuntimeAgentBuild::current(const std::string& runtime, const std::string& bundleVersion,
                                             const runtime::EnvironmentLookup& environment) {
  // Checked first: a build without a version is broken whatever the runtime holds.
  if (bundleVersion.empty()) throw runtime::RuntimeFailure("The app's bundle version is missing.");
  const auto proxies = runtime::networkEnvironment(environment);
  return RuntimeAgentBuild{bundleVersion, fileDigest(runtime), runtime,
                           proxies.empty() ? std::string() : platform::sha256Hex(platform::dumpJson(platform::Json(proxies)))};
}

platform::Json RuntimeAgentBuild::toJson() const {
  platform::Json json{{"bundleVersion", bundleVersion},
                      {"runtimeSigningIdentifier", runtimeSigningIdentifier},
                      {"runtimePath", runtimePath}};
  // Left out when empty; fromJson() reads the absent key as "", so the round trip compares equal.
  if (!serviceProxies.empty()) json["serviceProxies"] = serviceProxies;
  return json;
}

RuntimeAgentBuild RuntimeAgentBuild::fromJson(const platform::Json& json) {
  const auto& object = strict::object(json, "agent registration");
  // Values are matched to fields by position: all four are strings, so a swap would still compile.
  return RuntimeAgentBuild{strict::requiredString(object, "bundleVersion"),
                           strict::requiredString(object, "runtimeSigningIdentifier"),
                           strict::optionalString(object, "runtimePath").value_or(""),
                           strict::optionalString(object, "serviceProxies").value_or("")};
}

}  // namespace talvo::mac
