// The update checker against a served manifest, the version comparison, the
// update action's dialogs and the offer banner.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QAccessible>
#include <QBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTest.h"
#include "KitTestSupport.h"
#include "QtPrinting.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Backend/TalvoHTTPError.h"
#include "TalvoMac/App/MacUpdateIntent.h"
#include "TalvoMac/App/MacVersion.h"
#include "TalvoMac/App/UpdateChecker.h"
#include "TalvoMac/Conversation/ElidedTextLabel.h"
#include "TalvoMac/Platform/Defaults.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Window/UpdateOfferView.h"
#include "TalvoMacTestSupport/Platform/FakeDefaults.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"
#include "TalvoPlatform/UserFacingError.h"
#include "ViewSnapshot.h"
#include "testing/FakeBackend.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::runTask;
using kit::testing::waitUntil;
using talvo::testing::FakeBackend;
using talvo::testing::ScriptedAnswer;

TEST(MacVersionTest, ComparesPieceByPiece) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Pieces compare as numbers, so 1.10 beats 1.9, and missing ones count as zero, so 1.2 equals
  // 1.2.0. Empty pieces are dropped: "1..3" reads as 1.3 and beats 1.2, where 1.0.3 would not. A
  // leading plus is accepted, but a leading space is not, and a number of twenty nines, too large
  // for 64 bits, does not count as newer than 1.
  const Case cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"2.0-beta", "1.9", true},
      {"1.2-beta", "1.2.0", false},
      {"beta", "1", false},
      {"1..3", "1.2", true},
      {"+2", "1", true},
      {"1.+-1", "1.0", false},
      {"1.-1", "1.0", false},
      {"99999999999999999999", "1", false},
      {" 2", "1", false},
      {"", "0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MacVersion::isNewer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

// The version is pasted into the JSON unescaped, so it must not hold quotes or backslashes. The
// status is a separate argument so that a valid manifest can also be served with an error status.
ScriptedAnswer manifest(const std::string& version, int status = 200) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = R"({"version":")" + version + R"(","notes":"ignored"})";
  return answer;
}

class UpdateCheckerTest : public testing::AppTest {
 protected:
  // The running version defaults to 1.4.0, the baseline for the offers in these tests; nullopt
  // stands for a version that is not known. The checker gets a bare pointer to the fixture's
  // network manager, which outlives the checkers the tests hold as locals.
  UpdateChecker::Options options(std::optional<QString> current = QStringLiteral("1.4.0")) {
    UpdateChecker::Options o;
    o.site = [url = QUrl(QString::fromStdString(backend.url()))] { return url; };
    o.current = std::move(current);
    o.clock = clock;
    o.network = network.get();
    return o;
  }
  /// A checker that has found 2.0.0.
  std::unique_ptr<UpdateChecker> offering() {
    auto checker = std::make_unique<UpdateChecker>(options());
    // Scripted for one request only, so the next check meets whatever answer the test sets up
    // afterwards.
    backend.answerOnce("GET", "/mac/latest.json", manifest("2.0.0"));
    runTask(checker->check());
    return checker;
  }

  FakeBackend backend;
  // Gone before the backend, so no kept-alive connection holds its shutdown up.
  std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
  // Time moves only when a test advances this clock, so waits of hours run at once and a wait that
  // has not been advanced stays pending.
  std::shared_ptr<kit::ManualAsyncClock> clock = std::make_shared<kit::ManualAsyncClock>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
};

TEST_F(UpdateCheckerTest, ANewerManifestIsOfferedWithAPlainRequest) {
  UpdateChecker checker(options());
  QSignalSpy changes(&checker, &UpdateChecker::changed);
  backend.answer("GET", "/mac/latest.json", manifest("1.5.0"));
  EXPECT_EQ(runTask(checker.check()), QStringLiteral("1.5.0"));
  EXPECT_EQ(checker.available(), QStringLiteral("1.5.0"));
  // Counted before the second check below, which withdraws the offer.
  EXPECT_EQ(changes.count(), 1);
  const auto requests = backend.requests("GET", "/mac/latest.json");
  ASSERT_EQ(requests.size(), 1u);
  // The manifest is fetched without credentials: neither the authorization header nor Talvo's own
  // token may reach the update site.
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_FALSE(requests[0].header("X-Talvo-Auth-Token"));

  backend.answer("GET", "/mac/latest.json", manifest("1.4"));  // equal once padded
  // 1.4 is padded to 1.4.0, the running version, so the earlier offer of 1.5.0 is withdrawn rather
  // than kept.
  EXPECT_EQ(runTask(checker.check()), std::nullopt);
  EXPECT_EQ(checker.available(), std::nullopt);
}

TEST_F(UpdateCheckerTest, NotFoundHidesTheOffer) {
  auto checker = offering();
  ScriptedAnswer missing;
  missing.status = 404;
  missing.body = "<html>Not Found</html>";
  missing.contentType = "text/html";
  backend.answer("GET", "/mac/latest.json", missing);
  EXPECT_EQ(runTask(checker->check()), std::nullopt);
  EXPECT_EQ(checker->available(), std::nullopt);
}

TEST_F(UpdateCheckerTest, FailedChecksKeepTheOffer) {
  auto checker = offering();
  ScriptedAnswer errorPage;
  errorPage.status = 500;
  errorPage.body = "<html>Internal Server Error</html>";
  errorPage.contentType = "text/html";
  backend.answerOnce("GET", "/mac/latest.json", errorPage);
  // The body is no manifest, so the check throws; the offer is read afterwards to show that the
  // error path did not clear it.
  EXPECT_THROW(runTask(checker->check()), UpdateManifestError);
  EXPECT_EQ(checker->available(), QStringLiteral("2.0.0"));

  backend.answerOnce("GET", "/mac/latest.json", manifest("2.1.0", 500));  // a manifest counts, whatever the status
  EXPECT_EQ(runTask(checker->check()), QStringLiteral("2.1.0"));

  UpdateChecker::Options unreachable = options();
  unreachable.site = [] { return QUrl(QStringLiteral("http://127.0.0.1:1")); };
  UpdateChecker offline(unreachable);
  // Caught by hand rather than with EXPECT_THROW because the wording matters too; ADD_FAILURE
  // covers the case where nothing is thrown.
  try {
    runTask(offline.check());
    ADD_FAILURE() << "reached a closed port";
  } catch (const kit::TalvoNetworkError& error) {
    // Read alone by the update intent: it says what failed, as a whole sentence.
    EXPECT_STREQ(error.what(), "The update check could not reach the Talvo site: Connection refused.");
  }
}

// With no running version there is nothing to compare against, so even 99.0 is not offered, and
// the check still ends without an error.
TEST_F(UpdateCheckerTest, WithoutARunningVersionNothingIsOffered) {
  UpdateChecker checker(options(std::nullopt));
  backend.answer("GET", "/mac/latest.json", manifest("99.0"));
  EXPECT_EQ(runTask(checker.check()), std::nullopt);
}

TEST_F(UpdateCheckerTest, TheSiteSettingMustBeHttps) {
  FakeDefaults defaults;
  EXPECT_EQ(UpdateChecker::siteFrom(defaults), QUrl(QStringLiteral("https://talvo.io")));
  EXPECT_EQ(UpdateChecker::manifestURL(UpdateChecker::siteFrom(defaults)),
            QUrl(QStringLiteral("https://talvo.io/mac/latest.json")));
  // The site has a path and a trailing slash: the path must be kept and the slash not doubled,
  // giving /talvo/mac/download.
  defaults.setValue(UpdateChecker::siteKey, QStringLiteral("https://updates.example.org/talvo/"));
  EXPECT_EQ(UpdateChecker::downloadURL(UpdateChecker::siteFrom(defaults)),
            QUrl(QStringLiteral("https://updates.example.org/talvo/mac/download")));

  // The fake backend serves plain http, so its own address doubles as the forbidden setting.
  defaults.setValue(UpdateChecker::siteKey, QString::fromStdString(backend.url()));
  EXPECT_THROW(UpdateChecker::siteFrom(defaults), UpdateSiteError);
  UpdateChecker::Options o = options();
  // The setting is read through the callback when the checker asks for its site, so the error
  // comes out of check(). The callback refers to the defaults, which are declared earlier and
  // therefore outlive the checker.
  o.site = [&defaults] { return UpdateChecker::siteFrom(defaults); };
  UpdateChecker checker(o);
  try {
    runTask(checker.check());
    ADD_FAILURE() << "an http site was used";
  } catch (const UpdateSiteError& error) {
    EXPECT_STREQ(error.what(), "Talvo checks for updates over HTTPS only.");
  }
  // The backend was reachable, so an empty list shows that the site was refused before any request
  // went out.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(UpdateCheckerTest, StartRunsOneLoopThatWaitsSixHoursAfterEachCheck) {
  auto owned = std::make_unique<UpdateChecker>(options());
  UpdateChecker& checker = *owned;
  backend.answer("GET", "/mac/latest.json", manifest("1.5.0"));
  checker.start();
  // The second start must change nothing: another loop would show up below as a second request or
  // a second pending delay.
  checker.start();
  // The offer alone is not enough to wait for, since the loop goes to sleep only after its check;
  // the clock must not be advanced before that sleep is registered.
  ASSERT_TRUE(waitUntil([&] { return checker.available().has_value() && !clock->pendingDelays().empty(); }));
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(clock->pendingDelays(), std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(6h)});

  // One second short of six hours must not trigger a check; the remaining second must.
  clock->advance(6h - 1s);
  ASSERT_TRUE(kit::testing::answersTakenIn(*network));
  EXPECT_EQ(backend.requests().size(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(backend.waitForRequests(2));
  // Waits for the loop to sleep again, so that the reset below catches it in the middle of a wait
  // rather than of a request.
  ASSERT_TRUE(waitUntil([&] { return clock->pendingDelays().size() == 1; }));
  EXPECT_EQ(backend.requests().size(), 2u);

  // The loop ends with its checker: its sleep resumes on a later turn.
  owned.reset();
  kit::testing::flushEvents();
  EXPECT_TRUE(clock->pendingDelays().empty());
}

TEST_F(UpdateCheckerTest, IntentDialogs) {
  UpdateChecker checker(options());
  backend.answer("GET", "/mac/latest.json", manifest("1.4.0"));
  // Without a newer version both actions give the same answer, and not even the download action
  // opens a page.
  for (MacUpdateAction action : MacUpdateActions::all) {
    EXPECT_EQ(runTask(MacUpdateIntent::perform(action, &checker, opener, clock)), QStringLiteral("Talvo is up to date."));
  }
  EXPECT_TRUE(opener->openedUrls.empty());

  backend.answer("GET", "/mac/latest.json", manifest("1.5.0"));
  // Checking only reports the new version; opening the page is left to the download action.
  EXPECT_EQ(runTask(MacUpdateIntent::perform(MacUpdateAction::check, &checker, opener, clock)),
            QStringLiteral("Talvo 1.5.0 is out."));
  EXPECT_TRUE(opener->openedUrls.empty());
  EXPECT_EQ(checker.available(), QStringLiteral("1.5.0"));  // the banner agrees

  EXPECT_EQ(runTask(MacUpdateIntent::perform(MacUpdateAction::download, &checker, opener, clock)),
            QStringLiteral("Downloading Talvo 1.5.0. Open the downloaded package to install the new version."));
  ASSERT_EQ(opener->openedUrls.size(), 1u);
  EXPECT_EQ(opener->openedUrls[0], QUrl(QString::fromStdString(backend.url() + "/mac/download")));

  // Nothing takes the page: no download is claimed, the address is given instead.
  opener->noUrlHandler = true;
  try {
    runTask(MacUpdateIntent::perform(MacUpdateAction::download, &checker, opener, clock));
    ADD_FAILURE() << "a download nothing opened was reported as started";
  } catch (const platform::UserFacingError& error) {
    EXPECT_EQ(error.sentence(), "Nothing could open “" + backend.url() + "/mac/download”.");
  }
  opener->noUrlHandler = false;

  // The desktop's opener takes the page, then finds no program: the answer
  // waits for its verdict and claims nothing; one that holds claims the download.
  opener->failsLater = true;
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    std::optional<QString> said;
    std::optional<std::string> refused;
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // named variable declared before the task and outlives it. It stores the outcome in one of two
    // optionals, which lets the test see that neither is set yet.
    const auto ask = [&]() -> QCoro::Task<void> {
      try {
        said = co_await MacUpdateIntent::perform(MacUpdateAction::download, &checker, opener, clock);
      } catch (const platform::UserFacingError& error) {
        refused = error.sentence();
      }
    };
    // A QCoro task starts running when it is called, so the request is already under way while the
    // test waits for the opener to be asked.
    QCoro::Task<void> asking = ask();
    ASSERT_TRUE(waitUntil([&] { return !opener->pendingFailures.empty(); }));
    // Gives a premature answer the chance to arrive; without this the check below could pass
    // merely because events were still queued.
    kit::testing::flushEvents();
    EXPECT_FALSE(said || refused) << "answered before the opener's verdict";
    if (fails) {
      opener->failPending();
    } else {
      // No failure is reported within these 5 s of manual time, so the intent stops waiting and
      // claims the download.
      clock->advance(5s);
    }
    ASSERT_TRUE(waitUntil([&] { return said || refused; }));
    if (fails) {
      EXPECT_EQ(refused, "Nothing could open “" + backend.url() + "/mac/download”.");
    } else {
      EXPECT_EQ(said, QStringLiteral("Downloading Talvo 1.5.0. Open the downloaded package to install the new version."));
    }
    // In the successful round the failure callback is never fired. Leftovers are cleared so that
    // they cannot satisfy the next wait for a pending failure.
    opener->pendingFailures.clear();
  }
  opener->failsLater = false;
  // Pages were opened by the steps above, so the failed check is measured against this count
  // instead of zero.
  const std::size_t opened = opener->openedUrls.size();

  ScriptedAnswer errorPage;
  errorPage.status = 502;
  errorPage.body = "Bad Gateway";
  backend.answer("GET", "/mac/latest.json", errorPage);
  EXPECT_THROW(runTask(MacUpdateIntent::perform(MacUpdateAction::download, &checker, opener, clock)), UpdateManifestError);
  EXPECT_EQ(opener->openedUrls.size(), opened);
}

TEST(MacUpdateActionTest, NamesAndRawValues) {
  EXPECT_EQ(MacUpdateActions::fromRawValue("download"), MacUpdateAction::download);
  // Raw values are matched with case, so a capitalised name is not an action.
  EXPECT_EQ(MacUpdateActions::fromRawValue("Download"), std::nullopt);
  EXPECT_EQ(MacUpdateActions::displayName(MacUpdateAction::check), QStringLiteral("Check for updates"));
  EXPECT_EQ(MacUpdateActions::displayName(MacUpdateAction::download), QStringLiteral("Download update"));
}

class UpdateOfferViewTest : public UpdateCheckerTest, public ::testing::WithParamInterface<bool> {
 protected:
  QString suffix() const { return GetParam() ? QStringLiteral("-dark") : QStringLiteral("-light"); }
  // Set up with the fixture, before the test body creates its widgets, and undone after they are
  // gone. The parameter is true for dark, and the suffix keeps the snapshots of the two
  // appearances apart.
  testing::ScopedAppearance appearance{GetParam()};
};

TEST_P(UpdateOfferViewTest, ShowsTheNewerVersionAndOpensTheDownloadPage) {
  auto checker = offering();
  QWidget sidebar;
  auto* column = new QVBoxLayout(&sidebar);
  auto* banner = new UpdateOfferView(*checker, *opener);
  // Adding the banner makes it a child of the sidebar, which deletes it. The sidebar is declared
  // after the checker, so the banner is gone before the checker it was built with.
  column->addWidget(banner);
  // The stretch takes the spare height, so the banner is not pulled to fill the sidebar.
  column->addStretch();
  // The sidebar's footer at its narrowest (a 220 px sidebar less its margins) and wider.
  for (const int width : {280, 192}) {
    sidebar.setFixedSize(width, 80);
    const testing::ViewSnapshot shot = testing::ViewSnapshot::take(
        sidebar, QStringLiteral("UpdateOfferView-available-%1").arg(width) + suffix());
    EXPECT_THAT(shot.problems, ::testing::IsEmpty()) << width;
  }
  EXPECT_FALSE(banner->isHidden());

  auto* button = banner->findChild<QPushButton*>();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QStringLiteral("Download"));
  // The visible text is only "Download"; the accessible name adds the version for someone who
  // hears the button without the label beside it.
  EXPECT_EQ(button->accessibleName(), QStringLiteral("Download Talvo 2.0.0"));
  button->click();
  ASSERT_EQ(opener->openedUrls.size(), 1u);
  EXPECT_EQ(opener->openedUrls[0].path(), QStringLiteral("/mac/download"));
  auto* label = banner->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Talvo 2.0.0 is available"));
  auto* nothingOpened = banner->findChild<ElidedTextLabel*>();
  ASSERT_NE(nothingOpened, nullptr);
  EXPECT_TRUE(nothingOpened->isHidden());

  // The desktop's opener takes the page, then finds no program for it: said once it gives up.
  const QString sentence = QStringLiteral("Nothing could open “") + opener->openedUrls[0].toString() + QStringLiteral("”.");
  opener->failsLater = true;
  button->click();
  // Right after the click the opener has not failed yet, so nothing may be reported; the sentence
  // appears only with failPending().
  EXPECT_TRUE(nothingOpened->isHidden());
  opener->failPending();
  opener->failsLater = false;
  EXPECT_FALSE(nothingOpened->isHidden());
  EXPECT_EQ(nothingOpened->text(), sentence);
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(nothingOpened);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::StaticText);
  EXPECT_EQ(read->text(QAccessible::Name), sentence);
  // In the narrowest footer the whole sentence shows, at the banner's full width, the address
  // broken where it must be.
  sidebar.setFixedSize(192, 160);
  const testing::ViewSnapshot shot =
      testing::ViewSnapshot::take(sidebar, QStringLiteral("UpdateOfferView-nothing-opened-192") + suffix());
  EXPECT_THAT(shot.problems, ::testing::IsEmpty());
  EXPECT_EQ(nothingOpened->width(), banner->width());
  // The height must cover what the text needs at this width, so no line is cut off, and the shown
  // text must equal the full sentence, so nothing was elided.
  EXPECT_GE(nothingOpened->height(), nothingOpened->heightForWidth(nothingOpened->width()));
  EXPECT_EQ(nothingOpened->shownText(), sentence);
  EXPECT_EQ(label->text(), QStringLiteral("Talvo 2.0.0 is available"));

  // Opened on the next try: the sentence goes; nothing takes the page at once: it is back.
  button->click();
  EXPECT_TRUE(nothingOpened->isHidden());
  opener->noUrlHandler = true;
  button->click();
  EXPECT_FALSE(nothingOpened->isHidden());
  EXPECT_EQ(nothingOpened->text(), sentence);
  opener->noUrlHandler = false;

  ScriptedAnswer missing;
  missing.status = 404;
  backend.answer("GET", "/mac/latest.json", missing);
  // The banner is not touched here: it has to follow the checker, whose offer the 404 withdraws.
  runTask(checker->check());
  EXPECT_TRUE(banner->isHidden());
}

// Names the instances Light and Dark in test reports instead of by index.
INSTANTIATE_TEST_SUITE_P(Appearances, UpdateOfferViewTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Dark" : "Light"); });

TEST_F(UpdateCheckerTest, NoOfferTakesNoSpace) {
  UpdateChecker checker(options());
  QWidget pane;
  auto* column = new QVBoxLayout(&pane);
  auto* banner = new UpdateOfferView(checker, *opener);
  column->addWidget(banner);
  EXPECT_TRUE(banner->isHidden());
  // Qt layouts leave hidden widgets out of their size hint, so with the banner hidden only the top
  // and bottom margins remain.
  EXPECT_EQ(column->sizeHint().height(), column->contentsMargins().top() + column->contentsMargins().bottom());
}

}  // namespace
}  // namespace talvo::mac
