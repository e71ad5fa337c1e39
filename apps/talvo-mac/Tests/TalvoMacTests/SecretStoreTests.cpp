// One contract for both stores: the in-memory double must behave like the
// keyring, so model tests on the double mean something.
#include <libsecret/secret.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QScopeGuard>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "PrivateBus.h"
#include "QtPrinting.h"
#include "TalvoMac/App/AppTasks.h"
#include "TalvoMac/Platform/SecretStore.h"
#include "TalvoMacTestSupport/Platform/FakeSecretStore.h"

namespace talvo::mac {
namespace {

using Status = SecretResult::Status;
using namespace std::chrono_literals;

// One row of the suite: make builds a new store for each test, and live decides whether SetUp must
// first bring up the private keyring.
struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<SecretStore>()> make;
  bool live;
};

// Each test body runs once for each StoreKind and sees only the SecretStore interface. A skip or
// failed assertion in SetUp keeps the body from running, so store is not used while it is still
// null.
class SecretStoreContract : public testing::AppTest, public ::testing::WithParamInterface<StoreKind> {
 protected:
  void SetUp() override {
    if (GetParam().live) {
      if (!testing::haveKeyringPrograms()) GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
      testing::PrivateBus* keyring = testing::sharedKeyring();
      ASSERT_NE(keyring, nullptr) << "the keyring did not start";
      // libsecret connects to the session bus named here on first use and keeps it.
      qputenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().toUtf8());
    }
    // Made after the bus address is in place, so that a live store cannot tie libsecret to the
    // session bus of whoever runs the tests.
    store = GetParam().make();
    // Each run of a test gets its own service name: the shared keyring outlives
    // a test and keeps what it stored, also for the test's next run (--gtest_repeat).
    static int runs = 0;
    // The test name carries its parameter after a slash. AddReadUpdate/Keyring as the third run
    // gives io.talvo.test.AddReadUpdate.Keyring.3.
    service = QStringLiteral("io.talvo.test.") +
              QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name())
                  .replace(QLatin1Char('/'), QLatin1Char('.')) +
              QLatin1Char('.') + QString::number(++runs);
  }
  std::unique_ptr<SecretStore> store;
  QString service;
};

TEST_P(SecretStoreContract, AddReadUpdate) {
  const QString account = QStringLiteral("credentials");
  EXPECT_EQ(store->read(service, account).status, Status::notFound);
  EXPECT_EQ(store->update(service, account, "x").status, Status::notFound);
  EXPECT_EQ(store->read(service, account).status, Status::notFound) << "update must not create";

  // Escaped quotes and a two-byte UTF-8 character make a store that re-encodes or cuts the value
  // fail the read below.
  const QByteArray first = QByteArrayLiteral("{\"userID\":\"u\",\"token\":\"t\xc3\xa9\"}");
  EXPECT_EQ(store->add(service, account, first), SecretResult::ok());
  EXPECT_EQ(store->read(service, account), SecretResult::ok(first));
  EXPECT_EQ(store->add(service, account, "other").status, Status::duplicate);
  EXPECT_EQ(store->read(service, account), SecretResult::ok(first)) << "a refused add changes nothing";

  EXPECT_EQ(store->update(service, account, "second"), SecretResult::ok());
  EXPECT_EQ(store->read(service, account), SecretResult::ok("second"));
}

TEST_P(SecretStoreContract, ItemsAreKeyedByServiceAndAccountTogether) {
  ASSERT_EQ(store->add(service, QStringLiteral("host-id"), "A").status, Status::ok);
  EXPECT_EQ(store->read(service, QStringLiteral("credentials")).status, Status::notFound);
  // A store that matched on the account alone, or took the service as a prefix, would wrongly
  // answer "A" here.
  EXPECT_EQ(store->read(service + QStringLiteral(".auth"), QStringLiteral("host-id")).status, Status::notFound);
  ASSERT_EQ(store->add(service + QStringLiteral(".auth"), QStringLiteral("host-id"), "B").status, Status::ok);
  // Both values survive side by side: the second add neither replaced the first item nor was
  // refused as its duplicate.
  EXPECT_EQ(store->read(service, QStringLiteral("host-id")).value, "A");
  EXPECT_EQ(store->read(service + QStringLiteral(".auth"), QStringLiteral("host-id")).value, "B");
}

// The lambda names the runs after the store, as in AddReadUpdate/Fake. GoogleTest needs these
// names unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreContract,
                         ::testing::Values(StoreKind{"Fake", [] { return std::make_unique<FakeSecretStore>(); }, false},
                                           StoreKind{"Keyring", [] { return std::make_unique<LiveSecretStore>(); },
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

class LiveSecretStoreTest : public testing::AppTest {
 protected:
  void SetUp() override {
    if (!testing::haveKeyringPrograms()) GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon is not installed";
    keyring = testing::sharedKeyring();
    ASSERT_NE(keyring, nullptr) << "the keyring did not start";
    // Set here as well, since a filtered run may leave out the contract tests that also set it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", keyring->address().toUtf8());
  }
  // Borrowed from sharedKeyring, so a change made to it, such as a freeze, must be undone before
  // the test ends.
  testing::PrivateBus* keyring = nullptr;
};

TEST_F(LiveSecretStoreTest, FindsAnItemAnotherToolWroteUnderItsOwnSchema) {
  // A sign-in tool stores its token under a schema of its own.
  SecretSchema other{};
  other.name = "org.example.SignIn";
  other.flags = SECRET_SCHEMA_NONE;
  // The remaining entries are zeroed by the initialiser, and libsecret takes the first nameless
  // one as the end of the list.
  other.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  other.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  // The service name is fixed, yet a repeated run works: storing under the same schema and
  // attributes replaces the earlier item.
  ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "token", "signed-in", nullptr, &error,
                                         "service", "io.talvo.test.other-tool.auth", "account", "local-session",
                                         nullptr))
      << (error ? error->message : "");
  LiveSecretStore store;
  EXPECT_EQ(store.read(QStringLiteral("io.talvo.test.other-tool.auth"), QStringLiteral("local-session")),
            SecretResult::ok("signed-in"));
  EXPECT_EQ(store.add(QStringLiteral("io.talvo.test.other-tool.auth"), QStringLiteral("local-session"), "x").status,
            Status::duplicate);
  EXPECT_EQ(store.update(QStringLiteral("io.talvo.test.other-tool.auth"), QStringLiteral("local-session"), "new"),
            SecretResult::ok());
  // Without a flag to ignore it, the schema name is part of the match. An item written under a
  // different schema would not be found here, so "new" proves the original was changed.
  gchar* stored = secret_password_lookup_sync(&other, nullptr, &error, "service", "io.talvo.test.other-tool.auth",
                                              "account", "local-session", nullptr);
  ASSERT_NE(stored, nullptr);
  EXPECT_STREQ(stored, "new") << "the existing item is updated, not shadowed by a second one";
  secret_password_free(stored);
}

// The stop token is neither read nor passed on, so this function itself does nothing to end a
// blocked read.
SecretResult readHungItem(std::stop_token) {
  return LiveSecretStore().read(QStringLiteral("io.talvo.test.hung"), QStringLiteral("credentials"));
}

// The pointers must stay valid until the coroutine finishes. done is set last, so once it is true
// the result is complete.
QCoro::Task<void> readOnWorker(RuntimeWorker* worker, SecretResult* result, bool* done) {
  *result = co_await worker->run(&readHungItem);
  *done = true;
}

TEST_F(LiveSecretStoreTest, AHungKeyringCallEndsWhenItsJobIsAskedToStop) {
  // The keyring's bus calls wait 25 s for an answer; the worker's grace is shorter.
  RuntimeWorker worker(nullptr, 10s);
  SecretResult result;
  bool done = false;
  // Frozen before the read starts, so the read cannot get its answer first. The guard thaws the
  // shared keyring on an early exit too, or later tests would hang on it.
  keyring->freezeServices(true);
  auto thaw = qScopeGuard([this] { keyring->freezeServices(false); });
  auto reading = readOnWorker(&worker, &result, &done);
  EXPECT_TRUE(worker.shutdown()) << "the read outlived its stop";
  thaw.dismiss();
  keyring->freezeServices(false);
  // A finished shutdown does not mean the coroutine has resumed, and it still writes to this
  // test's locals.
  EXPECT_TRUE(kit::testing::waitUntil([&] { return done; }));
  // A read cut short must not come back as notFound, which would pass for a missing item.
  EXPECT_EQ(result.status, Status::error);
}

}  // namespace
}  // namespace talvo::mac
