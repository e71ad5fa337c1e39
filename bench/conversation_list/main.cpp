// Prints, for a conversation of 5,000 mixed events (10,000 for arrivals):
// the first layout of the list, the median and worst step of scrolling one
// viewport at a time from the bottom to the top, and the median time until
// an arriving event is on screen. Targets: first layout under 200 ms, a
// scroll step under 16 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QScrollBar>

#include <QCoro/QCoroTask>

#include "TalvoKit/Backend/LedgerStreamClient.h"
#include "TalvoKit/Support/AsyncClock.h"
#include "TalvoMac/App/ConversationStore.h"
#include "TalvoMac/Conversation/AttachmentActions.h"
#include "TalvoMac/Conversation/ConversationListView.h"
#include "TalvoMac/Conversation/ConversationView.h"
#include "TalvoMac/Platform/Clipboard.h"
#include "TalvoMac/Platform/Opener.h"
#include "TalvoMacTestSupport/Platform/FakeClipboard.h"
#include "TalvoMacTestSupport/Platform/FakeOpener.h"
#include "TalvoPlatform/Json.h"
#include "testing/FakeBackend.h"

namespace {

using namespace talvo;
using platform::Json;

// Whole days go into the day field with no carry into the next month, so offsets must stay below
// 31 days. The last arrival, entry(10099), asks for second 70693 and gets 19:38:13 on the first
// day.
std::string timeAt(int second) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-03-%02dT%02d:%02d:%02dZ", 1 + second / 86400, (second / 3600) % 24,
                (second / 60) % 60, second % 60);
  return text;
}

// The remainder of i by 6 picks the kind, so six events in a row cover each kind once, and the
// 7-second spacing gives higher numbers later times. The same i yields the same event in each run.
Json entry(int i) {
  const std::string id = "e" + std::to_string(i);
  const std::string time = timeAt(i * 7);
  switch (i % 6) {
    case 0:
      return Json{{"id", id}, {"event_type", "user_turn"}, {"created_at", time},
                  {"payload", {{"text", "Question " + std::to_string(i) + " about https://example.com/x"}}}};
    case 1:
      return Json{{"id", id}, {"event_type", "agent_response"}, {"created_at", time},
                  {"payload", {{"message", "A longer answer that wraps over a few lines in the bubble, number " +
                                               std::to_string(i) + ", with some detail.\nAnd a second paragraph."}}}};
    case 2:
      return Json{{"id", id}, {"event_type", "agent_response"}, {"created_at", time},
                  {"payload", {{"message", "Announcement " + std::to_string(i)}, {"action", "announce"}}}};
    case 3:
      // Here i % 12 is either 3 or 9, so every second copyable value is marked sensitive: event 3
      // is, event 9 is not.
      return Json{{"id", id}, {"event_type", "agent_response"}, {"created_at", time},
                  {"payload", {{"message", "Here is a value"},
                               {"attachments", Json::array({{{"kind", "copyable"}, {"text", "v-" + std::to_string(i)},
                                                             {"sensitive", i % 12 == 3}}})}}}};
    case 4:
      return Json{{"id", id}, {"event_type", "agent_response"}, {"created_at", time},
                  {"payload", {{"message", "See the link"},
                               {"attachments", Json::array({{{"kind", "link"}, {"url", "https://example.com/" + id}}})}}}};
    default:
      return Json{{"id", id}, {"event_type", "user_turn"}, {"created_at", time},
                  {"payload", {{"text", "Short " + std::to_string(i)}, {"audio_blob_sha256", std::string(64, 'a')}}}};
  }
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values (index 2 of 4), and no samples give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Handling one event can post another, such as a layout that leads to a paint, so one pass may not
// be enough.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform plugin while QApplication is constructed, so this must come first;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  testing::FakeBackend backend;
  Json page = Json::array();
  for (int i = 9999; i >= 0; --i) page.push_back(entry(i));
  testing::ScriptedAnswer answer;
  answer.body = platform::dumpJson(page);
  backend.answer("GET", "/api/v1/ledger", answer);

  QNetworkAccessManager session;
  kit::LedgerStreamClient stream(std::make_shared<kit::ManualAsyncClock>());
  // The store receives pointers to session and stream, so both are declared before it and
  // destroyed after it.
  mac::ConversationStore store(kit::TalvoAPI(QUrl(QString::fromStdString(backend.url())), &session), &stream,
                               nullptr, mac::AttachmentCache(std::nullopt));
  // Runs the event loop until the coroutine finishes, which keeps the load out of the timings
  // below.
  QCoro::waitFor(store.loadOlder());
  std::printf("events in the store: %zu\n", store.events().size());

  mac::FakeClipboard clipboard;
  mac::FakeOpener opener;
  mac::AttachmentActions actions(clipboard, opener, std::make_shared<kit::ManualAsyncClock>(),
                                 [](const QUrl&, std::function<void(bool)> answer) { answer(true); });

  // First layout of 5,000 events: the view of one context holds half of them.
  for (const char* pick : {"talvo", "auto"}) {
    // The clock starts before the view is constructed, so building, showing and settling all count
    // towards the first layout.
    QElapsedTimer timer;
    timer.start();
    mac::ConversationView view(pick, QString(), &store, actions);
    view.resize(900, 800);
    view.show();
    settle();
    const double first = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    mac::ConversationListView* list = view.list();
    std::printf("%s: %zu rows, first layout %.1f ms, %zu built\n", pick, list->entryCount(), first,
                list->builtIDs().size());

    std::vector<double> steps;
    QScrollBar* bar = list->verticalScrollBar();
    // setValue() clamps to the bar's range, so the last step may be shorter than a viewport. The
    // cap of 400 ends the loop if the position never gets down to 0.
    while (bar->value() > 0 && steps.size() < 400) {
      timer.restart();
      bar->setValue(bar->value() - list->viewport()->height());
      // repaint() paints at once instead of queueing an update, so painting falls inside the
      // measured step.
      view.repaint();
      settle();
      steps.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    // A list that starts at position 0 gives no steps, and max_element's end iterator must not be
    // dereferenced then.
    std::printf("%s: %zu scroll steps, median %.2f ms, worst %.2f ms\n", pick, steps.size(), median(steps),
                steps.empty() ? 0 : *std::max_element(steps.begin(), steps.end()));
  }

  // Arrivals: 10,000 events shown, new ones come in one at a time.
  {
    mac::ConversationView view("auto", QString(), &store, actions);
    view.resize(900, 800);
    view.show();
    settle();
    store.start();
    std::vector<double> arrivals;
    for (int i = 10000; i < 10100; ++i) {
      QElapsedTimer timer;
      timer.start();
      Q_EMIT stream.eventReceived(*kit::LedgerEvent::fromDict(entry(i)));
      const std::string id = "e" + std::to_string(i);
      while (view.list()->row(id) == nullptr && timer.elapsed() < 2000) QCoreApplication::processEvents();
      // An event that gets no row within 2 seconds still adds a sample of at least 2,000 ms, so it
      // shows up in the worst time.
      arrivals.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    std::printf("arrivals with %zu rows: median %.2f ms, worst %.2f ms\n", view.list()->entryCount(),
                median(arrivals), *std::max_element(arrivals.begin(), arrivals.end()));
    store.stop();
  }
  return 0;
}
