#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>

#include <QAccessible>
#include <QAbstractButton>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "AppTest.h"
#include "AccessibleTestSupport.h"
#include "ConversationTestSupport.h"
#include "StyleTestSupport.h"
#include "TalvoKit/Backend/ContextConversation.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ConversationListView.h"
#include "TalvoMac/Conversation/ConversationView.h"
#include "TalvoMac/Conversation/CopyableAttachmentRow.h"
#include "TalvoMac/Conversation/DayDivider.h"
#include "TalvoMac/Conversation/MessageRow.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMac/Style/InlineNotice.h"
#include "TalvoMac/Style/QuietState.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"

namespace talvo::mac {
namespace {

using namespace std::chrono_literals;
using kit::testing::waitUntil;
using platform::Json;
using testing::ledgerEntry;
using testing::ledgerEvent;
using testing::timeAfter;
using Header = ConversationView::Header;

/// `count` user turns of a context, newest first, IDs "<prefix>0000" …
Json turnsOf(const std::string& context, int count, const std::string& prefix, int startSecond = 0) {
  Json page = Json::array();
  for (int i = count - 1; i >= 0; --i) {
    char id[24];
    std::snprintf(id, sizeof id, "%s%04d", prefix.c_str(), i);
    page.push_back(ledgerEntry(id, "user_turn", timeAfter(startSecond + i),
                               {{"text", "Turn " + std::to_string(i)}, {"context_at_record", context}}));
  }
  return page;
}

class ConversationViewTest : public testing::AppTest {
 protected:
  ConversationView::Options options() const {
    ConversationView::Options o;
    o.clock = now;
    o.zone = QTimeZone("Europe/Berlin");
    o.locale = QLocale(QLocale::English, QLocale::UnitedStates);
    return o;
  }
  std::unique_ptr<ConversationView> view(const std::string& context) {
    return std::make_unique<ConversationView>(context, QString(), &f.store, actions, options());
  }
  static std::vector<const kit::LedgerEvent*> shownEvents(const std::vector<ConversationListView::Entry>& entries) {
    std::vector<const kit::LedgerEvent*> events;
    for (const auto& entry : entries) events.push_back(entry.event);
    return events;
  }
  static std::vector<std::string> ids(const std::vector<const kit::LedgerEvent*>& events) {
    std::vector<std::string> result;
    for (const auto* e : events) result.push_back(e->id());
    return result;
  }
  /// Waits for the view to announce the end of its paging run and to show
  /// where the store stands; the number of page requests then.
  static std::size_t settledRequests(const ConversationView& shown, const testing::StoreFixture& fixture) {
    if (shown.isPaging()) {
      QSignalSpy ended(&shown, &ConversationView::pagingEnded);
      EXPECT_TRUE(ended.wait(static_cast<int>(kit::testing::stateWaitLimit.count()))) << "the paging run did not end";
    }
    EXPECT_TRUE(waitUntil([&] { return !shown.hasPendingRefresh(); }));
    return fixture.pageRequests();
  }
  std::size_t settledRequests(const ConversationView& shown) { return settledRequests(shown, f); }
  /// Waits until the view has nothing left for a later turn: no page, no
  /// refresh, no rows still to build or measure.
  static bool settles(const ConversationView& shown) {
    return waitUntil([&] { return !shown.isPaging() && !shown.hasPendingRefresh() && !shown.list()->hasPendingWork(); });
  }

  testing::ScopedAppearance appearance{false};
  testing::StoreFixture f;
  // 11:00 in Berlin on 10 March 2026.
  std::shared_ptr<kit::ManualAsyncClock> now =
      std::make_shared<kit::ManualAsyncClock>(*platform::parseIso8601("2026-03-10T10:00:00Z"));
  FakeClipboard clipboard;
  FakeOpener opener;
  AttachmentActions actions{clipboard, opener, now, [](const QUrl&, std::function<void(bool)> answer) { answer(true); }, QStringLiteral("/nowhere")};
};

TEST_F(ConversationViewTest, APickShowsItsOwnEventsWithDayDividers) {
  // 23:59 and 00:01 Berlin time, either side of midnight.
  f.load(Json::array({
      ledgerEntry("A2", "agent_response", "2026-03-09T23:02:00Z",
                  {{"message", "Notes on the paper"}, {"target_context", " Research "}}),
      ledgerEntry("A1", "agent_response", "2026-03-09T23:01:00Z", {{"message", "On it"}, {"caused_by_event_id", "U1"}}),
      ledgerEntry("U1", "user_turn", "2026-03-09T22:59:00Z", {{"text", "Plan the launch"}, {"context_at_record", "beta"}}),
  }));
  ASSERT_TRUE(f.store.reachedStart());

  struct Case {
    std::string pick;
    std::vector<std::string> visible;
    std::vector<std::optional<std::string>> dividers;  // per visible event
    std::vector<std::optional<std::string>> labels;    // sender label per visible event
  };
  const Case cases[] = {
      {"beta", {"U1", "A1"}, {"Yesterday", "Today"}, {std::nullopt, "Talvo"}},
      {"research", {"A2"}, {"Today"}, {"Talvo"}},
      {"auto", {"U1", "A1", "A2"}, {"Yesterday", "Today", std::nullopt}, {std::nullopt, "beta", "research"}},
      {"talvo", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto shown = view(c.pick);
    shown->resize(700, 900);
    shown->show();
    ASSERT_TRUE(settles(*shown)) << c.pick;
    EXPECT_EQ(ids(shown->visibleEvents()), c.visible) << c.pick;
    EXPECT_EQ(shown->showsEmptyState(), c.visible.empty()) << c.pick;
    for (std::size_t i = 0; i < c.visible.size(); ++i) {
      MessageRow* row = shown->list()->row(c.visible[i]);
      ASSERT_NE(row, nullptr) << c.pick << " " << c.visible[i];
      const auto* divider = row->parentWidget()->findChild<DayDivider*>();
      EXPECT_EQ(divider ? std::optional(divider->text().toStdString()) : std::nullopt, c.dividers[i])
          << c.pick << " " << c.visible[i];
      const QWidget* sender = row->findChild<QWidget*>(QStringLiteral("SenderLabel"));
      EXPECT_EQ(sender ? std::optional(sender->findChild<QLabel*>()->text().toStdString()) : std::nullopt,
                c.labels[i])
          << c.pick << " " << c.visible[i];
    }
    EXPECT_EQ(shown->title(), QString::fromStdString(c.pick));
  }
  EXPECT_EQ(view("auto")->emptyState()->detailLabel()->text(),
            QStringLiteral("Talk to Talvo on your phone, or write here."));
  EXPECT_EQ(view("talvo")->emptyState()->detailLabel()->text(),
            QStringLiteral("Talk to Talvo on your phone, or write to talvo here."));
}

TEST_F(ConversationViewTest, HeaderShowsLoadingBeforeErrorsAndErrorsBeforeEarlierMessages) {
  talvo::testing::ScriptedAnswer failure;
  failure.status = 500;
  // Each page is held back until the header was read while it loads.
  failure.gate = std::make_shared<talvo::testing::AnswerGate>();
  f.backend.answerOnce("GET", testing::kLedgerPath, failure);
  auto shown = view("beta");

  // Nothing loaded yet: more history may exist, and the pane says what to do.
  EXPECT_EQ(shown->header(), Header::earlierMessages);
  EXPECT_TRUE(shown->showsEmptyState());
  EXPECT_EQ(shown->emptyState()->detailLabel()->text(),
            QStringLiteral("Talk to Talvo on your phone, or write to beta here."));

  ASSERT_TRUE(waitUntil([&] { return shown->header() == Header::loading; }));
  EXPECT_FALSE(shown->showsEmptyState());
  failure.gate->open();

  // The run stops at its first failure; the header shows it with "Try again".
  EXPECT_EQ(settledRequests(*shown), 1u);
  ASSERT_TRUE(waitUntil([&] { return shown->header() == Header::error; }));
  EXPECT_FALSE(shown->showsEmptyState());
  const auto* notice = shown->findChild<InlineNotice*>(QStringLiteral("LoadFailure"));
  EXPECT_EQ(notice->text().toStdString(), *f.store.lastError());
  EXPECT_EQ(notice->symbol(), QStringLiteral("wifi.slash"));

  // Loading beats an error still set.
  auto shortPage = testing::pageOf(turnsOf("beta", 3, "b"));
  shortPage.gate = std::make_shared<talvo::testing::AnswerGate>();
  f.backend.answerOnce("GET", testing::kLedgerPath, shortPage);
  kit::detach(&f.store, [this] { return f.store.loadOlder(); });
  ASSERT_TRUE(waitUntil([&] { return shown->header() == Header::loading; }));
  EXPECT_TRUE(f.store.lastError().has_value());
  shortPage.gate->open();

  // A short page: the start is reached and the header is empty.
  ASSERT_TRUE(waitUntil([&] { return shown->header() == Header::none; }));
  EXPECT_EQ(shown->visibleEvents().size(), 3u);
  EXPECT_FALSE(shown->showsEmptyState());
}

TEST_F(ConversationViewTest, TryAgainClearsTheNoticeAndLoadsAgain) {
  talvo::testing::ScriptedAnswer failure;
  failure.status = 503;
  f.backend.answerOnce("GET", testing::kLedgerPath, failure);
  auto shown = view("beta");
  shown->resize(700, 500);
  shown->show();
  EXPECT_EQ(settledRequests(*shown), 1u);
  ASSERT_EQ(shown->header(), Header::error);

  f.serve(turnsOf("beta", 40, "b"));
  auto* tryAgain = shown->findChild<QPushButton*>(QStringLiteral("TryAgain"));
  ASSERT_TRUE(tryAgain->isVisible());
  tryAgain->click();
  ASSERT_TRUE(waitUntil([&] { return f.pageRequests() == 2; }));
  EXPECT_FALSE(f.store.lastError().has_value());
  ASSERT_TRUE(waitUntil([&] { return shown->header() == Header::none; }));
  EXPECT_EQ(shown->visibleEvents().size(), 40u);
}

TEST_F(ConversationViewTest, PagingLoadsUntilThirtyShowOrTenPagesCame) {
  // A full first page holds `visible` turns of beta; the rest belong elsewhere.
  const auto firstPage = [](int visible) {
    Json page = turnsOf("gamma", 200 - visible, "g", 1000);
    for (const auto& entry : turnsOf("beta", visible, "b", 2000)) page.insert(page.begin(), entry);
    return page;
  };
  struct Case {
    const char* name;
    int visible;
    std::vector<talvo::testing::ScriptedAnswer> pages;
    std::size_t loads;
    Header header;
  };
  talvo::testing::ScriptedAnswer failure;
  failure.status = 500;
  std::vector<talvo::testing::ScriptedAnswer> rare;
  for (int i = 0; i < 11; ++i) rare.push_back(testing::pageOf(turnsOf("gamma", 200, "r" + std::to_string(i) + "-")));
  const Case cases[] = {
      {"29 visible: one page, then enough", 29, {testing::pageOf(turnsOf("beta", 200, "o"))}, 1,
       Header::earlierMessages},
      {"30 visible: nothing", 30, {testing::pageOf(turnsOf("beta", 200, "o"))}, 0, Header::earlierMessages},
      {"rare context: ten pages", 0, rare, 10, Header::earlierMessages},
      {"first failure stops", 0, {failure, testing::pageOf(turnsOf("beta", 200, "o"))}, 1, Header::error},
  };
  for (const Case& c : cases) {
    testing::StoreFixture fixture;
    fixture.load(firstPage(c.visible));
    ASSERT_EQ(fixture.pageRequests(), 1u);
    for (const auto& page : c.pages) fixture.backend.answerOnce("GET", testing::kLedgerPath, page);
    ConversationView shown("beta", QString(), &fixture.store, actions, options());
    EXPECT_EQ(settledRequests(shown, fixture) - 1, c.loads) << c.name;
    EXPECT_EQ(shown.header(), c.header) << c.name;
  }
}

TEST_F(ConversationViewTest, AnotherPickStartsAFreshRun) {
  // The third page is held back: the pick changes while it is in flight.
  const auto third = std::make_shared<talvo::testing::AnswerGate>();
  const auto releaseThird = qScopeGuard([&] { third->open(); });
  for (int i = 0; i < 30; ++i) {
    auto page = testing::pageOf(turnsOf("gamma", 200, "p" + std::to_string(i) + "-"));
    if (i == 2) page.gate = third;
    f.backend.answerOnce("GET", testing::kLedgerPath, page);
  }
  auto shown = view("beta");
  ASSERT_TRUE(waitUntil([&] { return f.pageRequests() == 3; }));
  // The new run waits for the page in flight, then counts from zero.
  shown->setContext("delta", QStringLiteral("live"));
  EXPECT_EQ(shown->title(), QStringLiteral("delta"));
  EXPECT_EQ(shown->subtitle(), QStringLiteral("live"));
  EXPECT_TRUE(shown->isPaging());
  third->open();
  EXPECT_EQ(settledRequests(*shown), 3u + 10u);
}

TEST_F(ConversationViewTest, ChangedEventsUpdateTheRowsAsAFreshViewWouldShowThem) {
  // Two days in Berlin of turns and replies: turns of beta and gamma, each
  // followed by a reply that takes its turn's context. "R" answers "late",
  // a turn not loaded yet.
  const auto at = [](int minutes) {
    return platform::formatIso8601(*platform::parseIso8601("2026-03-08T12:00:00Z") + std::chrono::minutes(minutes));
  };
  const auto turn = [&](const std::string& id, int minutes, const std::string& context) {
    return ledgerEntry(id, "user_turn", at(minutes), {{"text", "Turn " + id}, {"context_at_record", context}});
  };
  const auto reply = [&](const std::string& id, int minutes, const std::string& cause, const std::string& text) {
    return ledgerEntry(id, "agent_response", at(minutes), {{"message", text}, {"caused_by_event_id", cause}});
  };
  Json initial = Json::array();
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    initial.push_back(turn("U" + n, i * 40, i % 2 == 0 ? "beta" : "gamma"));
    initial.push_back(reply("A" + n, i * 40 + 1, "U" + n, "Answer " + n + "\nwith a second line"));
  }
  initial.push_back(reply("R", 700, "late", "An answer to a turn not loaded"));

  struct Case {
    const char* name;
    std::vector<Json> arrivals;
    bool keepsPlace;  // the last event stays: the first visible row must not move
  };
  const Case cases[] = {
      {"a reply's text is replaced", {reply("A12", 481, "U12", "A new answer")}, true},
      {"a turn moves to a later time", {turn("U4", 1000, "beta")}, true},
      {"an arrival between two shown events", {turn("between", 482, "beta")}, true},
      {"older events before the first, a day earlier", {turn("old1", -1500, "beta"), reply("old2", -1499, "old1", "Old")}, true},
      {"the turn a reply answers comes later", {turn("late", 600, "beta")}, true},
      {"a new first event of the second day", {turn("dawn", 665, "beta")}, true},
      {"a turn changes its context", {turn("U8", 320, "gamma")}, true},
      {"a new last event", {turn("last", 5000, "beta"), reply("lastA", 5001, "last", "Done")}, false},
  };
  const auto deliver = [&](testing::StoreFixture& fixture, const ConversationView& updated,
                           const std::vector<Json>& arrivals, const std::string& name) {
    for (const Json& entry : arrivals) Q_EMIT fixture.stream.eventReceived(*kit::LedgerEvent::fromDict(entry));
    ASSERT_TRUE(waitUntil([&] {
      return std::all_of(arrivals.begin(), arrivals.end(),
                         [&](const Json& entry) {
                           const auto found = fixture.store.byID().find(entry["id"].get<std::string>());
                           return found != fixture.store.byID().end() &&
                                  found->second == *kit::LedgerEvent::fromDict(entry);
                         }) &&
             !updated.hasPendingRefresh();
    })) << name;
  };
  // A view built now from the same store is the reference.
  const auto expectAsFresh = [&](testing::StoreFixture& fixture, const ConversationView& updated,
                                 const std::string& pick, const std::string& name) {
    const ConversationListView& list = *updated.list();
    ConversationView fresh(pick, QString(), &fixture.store, actions, options());
    const auto want = fresh.list()->entries();
    const auto got = list.entries();
    ASSERT_EQ(got.size(), want.size()) << name;
    EXPECT_EQ(ids(shownEvents(got)), ids(updated.visibleEvents())) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const kit::LedgerEvent& event = *got[i].event;
      EXPECT_EQ(event, *want[i].event) << name << " row " << i;
      EXPECT_EQ(got[i].contextName, want[i].contextName) << name << " " << event.id();
      if (pick == "auto") {
        EXPECT_EQ(got[i].contextName, kit::ContextConversation::context(event, fixture.store.byID()))
            << name << " " << event.id();
      }
      EXPECT_EQ(list.hasDivider(event.id()), fresh.list()->hasDivider(event.id())) << name << " " << event.id();
      // A built row shows the event as it is now.
      if (MessageRow* row = list.row(event.id())) {
        EXPECT_EQ(row->event(), event) << name;
        EXPECT_EQ(row->parentWidget()->findChild<DayDivider*>() != nullptr, list.hasDivider(event.id()))
            << name << " " << event.id();
      }
    }
  };
  for (const Case& c : cases) {
    for (const std::string pick : {"auto", "beta"}) {
      const std::string name = std::string(c.name) + " / " + pick;
      testing::StoreFixture fixture;
      fixture.load(initial);
      ASSERT_TRUE(fixture.store.reachedStart());
      fixture.store.start();
      ConversationView updated(pick, QString(), &fixture.store, actions, options());
      updated.resize(700, 500);
      updated.show();
      ASSERT_TRUE(settles(updated)) << name;
      ConversationListView& list = *updated.list();
      list.verticalScrollBar()->setValue(list.maximumScrollOffset() / 2);
      ASSERT_TRUE(settles(updated)) << name;
      std::string anchor;
      for (const auto& id : list.builtIDs()) {
        if (list.rowRect(id)->bottom() > 0) {
          anchor = id;
          break;
        }
      }
      ASSERT_FALSE(anchor.empty()) << name;
      const int anchorTop = list.rowRect(anchor)->top();

      deliver(fixture, updated, c.arrivals, name);
      if (::testing::Test::HasFatalFailure()) return;
      if (c.keepsPlace) {
        EXPECT_EQ(list.rowRect(anchor)->top(), anchorTop) << name;
      }
      expectAsFresh(fixture, updated, pick, name);
    }
  }

  // One change after another on the same list: a page before the first row
  // and then rows after the last and changes in between must still find
  // their rows.
  const std::size_t order[] = {3, 7, 0, 1, 2, 5, 4, 6};
  for (const std::string pick : {"auto", "beta"}) {
    testing::StoreFixture fixture;
    fixture.load(initial);
    fixture.store.start();
    ConversationView updated(pick, QString(), &fixture.store, actions, options());
    updated.resize(700, 500);
    updated.show();
    ASSERT_TRUE(waitUntil([&] { return !updated.isPaging() && !updated.hasPendingRefresh(); })) << pick;
    for (const std::size_t i : order) {
      const std::string name = std::string("in turn, ") + cases[i].name + " / " + pick;
      deliver(fixture, updated, cases[i].arrivals, name);
      if (::testing::Test::HasFatalFailure()) return;
      expectAsFresh(fixture, updated, pick, name);
    }
  }
}

// --- The lazily built list ------------------------------------------------------

class ConversationListTest : public ConversationViewTest {
 protected:
  /// Mixed events, newest first: turns and replies of one to five lines.
  static Json history(int count, int startSecond) {
    Json page = Json::array();
    for (int i = count - 1; i >= 0; --i) {
      const std::string id = "h" + std::to_string(startSecond + i);
      const std::string time = timeAfter(startSecond + i);
      if (i % 2 == 0) {
        page.push_back(ledgerEntry(id, "user_turn", time, {{"text", "Question " + std::to_string(i)}}));
      } else {
        std::string message = "Answer " + std::to_string(i);
        for (int line = 0; line < i % 5; ++line) message += "\nwith more detail on line " + std::to_string(line);
        page.push_back(ledgerEntry(id, "agent_response", time, {{"message", message}}));
      }
    }
    return page;
  }

  void SetUp() override {
    // Far more rows than a screen's worth, in a page small enough to arrive
    // within the request's time limit on a loaded machine.
    f.load(history(1500, 13500));
    ASSERT_EQ(f.store.lastError(), std::nullopt);
    ASSERT_EQ(f.store.events().size(), 1500u);
    ASSERT_FALSE(f.store.reachedStart());
    shown = view("auto");
    shown->resize(800, 600);
    shown->show();
    ASSERT_TRUE(settles(*shown));
  }

  ConversationListView& list() { return *shown->list(); }
  /// The first row whose bottom lies inside the viewport.
  std::string firstVisible() {
    std::string best;
    int bestTop = INT_MAX;
    for (const auto& id : list().builtIDs()) {
      const QRect rect = *list().rowRect(id);
      if (rect.bottom() > 0 && rect.top() < bestTop) {
        bestTop = rect.top();
        best = id;
      }
    }
    return best;
  }

  std::unique_ptr<ConversationView> shown;
};

TEST_F(ConversationListTest, OnlyRowsNearTheViewportAreBuiltAndItOpensAtTheBottom) {
  EXPECT_EQ(list().entryCount(), 1500u);
  const auto built = list().builtIDs();
  EXPECT_GT(built.size(), 5u);
  EXPECT_LT(built.size(), 120u);
  EXPECT_EQ(built.back(), "h14999");
  EXPECT_EQ(list().scrollOffset(), list().maximumScrollOffset());
  const QRect last = *list().rowRect("h14999");
  EXPECT_LE(last.bottom(), list().viewport()->height());
  EXPECT_GT(last.bottom(), list().viewport()->height() - 60);

  // Far up: rows there are built, the bottom ones are given back (but for
  // one holding the keyboard focus).
  if (QApplication::focusWidget() != nullptr) QApplication::focusWidget()->clearFocus();
  list().verticalScrollBar()->setValue(list().maximumScrollOffset() / 2);
  ASSERT_TRUE(settles(*shown));
  const auto middle = list().builtIDs();
  EXPECT_LT(middle.size(), 120u);
  EXPECT_EQ(std::count(middle.begin(), middle.end(), "h14999"), 0);
  for (const auto& id : middle) {
    const QRect rect = *list().rowRect(id);
    EXPECT_LT(rect.bottom(), 4 * 600) << id;
    EXPECT_GT(rect.top(), -3 * 600) << id;
  }
}

TEST_F(ConversationListTest, AnOlderPageLeavesTheFirstVisibleRowInPlace) {
  list().verticalScrollBar()->setValue(list().maximumScrollOffset() / 2);
  ASSERT_TRUE(settles(*shown));
  const std::string anchor = firstVisible();
  const int top = list().rowRect(anchor)->top();
  const std::string lastBefore = shown->visibleEvents().back()->id();

  f.load(history(200, 0));
  ASSERT_TRUE(waitUntil([&] { return list().entryCount() == 1700u; }));
  ASSERT_TRUE(settles(*shown));
  EXPECT_EQ(list().rowRect(anchor)->top(), top);
  EXPECT_EQ(shown->visibleEvents().back()->id(), lastBefore);
  EXPECT_FALSE(list().isFollowing());
}

TEST_F(ConversationListTest, ANewEventIsFollowedAndRowStateSurvivesOtherEvents) {
  f.store.start();
  // Scrolled away; a new reply with a secret comes in and is scrolled to, with the ease.
  list().verticalScrollBar()->setValue(list().maximumScrollOffset() / 3);
  ASSERT_TRUE(settles(*shown));
  Q_EMIT f.stream.eventReceived(ledgerEvent(
      "secret", "agent_response", timeAfter(20000),
      {{"message", "Here is the key"},
       {"attachments", Json::array({{{"kind", "copyable"}, {"text", "sk-123"}, {"sensitive", true}}})}}));
  ASSERT_TRUE(waitUntil([&] { return list().isFollowing(); }));
  ASSERT_TRUE(waitUntil([&] { return !list().isFollowing(); }));
  EXPECT_EQ(list().scrollOffset(), list().maximumScrollOffset());
  ASSERT_NE(list().row("secret"), nullptr);

  auto* secret = list().row("secret")->findChild<CopyableAttachmentRow*>();
  ASSERT_NE(secret, nullptr);
  secret->findChild<QAbstractButton*>(QStringLiteral("RevealButton"))->click();
  ASSERT_TRUE(secret->isRevealed());

  // Under Reduce Motion the next one is followed at once.
  appearance.appearance.set(false, false, true);
  Q_EMIT f.stream.eventReceived(
      ledgerEvent("next", "user_turn", timeAfter(20001), {{"text", "Thanks"}, {"context_at_record", "beta"}}));
  ASSERT_TRUE(waitUntil([&] { return list().row("next") != nullptr; }));
  EXPECT_FALSE(list().isFollowing());
  EXPECT_EQ(list().scrollOffset(), list().maximumScrollOffset());

  // The earlier row kept its widget and its revealed value.
  EXPECT_EQ(list().row("secret")->findChild<CopyableAttachmentRow*>(), secret);
  EXPECT_TRUE(secret->isRevealed());
}

// Screen readers walk the rows in the viewport's child order, and Tab the
// rows' controls in the focus chain: both oldest first, however the rows were
// built (those above the screen come later than those on it).
TEST_F(ConversationListTest, AssistiveToolsAndTabMeetTheRowsOldestFirst) {
  // Six replies with a copy button each, at the bottom.
  f.store.start();
  for (int k = 0; k < 6; ++k) {
    const std::string n = std::to_string(k);
    Q_EMIT f.stream.eventReceived(ledgerEvent(
        "c" + n, "agent_response", timeAfter(20000 + k),
        {{"message", "Value " + n}, {"attachments", Json::array({{{"kind", "copyable"}, {"text", "v-" + n}}})}}));
  }
  ASSERT_TRUE(waitUntil([&] { return list().row("c5") != nullptr && !list().isFollowing(); }));
  ASSERT_TRUE(settles(*shown));

  const auto idOf = [&] {
    std::unordered_map<const QObject*, std::string> ids;
    for (const auto& id : list().builtIDs()) ids[list().row(id)->parentWidget()] = id;
    return ids;
  };
  const auto rowOf = [](const std::unordered_map<const QObject*, std::string>& ids, const QObject* object) {
    for (; object != nullptr; object = object->parent()) {
      const auto found = ids.find(object);
      if (found != ids.end()) return found->second;
    }
    return std::string();
  };
  const auto readOrder = [&] {
    const auto ids = idOf();
    std::vector<std::string> read;
    QAccessibleInterface* viewport = QAccessible::queryAccessibleInterface(list().viewport());
    for (int i = 0; i < viewport->childCount(); ++i) {
      const std::string id = rowOf(ids, viewport->child(i)->object());
      if (!id.empty()) read.push_back(id);
    }
    return read;
  };
  // The rows whose controls Tab reaches, in the order it reaches them.
  const auto tabOrder = [&] {
    const auto ids = idOf();
    std::vector<std::string> reached;
    for (QWidget* w = list().nextInFocusChain(); w != &list(); w = w->nextInFocusChain()) {
      // The controls; the current message itself comes first of all.
      if (!(w->focusPolicy() & Qt::TabFocus) || qobject_cast<MessageRow*>(w)) continue;
      const std::string id = rowOf(ids, w);
      if (!id.empty() && (reached.empty() || reached.back() != id)) reached.push_back(id);
    }
    return reached;
  };
  const auto builtWithControls = [&] {
    std::vector<std::string> wanted;
    for (const auto& id : list().builtIDs()) {
      const auto parts = list().row(id)->findChildren<QWidget*>();
      if (std::any_of(parts.begin(), parts.end(), [](QWidget* w) { return w->focusPolicy() & Qt::TabFocus; })) {
        wanted.push_back(id);
      }
    }
    return wanted;
  };

  // Far up and back down: the bottom rows are built again, those on screen first.
  list().verticalScrollBar()->setValue(list().maximumScrollOffset() / 2);
  ASSERT_TRUE(settles(*shown));
  EXPECT_EQ(readOrder(), list().builtIDs());
  list().verticalScrollBar()->setValue(list().maximumScrollOffset());
  ASSERT_TRUE(settles(*shown));
  ASSERT_GE(builtWithControls().size(), 6u);
  EXPECT_EQ(readOrder(), list().builtIDs());
  EXPECT_EQ(tabOrder(), builtWithControls());
}

// Tab walks the rows in time order, and a row it reaches beyond the screen's
// edge comes into view.
TEST_F(ConversationListTest, TabBringsARowBuiltOffScreenIntoView) {
  f.store.start();
  Q_EMIT f.stream.eventReceived(ledgerEvent(
      "secret", "agent_response", timeAfter(20000),
      {{"message", "Here is the key"},
       {"attachments", Json::array({{{"kind", "copyable"}, {"text", "sk-123"}, {"sensitive", true}}})}}));
  ASSERT_TRUE(waitUntil([&] { return list().row("secret") != nullptr && !list().isFollowing(); }));
  ASSERT_TRUE(settles(*shown));
  // Scrolled up by a screen and a half: the row is still built, below the viewport.
  list().verticalScrollBar()->setValue(list().maximumScrollOffset() - list().viewport()->height() * 3 / 2);
  ASSERT_TRUE(settles(*shown));
  ASSERT_NE(list().row("secret"), nullptr);
  ASSERT_GE(list().rowRect("secret")->top(), list().viewport()->height());

  auto* copy = list().row("secret")->findChild<QAbstractButton*>(QStringLiteral("CopyButton"));
  ASSERT_NE(copy, nullptr);
  shown->activateWindow();
  copy->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(settles(*shown));
  const QRect shownArea(copy->mapTo(list().viewport(), QPoint(0, 0)), copy->size());
  EXPECT_TRUE(list().viewport()->rect().contains(shownArea)) << shownArea.y();
}

// Tab reaches the conversation on its newest message, which shows the focus
// and reads as one item of a named list; the arrows move between messages.
TEST_F(ConversationListTest, EachMessageIsOneStopAndTheArrowsMoveBetweenThem) {
  shown->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(shown.get()));
  const QImage before = list().grab().toImage();
  shown->setAttribute(Qt::WA_KeyboardFocusChange);
  list().setFocus(Qt::TabFocusReason);
  MessageRow* newest = list().row("h14999");
  ASSERT_NE(newest, nullptr);
  ASSERT_TRUE(newest->hasFocus());
  EXPECT_NE(list().grab().toImage(), before);
  // Shift+Tab leaves the list instead of landing on it again.
  EXPECT_EQ(list().focusPolicy(), Qt::NoFocus);

  QAccessibleInterface* item = QAccessible::queryAccessibleInterface(newest);
  EXPECT_EQ(item->role(), QAccessible::ListItem);
  EXPECT_TRUE(item->state().focusable);
  // Sender, text and time in one sentence.
  const auto* sender = newest->findChild<QWidget*>(QStringLiteral("SenderLabel"))->findChild<QLabel*>();
  const QString name = item->text(QAccessible::Name);
  EXPECT_TRUE(name.startsWith(sender->text() + QStringLiteral(", Answer 1499\nwith more detail"))) << name.toStdString();
  const auto* time = newest->findChild<QWidget*>(QStringLiteral("Footer"))->findChild<QLabel*>();
  // From another day than the clock's: the day before the time.
  EXPECT_TRUE(name.endsWith(QStringLiteral("line 3, Sunday, March 1, 2026, ") + time->text())) << name.toStdString();
  QAccessibleInterface* conversation = QAccessible::queryAccessibleInterface(&list());
  EXPECT_EQ(conversation->role(), QAccessible::List);
  EXPECT_EQ(conversation->text(QAccessible::Name), QStringLiteral("Conversation with Talvo"));

  const auto focusedID = [] {
    auto* row = qobject_cast<MessageRow*>(QApplication::focusWidget());
    return row != nullptr ? row->event().id() : std::string("(not a message)");
  };
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
  EXPECT_EQ(focusedID(), "h14998");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
  EXPECT_EQ(focusedID(), "h14999");
  // The oldest row is far above: it is built and brought into view.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Home);
  ASSERT_EQ(focusedID(), "h13500");
  ASSERT_TRUE(settles(*shown));
  const QRect area = *list().rowRect("h13500");
  EXPECT_TRUE(list().viewport()->rect().intersects(area)) << area.y();

  // A new message does not take the focus from the one being read, and Tab
  // comes back to the message the user left.
  f.store.start();
  Q_EMIT f.stream.eventReceived(
      ledgerEvent("late", "agent_response", timeAfter(20000), {{"message", "Done"}, {"target_context", "beta"}}));
  ASSERT_TRUE(waitUntil([&] { return list().entryCount() == 1501u; }));
  ASSERT_TRUE(settles(*shown));
  EXPECT_EQ(focusedID(), "h13500");
  QApplication::focusWidget()->clearFocus();
  list().verticalScrollBar()->setValue(list().maximumScrollOffset());
  ASSERT_TRUE(settles(*shown));
  list().setFocus(Qt::TabFocusReason);
  EXPECT_EQ(focusedID(), "h13500");
}

/// Counts the rows a list builds: each is a new child of its viewport.
class BuiltRows : public QObject {
 public:
  explicit BuiltRows(ConversationListView& list) { list.viewport()->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child()->isWidgetType()) ++count;
    return false;
  }
};

// A switch builds the rows the new pick keeps and no others: none where the
// last pick was scrolled to, none dropped again as it opens at the bottom.
TEST_F(ConversationViewTest, ASwitchBuildsOnlyTheRowsItKeeps) {
  Json page = turnsOf("beta", 300, "b", 1000);
  for (const Json& entry : turnsOf("alpha", 300, "a")) page.push_back(entry);
  f.load(page);
  ASSERT_EQ(f.store.events().size(), 600u);
  struct Case {
    const char* label;
    const char* to;
    bool scrolledUp;
    bool keyboardOnARow;  // the row given up holds the focus
  };
  const Case cases[] = {{"at the bottom", "beta", false, false},
                        {"scrolled up", "beta", true, false},
                        {"scrolled up, to every context", "auto", true, false},
                        {"the keyboard on a message", "beta", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto shown = view("alpha");
    shown->resize(800, 600);
    shown->show();
    ASSERT_TRUE(settles(*shown));
    ConversationListView& list = *shown->list();
    if (c.scrolledUp) {
      list.verticalScrollBar()->setValue(list.maximumScrollOffset() / 2);
      ASSERT_TRUE(settles(*shown));
    }
    if (QApplication::focusWidget() != nullptr) QApplication::focusWidget()->clearFocus();
    if (c.keyboardOnARow) {
      shown->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(shown.get()));
      ASSERT_TRUE(list.focusRow(list.builtIDs().front(), Qt::TabFocusReason));
      ASSERT_TRUE(settles(*shown));
    }
    BuiltRows built(list);
    shown->setContext(c.to, QString());
    ASSERT_TRUE(settles(*shown));
    EXPECT_EQ(list.scrollOffset(), list.maximumScrollOffset());
    EXPECT_GT(built.count, 0);
    EXPECT_EQ(static_cast<std::size_t>(built.count), list.builtIDs().size());
  }
}

// A reply is spoken to someone working in the window without moving their
// focus; their own turns and replies while they work elsewhere are not.
TEST_F(ConversationViewTest, ANewReplyIsSpokenWithoutTakingTheFocus) {
  f.load(Json::array({ledgerEntry("U1", "user_turn", timeAfter(0), {{"text", "Build it"}, {"context_at_record", "beta"}})}));
  f.store.start();
  QWidget window;
  auto* typing = new QLineEdit(&window);
  auto* shownView = new ConversationView("beta", QString(), &f.store, actions, options(), &window);
  shownView->setGeometry(0, 40, 700, 500);
  window.resize(700, 560);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  typing->setFocus();
  ASSERT_TRUE(settles(*shownView));

  Q_EMIT f.stream.eventReceived(
      ledgerEvent("A1", "agent_response", timeAfter(60), {{"message", "Built and tested"}, {"target_context", "beta"}}));
  ASSERT_TRUE(waitUntil([&] { return shownView->list()->row("A1") != nullptr; }));
  const QString time = shownView->list()->row("A1")->findChild<QWidget*>(QStringLiteral("Footer"))->findChild<QLabel*>()->text();
  // From another day than the clock's: the day is said before the time.
  const QString spoken = QStringLiteral("Talvo, Built and tested, Sunday, March 1, 2026, ") + time;
  ASSERT_TRUE(time.startsWith(QStringLiteral("11:01")));
  ASSERT_TRUE(waitUntil([&] { return testing::announcementIn(&window) == spoken; }))
      << testing::announcementIn(&window).toStdString();
  EXPECT_TRUE(typing->hasFocus());

  // The user's own turn, then a reply while the focus is in another window.
  Q_EMIT f.stream.eventReceived(
      ledgerEvent("U2", "user_turn", timeAfter(120), {{"text", "Thanks"}, {"context_at_record", "beta"}}));
  ASSERT_TRUE(waitUntil([&] { return shownView->list()->lastID() == std::optional<std::string>("U2"); }));
  QLineEdit elsewhere;
  elsewhere.show();
  elsewhere.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
  elsewhere.setFocus();
  Q_EMIT f.stream.eventReceived(
      ledgerEvent("A2", "agent_response", timeAfter(180), {{"message", "Welcome"}, {"target_context", "beta"}}));
  ASSERT_TRUE(waitUntil([&] { return shownView->list()->lastID() == std::optional<std::string>("A2"); }));
  ASSERT_TRUE(settles(*shownView));
  EXPECT_EQ(testing::announcementIn(&window), spoken);
}

}  // namespace
}  // namespace talvo::mac
