#pragma once
// The fingerprint of the installed build that the background agent was last
// registered for: the app's bundle version and the runtime executable's
// identity. Without code signing, the identity is the SHA-256 of the file.
#include <string>

#include "TalvoPlatform/Json.h"

namespace talvo::mac {

struct RuntimeAgentBuild {
  std::string bundleVersion;
  std::string runtimeSigningIdentifier;

  bool operator==(const RuntimeAgentBuild&) const = default;

  /// Blocking (hashes the runtime): run it on the runtime worker. Throws
  /// RuntimeFailure with one of three sentences: no bundle version, the
  /// runtime cannot be opened, or it cannot be read.
  static RuntimeAgentBuild current(const std::string& runtime, const std::string& bundleVersion);

  platform::Json toJson() const;
  /// Strict: both keys required, both strings.
  static RuntimeAgentBuild fromJson(const platform::Json& json);
};

}  // namespace talvo::mac
