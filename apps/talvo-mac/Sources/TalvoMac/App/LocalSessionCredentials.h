#pragma once
// The link left by a command-line sign-in: session.json and its token, in a
// file or the keyring. Read only; every access to the world is an argument.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TalvoMac/App/Credentials.h"
#include "TalvoPlatform/Time.h"

namespace talvo::mac {

/// Variables that are set, even to the empty text; values are used untrimmed.
using CredentialEnvironment = std::map<std::string, std::string>;

namespace LocalSessionCredentials {

/// Reads a whole file by path; nothing when it cannot.
using ReadData = std::function<std::optional<std::string>(const std::string& path)>;
using FileExists = std::function<bool(const std::string& path)>;
/// The sign-in's token text from the keyring; nothing when absent or unreadable.
using ReadKeychain = std::function<std::optional<std::string>()>;

/// The sign-in's link when it is unexpired, its token store gives a token, and
/// the result is complete; nothing otherwise. `developerUserID` names the user
/// when neither the session nor TALVO_USER_ID does (empty: nobody).
std::optional<Credentials> load(const CredentialEnvironment& environment, const std::string& home,
                                const ReadData& readData, const FileExists& fileExists,
                                const ReadKeychain& readKeychain, platform::TimePoint now,
                                std::string_view developerUserID);

}  // namespace LocalSessionCredentials

/// The value of the variable when it is set.
std::optional<std::string> environmentValue(const CredentialEnvironment& environment, std::string_view name);

}  // namespace talvo::mac
