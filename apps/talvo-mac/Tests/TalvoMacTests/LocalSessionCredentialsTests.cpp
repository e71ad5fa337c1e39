/*
 * Checks how a backend URL, a user ID and a token are gathered from a session file, a token file,
 * the keychain and environment variables. World holds these sources in memory and hands them to
 * LocalSessionCredentials::load as callbacks, together with a fixed time, so the outcome depends
 * on neither the disk nor the day. The tables pair an arrangement of sources with the credentials
 * expected, or with none. The last test turns to CredentialStore::harnessCredentials, which looks
 * for a token file named after the user and still returns credentials, with an empty token, when
 * it finds none.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CredentialPrinting.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/App/LocalSessionCredentials.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::mac {
namespace {

constexpr const char* kHome = "/home/ada";
// Where the session and token files are looked up when TALVO_AUTH_DIR is not set.
constexpr const char* kSessionAuth = "/home/ada/.talvo/auth";
constexpr const char* kDeveloper = "dev";
// Expected when neither the session nor TALVO_BACKEND_URL supplies a backend URL.
constexpr const char* kSessionDefaultURL = "https://api.talvo.io";

/// Files by path; a path mapped to nothing exists but cannot be read.
using Files = std::map<std::string, std::optional<std::string>>;

// The state one call to load() sees. The callbacks read the members during the call, so fill them
// in first; a later change shows up in the next call.
struct World {
  Files files;
  std::optional<std::string> keychainToken;
  CredentialEnvironment environment;
  std::vector<std::string> reads;

  std::optional<Credentials> load(std::string_view developer = kDeveloper) {
    // An absent path and an unreadable one both read as nothing here; only fileExists tells them
    // apart.
    const auto readData = [this](const std::string& path) -> std::optional<std::string> {
      reads.push_back(path);
      const auto it = files.find(path);
      return it == files.end() ? std::nullopt : it->second;
    };
    // True also for a path mapped to nothing. The difference matters: without a session, a token
    // file that exists but cannot be read ends in no credentials, while an absent one lets the
    // keychain be tried.
    const auto fileExists = [this](const std::string& path) { return files.contains(path); };
    const auto readKeychain = [this] {
      reads.push_back("keychain");
      return keychainToken;
    };
    // The expiry cases are written around this instant, so changing it means changing them too.
    const auto now = *platform::parseIso8601("2026-03-01T12:00:00Z");
    return LocalSessionCredentials::load(environment, kHome, readData, fileExists, readKeychain, now, developer);
  }
};

// Takes the members as raw JSON text without the outer braces. Cases that need a broken or
// non-object session write the whole text themselves.
std::string session(const std::string& members) { return "{" + members + "}"; }
std::string sessionPath(const std::string& directory = kSessionAuth) { return directory + "/session.json"; }
std::string tokenPath(const std::string& directory = kSessionAuth) { return directory + "/local-session-token"; }

// An empty optional among the sources means that source is absent; an empty expected means load()
// must give no credentials.
struct SignInCase {
  const char* name;
  std::optional<std::string> session;
  std::optional<std::string> tokenFile;
  std::optional<std::string> keychain;
  CredentialEnvironment environment;
  std::optional<Credentials> expected;
  // Last and defaulted, so that only the case that needs it has to spell it out.
  bool unreadableTokenFile = false;
};

Credentials fromKeychain() { return {kSessionDefaultURL, kDeveloper, "kc-token"}; }
Credentials fromFile() { return {kSessionDefaultURL, kDeveloper, "file-token"}; }

TEST(LocalSessionCredentialsTest, Cases) {
  // A session counts as expired once now reaches expires_at: 12:00:00Z is refused and 12:00:01Z
  // accepted. Offsets are applied, so 13:00:00.250+01:00 is 12:00:00.250Z, a quarter second ahead.
  // An expiry that cannot be parsed is ignored, not treated as past. A store kind other than
  // exactly "file" or "keychain" after trimming uses the token file if present, else the keychain.
  // Blank session values fall through to the variables, but a variable set to the empty string
  // still counts as set and leaves no usable credentials.
  const SignInCase cases[] = {
      {"no session: keychain token", std::nullopt, std::nullopt, "kc-token", {}, fromKeychain()},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
      {"session not JSON", "{oops", std::nullopt, "kc-token", {}, fromKeychain()},
      {"session not an object", "[1]", std::nullopt, "kc-token", {}, fromKeychain()},
      // Expiry
      {"expires now", session(R"("expires_at":"2026-03-01T12:00:00Z")"), std::nullopt, "kc-token", {}, std::nullopt},
      {"expired a second ago", session(R"("expires_at":"2026-03-01T11:59:59Z")"), std::nullopt, "kc-token", {},
       std::nullopt},
      {"expires in a second", session(R"("expires_at":"2026-03-01T12:00:01Z")"), std::nullopt, "kc-token", {},
       fromKeychain()},
      {"expired with fraction", session(R"("expires_at":"2026-03-01T11:59:59.999Z")"), std::nullopt, "kc-token", {},
       std::nullopt},
      {"unexpired with fraction and offset", session(R"("expires_at":"2026-03-01T13:00:00.250+01:00")"), std::nullopt,
       "kc-token", {}, fromKeychain()},
      {"unparsable expiry", session(R"("expires_at":"yesterday")"), std::nullopt, "kc-token", {}, fromKeychain()},
      {"expiry without a zone is unparsable", session(R"("expires_at":"2020-01-01T00:00:00")"), std::nullopt,
       "kc-token", {}, fromKeychain()},
      {"expiry of another type", session(R"("expires_at":0)"), std::nullopt, "kc-token", {}, fromKeychain()},
      // Token store kinds
      {"keychain kind ignores the file", session(R"("token_store":{"kind":"keychain"})"), "file-token", std::nullopt,
       {}, std::nullopt},
      {"file kind ignores the keychain", session(R"("token_store":{"kind":"file"})"), std::nullopt, "kc-token", {},
       std::nullopt},
      {"file kind", session(R"("token_store":{"kind":"file"})"), "file-token", "kc-token", {}, fromFile()},
      {"kind is trimmed", session(R"("token_store":{"kind":" file\n"})"), "file-token", "kc-token", {}, fromFile()},
      {"other case is another kind: file present", session(R"("token_store":{"kind":"File"})"), "file-token",
       "kc-token", {}, fromFile()},
      {"other case is another kind: no file", session(R"("token_store":{"kind":"Keychain"})"), std::nullopt,
       "kc-token", {}, fromKeychain()},
      {"no kind, file present", session(R"("token_store":{})"), "file-token", "kc-token", {}, fromFile()},
      {"no kind, no file", session(R"("token_store":"file")"), std::nullopt, "kc-token", {}, fromKeychain()},
      {"file present but unreadable: keychain not tried", std::nullopt, std::nullopt, "kc-token", {}, std::nullopt,
       true},
      {"file token not UTF-8", session(R"("token_store":{"kind":"file"})"), std::string("\xff\xfe"), std::nullopt, {},
       std::nullopt},
      // Token text
      {"whitespace token", std::nullopt, std::nullopt, " \n\t", {}, std::nullopt},
      {"trailing newline", std::nullopt, "file-token\n", std::nullopt, {}, fromFile()},
      // Backend URL and user ID
      {"session values trimmed", session(R"("backend_url":" https://b.example.org ","user_id":" u1 ")"), std::nullopt,
       "kc-token", {}, Credentials{"https://b.example.org", "u1", "kc-token"}},
      {"blank session values fall to the variables", session(R"("backend_url":"  ","user_id":" ")"), std::nullopt,
       "kc-token", {{"TALVO_BACKEND_URL", " https://env.example.org"}, {"TALVO_USER_ID", " envuser"}},
       Credentials{" https://env.example.org", " envuser", "kc-token"}},
      {"blank session values without variables", session(R"("backend_url":"  ","user_id":1)"), std::nullopt,
       "kc-token", {}, fromKeychain()},
      {"empty TALVO_USER_ID counts", std::nullopt, std::nullopt, "kc-token", {{"TALVO_USER_ID", ""}}, std::nullopt},
      {"empty TALVO_BACKEND_URL counts", std::nullopt, std::nullopt, "kc-token", {{"TALVO_BACKEND_URL", ""}},
       std::nullopt},
      {"session user wins over TALVO_USER_ID", session(R"("user_id":"u1")"), std::nullopt, "kc-token",
       {{"TALVO_USER_ID", ""}}, Credentials{kSessionDefaultURL, "u1", "kc-token"}},
  };
  for (const SignInCase& c : cases) {
    World world;
    // Inserted only when the case has one: assigning an empty optional would create a path that
    // exists but cannot be read.
    if (c.session) world.files[sessionPath()] = c.session;
    if (c.tokenFile) world.files[tokenPath()] = c.tokenFile;
    // The key with an empty value is what makes the file present yet unreadable.
    if (c.unreadableTokenFile) world.files[tokenPath()] = std::nullopt;
    world.keychainToken = c.keychain;
    world.environment = c.environment;
    EXPECT_EQ(world.load(), c.expected) << c.name;
  }
}

// With an empty developer name the keychain token alone is not enough, as no user goes with it.
// The same token becomes usable once a session supplies user_id.
TEST(LocalSessionCredentialsTest, WithoutADeveloperUserOnlyASessionNamesTheUser) {
  World world;
  world.keychainToken = "kc-token";
  EXPECT_EQ(world.load(""), std::nullopt);
  world.files[sessionPath()] = session(R"("user_id":"u1")");
  EXPECT_EQ(world.load(""), (Credentials{kSessionDefaultURL, "u1", "kc-token"}));
}

TEST(LocalSessionCredentialsTest, AuthDirectoryExpandsTilde) {
  struct Case {
    const char* authDir;
    std::string directory;
  };
  // Only a leading tilde is replaced by the home directory. An empty value is not taken as unset:
  // the files are then looked up as /session.json and /local-session-token, not in the default
  // directory.
  const Case cases[] = {
      {"~/x", "/home/ada/x"},
      {"~", "/home/ada"},
      {"/srv/auth", "/srv/auth"},
      {"", ""},
  };
  for (const Case& c : cases) {
    World world;
    world.environment = {{"TALVO_AUTH_DIR", c.authDir}};
    // The user u1 can come only from this session and the token only from the file beside it, so
    // the expected result proves that both were found in the expanded directory.
    world.files[sessionPath(c.directory)] = session(R"("user_id":"u1","token_store":{"kind":"file"})");
    world.files[tokenPath(c.directory)] = "file-token";
    EXPECT_EQ(world.load(), (Credentials{kSessionDefaultURL, "u1", "file-token"})) << c.authDir;
  }
}

// Here expected is not optional: a missing token shows as an empty string, not as missing
// credentials.
struct HarnessCase {
  const char* name;
  CredentialEnvironment environment;
  const char* developer;
  Files files;
  Credentials expected;
  bool readsNothing = false;
};

TEST(LocalSessionCredentialsTest, DeveloperTokenFile) {
  // TALVO_USER_ID replaces the developer's name even when empty, which makes the file name just
  // ".token". Unlike TALVO_AUTH_DIR, TALVO_TOKEN_DIR is not expanded, so "~/x" stays a literal
  // path and the file under the home directory must not be picked. A token that is not UTF-8 comes
  // back empty.
  const HarnessCase cases[] = {
      {"nothing", {}, kDeveloper, {}, {kSessionDefaultURL, kDeveloper, ""}},
      {"developer's file, trimmed", {}, kDeveloper, {{"/home/ada/.talvo-tokens/dev.token", " t1\n"}},
       {kSessionDefaultURL, kDeveloper, "t1"}},
      {"named user and backend", {{"TALVO_USER_ID", "u2"}, {"TALVO_BACKEND_URL", "http://localhost:9"}}, kDeveloper,
       {{"/home/ada/.talvo-tokens/u2.token", "t2"}}, {"http://localhost:9", "u2", "t2"}},
      {"empty user names .token", {{"TALVO_USER_ID", ""}}, kDeveloper, {{"/home/ada/.talvo-tokens/.token", "t3"}},
       {kSessionDefaultURL, "", "t3"}},
      {"token dir taken literally", {{"TALVO_TOKEN_DIR", "~/x"}}, kDeveloper,
       {{"~/x/dev.token", "t4"}, {"/home/ada/x/dev.token", "wrong"}}, {kSessionDefaultURL, kDeveloper, "t4"}},
      {"not UTF-8", {}, kDeveloper, {{"/home/ada/.talvo-tokens/dev.token", "\xff"}}, {kSessionDefaultURL, kDeveloper, ""}},
      {"no developer and no named user", {}, "", {{"/home/ada/.talvo-tokens/.token", "t5"}}, {kSessionDefaultURL, "", ""},
       true},
  };
  for (const HarnessCase& c : cases) {
    std::vector<std::string> reads;
    const auto readData = [&](const std::string& path) -> std::optional<std::string> {
      reads.push_back(path);
      const auto it = c.files.find(path);
      return it == c.files.end() ? std::nullopt : it->second;
    };
    EXPECT_EQ(CredentialStore::harnessCredentials(c.environment, kHome, c.developer, readData), c.expected) << c.name;
    // With no developer and no TALVO_USER_ID, the ".token" file must not even be opened, though it
    // exists in that case. The empty token alone would not show this, so the reads are checked.
    if (c.readsNothing) {
      EXPECT_TRUE(reads.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace talvo::mac
