#pragma once
// The fingerprint of the installed build that the background agent was last
// registered for: the app's bundle version, the runtime executable's identity
// and the path the service runs it from. Without code signing, the identity is
// the SHA-256 of the file; the path tells apart byte-identical copies (a build
// tree and an install), since the unit names one of them. The digest of the
// network variables (proxies, certificates) the unit was written with goes with
// it: the service runs with those, so new ones mean writing the unit again.
#include <string>

#include "TalvoHostRuntime/System/RuntimeHTTPProxy.h"
#include "TalvoPlatform/Json.h"

namespace talvo::mac {

struct RuntimeAgentBuild {
  std::string bundleVersion;
  std::string runtimeSigningIdentifier;
  std::string runtimePath;
  /// SHA-256 of the network variables (never the values: a proxy may hold a
  /// password); empty when none is set.
  std::string serviceProxies;

  bool operator==(const RuntimeAgentBuild&) const = default;

  /// Blocking (hashes the runtime): run it on the runtime worker. Throws
  /// RuntimeFailure with one of three sentences: no bundle version, the
  /// runtime cannot be opened, or it cannot be read.
  static RuntimeAgentBuild current(const std::string& runtime, const std::string& bundleVersion,
                                   const runtime::EnvironmentLookup& environment = runtime::processEnvironment());

  platform::Json toJson() const;
  /// Strict: the version and identifier are required strings. A record from
  /// before the path was kept reads with an empty path, which matches no build;
  /// the proxies' digest is written only when there is one.
  static RuntimeAgentBuild fromJson(const platform::Json& json);
};

}  // namespace talvo::mac
