/*
 * Runs CredentialStore's static functions against whichever secret store the test has installed,
 * and checks where credentials are looked for, how items are written and how the host ID comes to
 * exist. The fixture puts in a fresh in-memory store before each test and takes it out afterwards;
 * tests that need a hook, a race or a real keyring install another store over it. Sign-in files
 * and token files go under a temporary home directory, so the fallbacks read only what a test put
 * there. The last test talks to a real keyring over a private bus and is skipped when the programs
 * for it are not installed.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppTest.h"
#include "CredentialPrinting.h"
#include "PrivateBus.h"
#include "QtPrinting.h"
#include "TalvoMac/App/CredentialStore.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"
#include "TalvoPlatform/Identifiers.h"

namespace talvo::mac {
namespace {

namespace fs = std::filesystem;

const QString kMac = QStringLiteral("io.talvo.mac");
const QString kAuth = QStringLiteral("io.talvo.auth");
// Expected wherever neither an item nor a session file supplies a backend URL.
constexpr const char* kDefaultURL = "https://api.talvo.io";

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class CredentialStoreTest : public testing::AppTest {
 protected:
  void SetUp() override { install(std::make_shared<FakeSecretStore>()); }
  // The installed store is shared by the whole process, so it is taken out here to keep one test's
  // items and failures from reaching the next.
  void TearDown() override { CredentialStore::install(nullptr); }

  // Hands back the concrete type, so that a test can reach hooks and counters SecretStore doesn't
  // have. The argument's own pointer is gone on return: the reference holds as long as the store
  // stays installed.
  template <class Store>
  Store& install(std::shared_ptr<Store> store) {
    CredentialStore::install(store);
    return *store;
  }
  // The cast is unchecked, so this is valid only while a FakeSecretStore is installed. Tests that
  // install another kind use the reference install returned.
  FakeSecretStore& fake() { return static_cast<FakeSecretStore&>(*CredentialStore::secrets()); }
};

// An item that exists settles the matter, even when it is broken or unlinked, and so does a read
// that fails. Only a definite "not found" moves on, first to the sign-in files and then to the
// token file. Most rows set up both fallbacks, so a wrong fall-through would show up as cli-user
// or dev.
TEST_F(CredentialStoreTest, LoadOrder) {
  struct Case {
    const char* name;
    // nullopt stores no item at all, which is a different case from an item with unusable content.
    std::optional<QByteArray> item;
    bool readFails;
    bool signedIn;
    bool tokenFile;
    Credentials expected;
  };
  const Credentials unlinked{kDefaultURL, "", ""};
  const Case cases[] = {
      {"complete item", R"({"backendURL":"https://a.example.org","userID":"u","token":"t"})", false, true, true,
       {"https://a.example.org", "u", "t"}},
      {"item without token", R"({"backendURL":"https://a.example.org","userID":"u"})", false, true, true, unlinked},
      {"item not JSON", "{", false, true, true, unlinked},
      {"unlinked item wins over a sign-in", R"({"backendURL":"https://a.example.org","userID":"","token":""})", false,
       true, true, {"https://a.example.org", "", ""}},
      {"unreadable item: no fallbacks", std::nullopt, true, true, true, unlinked},
      {"no item: sign-in", std::nullopt, false, true, true, {"https://signin.example.org", "cli-user", "cli-token"}},
      {"no item, no sign-in: token file", std::nullopt, false, false, true, {kDefaultURL, "dev", "dev-token"}},
      {"nothing anywhere", std::nullopt, false, false, false, unlinked},
  };
  for (const Case& c : cases) {
    // A new home for each row: with a shared one, the files of earlier rows would still be there
    // and "nothing anywhere" would find a token.
    testing::TempProfile own;
    auto& store = install(std::make_shared<FakeSecretStore>());
    if (c.item) {
      ASSERT_EQ(store.add(kMac, QStringLiteral("credentials"), *c.item).status, SecretResult::Status::ok);
    }
    if (c.signedIn) {
      writeFile(own.home() / ".talvo/auth/session.json",
                R"({"backend_url":"https://signin.example.org","user_id":"cli-user"})");
      // The newline has to be trimmed on reading, as the expected token is plain "cli-token".
      writeFile(own.home() / ".talvo/auth/local-session-token", "cli-token\n");
    }
    if (c.tokenFile) {
      // The user ID picks the file name: "dev" leads to dev.token.
      own.setVariable("TALVO_USER_ID", "dev");
      writeFile(own.home() / ".talvo-tokens/dev.token", "dev-token");
    }
    // Comes after the setup because a failing fake refuses writes as well as reads.
    if (c.readFails) store.failWith(SecretResult::error(2, QStringLiteral("Collection is locked")));
    const auto before = store.items();
    EXPECT_EQ(CredentialStore::load(), c.expected) << c.name;
    EXPECT_EQ(store.items(), before) << c.name << ": loading writes nothing back";
  }
}

// The session file says its token is in the keychain, so the token comes from the auth service's
// item and not from a file. It loses its newline on the way, and with no backend_url in the
// session the default URL stands in.
TEST_F(CredentialStoreTest, SignInTokenComesFromTheAuthItem) {
  writeFile(profile.home() / ".talvo/auth/session.json", R"({"user_id":"cli-user","token_store":{"kind":"keychain"}})");
  ASSERT_EQ(fake().add(kAuth, QStringLiteral("local-session"), "kc-token\n").status, SecretResult::Status::ok);
  EXPECT_EQ(CredentialStore::load(), (Credentials{kDefaultURL, "cli-user", "kc-token"}));
}

TEST_F(CredentialStoreTest, WriteUpdatesInPlaceOrCreates) {
  CredentialStore::writeKeychain("one", QStringLiteral("credentials"));
  EXPECT_EQ(fake().read(kMac, QStringLiteral("credentials")).value, "one");
  CredentialStore::writeKeychain("two", QStringLiteral("credentials"));
  EXPECT_EQ(fake().read(kMac, QStringLiteral("credentials")).value, "two");
  // The second write changed the first item; adding beside it would have left two.
  EXPECT_EQ(fake().items().size(), 1u);

  // A refused write must reach the caller with the service's own message and code, and must leave
  // the earlier value "two" in place.
  fake().failWith(SecretResult::error(9, QStringLiteral("Prompt dismissed")));
  try {
    CredentialStore::writeKeychain("three", QStringLiteral("credentials"));
    ADD_FAILURE() << "a refused write reported success";
  } catch (const CredentialError& error) {
    EXPECT_STREQ(error.what(), "Could not save to keyring: Prompt dismissed");
    EXPECT_EQ(error.code(), 9);
  }
  // The fake would go on answering reads with the error, so it is cleared before looking at what
  // is stored.
  fake().failWith(std::nullopt);
  EXPECT_EQ(fake().read(kMac, QStringLiteral("credentials")).value, "two");
}

TEST_F(CredentialStoreTest, HostIDIsMadeOnceAndKept) {
  const std::string first = CredentialStore::hostID();
  EXPECT_TRUE(platform::isUuid(first)) << first;
  // Upper-casing changes nothing, so a newly made ID has no lower-case letters.
  EXPECT_EQ(QString::fromStdString(first).toUpper().toStdString(), first);
  EXPECT_EQ(CredentialStore::hostID(), first);
  EXPECT_EQ(fake().read(kMac, QStringLiteral("host-id")).value.toStdString(), first);
  EXPECT_TRUE(fs::exists(profile.home() / ".talvo/mac-runtime/host-id.lock"));
  // The mask keeps the permission bits, set-user-ID, set-group-ID and sticky included, so equality
  // means 0700 exactly: nothing for group or others.
  EXPECT_EQ(fs::status(profile.home() / ".talvo/mac-runtime").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A valid stored ID comes back byte for byte, lower case included, though new ones are made in
// upper case. The bad values are too short, empty, led by a space and without hyphens; each gives
// the decode error, -26275, and stays in the store.
TEST_F(CredentialStoreTest, StoredHostIDIsReturnedAsStoredOrRefused) {
  const QByteArray lower = "e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
  ASSERT_EQ(fake().add(kMac, QStringLiteral("host-id"), lower).status, SecretResult::Status::ok);
  EXPECT_EQ(CredentialStore::hostID(), lower.toStdString());

  for (const QByteArray& bad : {QByteArray("abc"), QByteArray(), QByteArray(" e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
                                QByteArray("e621e1f8c36c495a93fc0c247a3e6e5f")}) {
    fake().update(kMac, QStringLiteral("host-id"), bad);
    try {
      (void)CredentialStore::hostID();
      ADD_FAILURE() << "accepted " << bad.toStdString();
    } catch (const CredentialError& error) {
      EXPECT_STREQ(error.what(), "Could not save to keyring: -26275");
    }
    EXPECT_EQ(fake().read(kMac, QStringLiteral("host-id")).value, bad) << "a bad ID is never replaced";
  }
}

// A locked keyring may well hold an ID already, so a failed read must not be taken for a missing
// item: that would give this computer a second identity.
TEST_F(CredentialStoreTest, UnreadableHostIDMakesNoNewOne) {
  fake().failWith(SecretResult::error(2, QStringLiteral("Collection is locked")));
  EXPECT_THROW((void)CredentialStore::hostID(), CredentialError);
  fake().failWith(std::nullopt);
  EXPECT_TRUE(fake().items().empty());
}

/// The in-memory store with a hook in front of add.
class ScriptedSecretStore final : public SecretStore {
 public:
  SecretResult read(const QString& s, const QString& a) override { return inner.read(s, a); }
  SecretResult update(const QString& s, const QString& a, const QByteArray& v) override { return inner.update(s, a, v); }
  SecretResult add(const QString& s, const QString& a, const QByteArray& v) override {
    // Counts the calls the hook answers too, so tests can limit how often hostID tries.
    ++adds;
    if (beforeAdd) {
      // An empty answer lets the call go on to the inner store. The hook is given that store
      // directly, so it can plant an item without coming back through this method.
      if (auto answer = beforeAdd(inner)) return *answer;
    }
    return inner.add(s, a, v);
  }
  FakeSecretStore inner;
  std::function<std::optional<SecretResult>(FakeSecretStore&)> beforeAdd;
  int adds = 0;
};

// Another caller wins between the read and the add: the hook stores their ID, then reports a
// duplicate. hostID has to read again and return theirs instead of the one it made, without a
// second add.
TEST_F(CredentialStoreTest, DuplicateOnAddReturnsTheOtherCallersID) {
  auto& store = install(std::make_shared<ScriptedSecretStore>());
  const QByteArray theirs = "0A1B2C3D-0000-4000-8000-00000000000A";
  store.beforeAdd = [&](FakeSecretStore& inner) {
    inner.add(kMac, QStringLiteral("host-id"), theirs);
    return std::optional(SecretResult::duplicate());
  };
  EXPECT_EQ(CredentialStore::hostID(), theirs.toStdString());
  EXPECT_EQ(store.adds, 1);
}

// Each add says the item exists while each read finds none, so retrying until it works would never
// end. After at most four adds the duplicate code, -25299, comes out as an error.
TEST_F(CredentialStoreTest, EndlessDuplicatesEndInAnError) {
  auto& store = install(std::make_shared<ScriptedSecretStore>());
  store.beforeAdd = [](FakeSecretStore&) { return std::optional(SecretResult::duplicate()); };
  try {
    (void)CredentialStore::hostID();
    ADD_FAILURE() << "no ID exists, yet one was returned";
  } catch (const CredentialError& error) {
    EXPECT_STREQ(error.what(), "Could not save to keyring: -25299");
  }
  EXPECT_LE(store.adds, 4);
}

/// Like the Secret Service: an add looks for the item, then stores, and
/// another caller can slip in between; items are kept in a list.
class RacySecretStore final : public SecretStore {
 public:
  SecretResult read(const QString& s, const QString& a) override {
    const std::lock_guard lock(mutex);
    for (const auto& item : items) {
      if (item.service == s && item.account == a) return SecretResult::ok(item.value);
    }
    return SecretResult::notFound();
  }
  SecretResult update(const QString&, const QString&, const QByteArray&) override { return SecretResult::notFound(); }
  SecretResult add(const QString& s, const QString& a, const QByteArray& v) override {
    // read takes and releases the mutex itself. It must run before the guard below, since a
    // std::mutex can't be locked twice by one thread.
    if (read(s, a).status == SecretResult::Status::ok) return SecretResult::duplicate();
    // Keeps the gap open long enough for a second thread to look and find nothing too. Callers
    // that aren't kept apart would then both store an item.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::lock_guard lock(mutex);
    items.push_back({s, a, v});
    return SecretResult::ok();
  }
  struct Item {
    QString service, account;
    QByteArray value;
  };
  std::mutex mutex;
  std::vector<Item> items;
};

TEST_F(CredentialStoreTest, RacingFirstCallsLeaveOneItem) {
  auto& store = install(std::make_shared<RacySecretStore>());
  std::string ids[2];
  {
    // Each thread writes its own element, and both are joined at the closing brace, so the checks
    // below need no lock.
    std::jthread a([&] { ids[0] = CredentialStore::hostID(); });
    std::jthread b([&] { ids[1] = CredentialStore::hostID(); });
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_TRUE(platform::isUuid(ids[0]));
  // Equal IDs alone would not prove it: both callers could read the first of two items.
  EXPECT_EQ(store.items.size(), 1u);
}

TEST_F(CredentialStoreTest, RoundTripThroughTheKeyring) {
  if (!testing::haveKeyringPrograms()) GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
  testing::PrivateBus* keyring = testing::sharedKeyring();
  ASSERT_NE(keyring, nullptr) << "the keyring did not start";
  // Set before the live store is made, so that its calls go to the private bus and not to the
  // user's own keyring.
  qputenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().toUtf8());
  auto& live = install(std::make_shared<LiveSecretStore>());

  // The token ends in a two-byte UTF-8 character, to show that text outside ASCII survives the
  // trip.
  const Credentials linked{"https://api.example.org", "u1", "t\xc3\xa9"};
  CredentialStore::writeKeychain(linked.toJson(), QStringLiteral("credentials"));
  EXPECT_EQ(CredentialStore::load(), linked);
  const Credentials unlinked{"https://api.example.org", "", ""};
  CredentialStore::writeKeychain(unlinked.toJson(), QStringLiteral("credentials"));
  EXPECT_EQ(CredentialStore::load(), unlinked);

  const std::string id = CredentialStore::hostID();
  EXPECT_TRUE(platform::isUuid(id));
  EXPECT_EQ(CredentialStore::hostID(), id);

  // The sign-in's token item, as its own tool would leave it.
  if (live.update(kAuth, QStringLiteral("local-session"), "kc-token").status == SecretResult::Status::notFound) {
    // An add is needed only when the update found nothing to change.
    ASSERT_EQ(live.add(kAuth, QStringLiteral("local-session"), "kc-token").status, SecretResult::Status::ok);
  }
  profile.setVariable("TALVO_USER_ID", "cli-user");
  // Asked for directly, because load would stop at the unlinked item written above. The user ID
  // comes from the variable and the token from the auth item.
  EXPECT_EQ(CredentialStore::fallbackCredentials(), (Credentials{kDefaultURL, "cli-user", "kc-token"}));
}

}  // namespace
}  // namespace talvo::mac
