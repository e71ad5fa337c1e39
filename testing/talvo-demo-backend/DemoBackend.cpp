/*
 * Serves a fake Talvo HTTP API whose account lives in memory: a ledger of events, contexts,
 * pairings, prompts and blobs. A request reaches answer(), which finds the route, checks the
 * account and runs the handler with mutex_ held; whatever adds to the conversation goes through
 * append(), which numbers an event, stores it and pushes it to open streams. One timer thread
 * shares that mutex and produces what happens later: delayed replies, pushed bursts, keep-alive
 * comments and silent contexts going offline. Code that gives this thread an earlier deadline must
 * notify wake_. Seeding and routes come before the server starts, and shutdown ends the server
 * before the timer thread.
 */
#include "DemoBackend.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <utility>

#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::testing::demo {

namespace {

using namespace std::chrono_literals;

// In bytes, inclusive: a body of exactly 65536 bytes is still parsed for the log, one byte more is
// left out.
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

ScriptedAnswer json(int status, const Json& body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = platform::dumpJson(body);
  return answer;
}

ScriptedAnswer ok(const Json& body = Json::object()) { return json(200, body); }
ScriptedAnswer notFound() { return json(404, {{"detail", "Not found"}}); }
ScriptedAnswer badRequest(const std::string& detail) { return json(400, {{"detail", detail}}); }

TimePoint now() { return std::chrono::system_clock::now(); }

// A name may be repeated in a query, and each occurrence gives one value. An absent name gives an
// empty list, which wanted() reads as "no filter".
std::vector<std::string> queryValues(const RecordedRequest& request, const std::string& name) {
  std::vector<std::string> values;
  const auto [first, last] = request.query.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

// The whole text must be a number: for "12x" stol reads 12 but uses 2 of 3 characters, so the
// result is empty. Text without digits and values beyond long throw and end the same way, so a
// caller's value_or covers absent and malformed input alike.
std::optional<long> queryNumber(const RecordedRequest& request, const std::string& name) {
  const auto text = request.queryValue(name);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const long value = std::stol(*text, &used);
    if (used != text->size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only a JSON object passes; an array, a bare string or broken JSON counts as no body. Callers can
// therefore look up members without checking the outer type first.
std::optional<Json> jsonBody(const RecordedRequest& request) {
  auto body = platform::tryParseJson(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  return body;
}

// Padded to six digits, so 42 becomes "000042"; the pair code routes match exactly six. The
// generator is shared between calls without a lock of its own, which works because the pairing
// handler calls this with mutex_ held.
std::string sixDigits() {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> digits(0, 999999);
  char code[8];
  std::snprintf(code, sizeof code, "%06d", digits(generator));
  return code;
}

/// The start's time in milliseconds and a random part, in hex: the IDs of a
/// later run sort after this one's, and two runs started together differ.
std::string newRunID() {
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The fixed width is what makes the IDs sort by time as text: 1700000000000 ms is 18bcfe56800,
  // already eleven digits, and the four random digits bring each ID to 15 characters.
  char id[32];
  std::snprintf(id, sizeof id, "%011llx%04x", static_cast<unsigned long long>(milliseconds.count()),
                static_cast<unsigned>(std::random_device{}() & 0xffffu));
  return id;
}

// An empty included set lets every type through, and exclusion wins when a type is in both sets.
bool wanted(const std::string& type, const std::set<std::string>& included, const std::set<std::string>& excluded) {
  if (!included.empty() && !included.contains(type)) return false;
  return !excluded.contains(type);
}

}  // namespace

// The order matters: all that a handler or the timer thread reads is filled before the server and
// the thread exist. A failure to open the log or read the state throws while neither is running.
DemoBackend::DemoBackend(Options options)
    : options_(std::move(options)), assets_(Assets::load(options_.assets)), runID_(newRunID()) {
  if (!options_.log.empty()) {
    // Appends, so the lines of earlier runs stay in the log.
    log_.open(options_.log, std::ios::app);
    if (!log_) throw std::runtime_error("Cannot write the log " + options_.log.string() + ".");
  }
  const TimePoint start = now();
  contexts_ = contexts(start);
  // Must follow the assignment to contexts_: the saved names are merged into that list, and
  // assigning it later would drop them.
  loadState();
  for (const Blob& blob : assets_.blobs()) blobs_.emplace(blob.sha256, blob);
  const Prompt prompt = shellPrompt(start);
  const Prompt shortPrompt = benchmarkPrompt(start + options_.promptLifetime);
  for (const Prompt& each : {prompt, shortPrompt}) prompts_.emplace(each.pendingID, each.json);
  {
    std::lock_guard lock(mutex_);
    // Given event options replace the hand-made conversation with a generated one; both go through
    // the same loop below.
    const std::vector<Entry> entries = options_.events ? generatedConversation(start, *options_.events, assets_)
                                                        : conversation(start, assets_, prompt, shortPrompt);
    // The seeded events are the same events on every start: an app that kept
    // them from an earlier run must not show them twice.
    const std::string run = std::exchange(runID_, std::string(runID_.size(), '0'));
    std::vector<std::string> ids;
    for (const Entry& entry : entries) {
      std::optional<std::string> causedBy;
      // causedBy is a position in entries, turned here into the ID that entry received. Only an
      // earlier entry has one: the third entry can name 0 or 1, and a position not yet appended
      // leaves the event without a cause.
      if (entry.causedBy && *entry.causedBy < ids.size()) causedBy = ids[*entry.causedBy];
      ids.push_back(append(entry, causedBy));
    }
    // Restored before any live event is appended, so events of this run carry its own ID.
    runID_ = run;
  }
  addRoutes();

  // Enough request threads for the app's parallel connections and its stream.
  server_ = std::make_unique<FakeBackend>(options_.port, 32);
  // The server itself, not server_: requests still answered while it stops come after server_ is reset.
  server_->observeRequests([this, server = server_.get()](const RecordedRequest& request) {
    if (log_.is_open()) {
      // The line is built before logMutex_ is taken, so parallel requests wait for each other only
      // while writing. Flushing each line lets a check read the log while the backend still runs.
      const std::string line = platform::dumpJson(logLine(request));
      std::lock_guard lock(logMutex_);
      log_ << line << '\n';
      log_.flush();
    }
    // Nothing reads them back here; a long session should not collect them.
    server->clearRequests();
  });
  server_->answerUnscripted([this](const RecordedRequest& request) { return answer(request); });
  server_->streamEvery("/api/v1/ledger/stream",
                      [this](const std::shared_ptr<StreamConnection>& connection) { return openStream(connection); });
  timers_ = std::thread([this] { runTimers(); });
}

DemoBackend::~DemoBackend() {
  // The server goes first because its callbacks use this object's members, wake_ and mutex_ among
  // them.
  server_.reset();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the timer thread cannot test stopping_, miss the notification
    // and then sleep until its next deadline.
    stopping_ = true;
  }
  wake_.notify_all();
  if (timers_.joinable()) timers_.join();
}

// Compares with the fixed demo account; an absent header never equals the expected text. Whether
// the token has been revoked is a separate question, which the callers ask under mutex_.
bool DemoBackend::authorized(const RecordedRequest& request) {
  return request.header("X-Talvo-User-Id") == std::string(userID) &&
         request.header("X-Talvo-Auth-Token") == std::string(authToken);
}

// Runs without mutex_: it reads the request and routes_, and routes_ does not change once the
// constructor has filled it.
Json DemoBackend::logLine(const RecordedRequest& request) const {
  Json query = Json::object();
  // Each name maps to an array because it may be repeated: event_types=a&event_types=b is logged
  // as ["a","b"]. Pushing to a new, null member turns it into an array.
  for (const auto& [name, value] : request.query) query[name].push_back(value);
  std::smatch groups;
  const Route* route = match(request, groups);
  // Tells whether a header is there and not empty; the log gets this yes or no instead of the
  // header's value.
  const auto present = [&](const char* name) { return !request.header(name).value_or("").empty(); };
  Json line = {{"method", request.method},
               {"path", request.path},
               {"query", query},
               {"account", route == nullptr || route->account},
               {"auth_headers", present("X-Talvo-User-Id") && present("X-Talvo-Auth-Token")}};
  // The text fields of a posted turn, so a check can find the text it typed;
  // of a file only its size and digest (the blob holds the bytes).
  Json form = Json::object();
  Json files = Json::object();
  for (const MultipartPart& part : request.parts) {
    if (part.filename.empty()) {
      form[part.name] = part.content;
    } else {
      files[part.name] = {{"filename", part.filename},
                          {"content_type", part.contentType},
                          {"bytes", part.content.size()},
                          {"sha256", platform::sha256Hex(part.content)}};
    }
  }
  if (!form.empty()) line["form"] = form;
  if (!files.empty()) line["files"] = files;
  // A small JSON body (an answer, a report), so a check can read what was sent.
  if (request.parts.empty() && request.body.size() <= kLoggedBodyLimit) {
    // A body that does not parse as JSON is left out of the line without an error.
    if (auto body = platform::tryParseJson(request.body)) line["body"] = std::move(*body);
  }
  return line;
}

// The first route added wins, so a fixed path has to be added before a pattern of the same method
// that also covers it. The pattern must match the whole path. The groups point into request.path,
// so the request must outlive them.
const DemoBackend::Route* DemoBackend::match(const RecordedRequest& request, std::smatch& groups) const {
  for (const Route& route : routes_) {
    if (route.method == request.method && std::regex_match(request.path, groups, route.path)) return &route;
  }
  return nullptr;
}

// An unknown path is a 404 even without credentials. The handler runs entirely under mutex_, so
// its changes appear as one step to other requests and the timer thread; a handler must not lock
// mutex_ itself, and a slow one holds up everything else.
std::optional<ScriptedAnswer> DemoBackend::answer(const RecordedRequest& request) {
  std::smatch groups;
  const Route* route = match(request, groups);
  if (route == nullptr) return notFound();
  if (route->account && !authorized(request)) return json(401, {{"detail", "Not authenticated"}});
  std::lock_guard lock(mutex_);
  if (route->account && revoked_) return json(401, {{"detail", "Not authenticated"}});
  return route->answer(request, groups);
}

// Needs mutex_ held. Storing and sending under one lock gives every stream the events in ledger
// order. The number is the ledger's size plus one, and as the ledger only grows, no number is used
// twice: after 12 seeded events the first live one ends in 000013.
std::string DemoBackend::append(Entry entry, const std::optional<std::string>& causedByID) {
  char number[24];
  std::snprintf(number, sizeof number, "%06zu", ledger_.size() + 1);
  const std::string id = "demo-" + runID_ + "-" + number;
  if (causedByID) entry.payload["caused_by_event_id"] = *causedByID;
  Json event = {{"id", id},
                {"event_type", entry.eventType},
                {"source", entry.source},
                {"created_at", platform::formatIso8601(entry.createdAt, true)},
                {"payload", std::move(entry.payload)}};
  const std::string data = platform::dumpJson(event);
  // One pass sends the event and drops subscribers whose connection is gone. Subscribers hold only
  // a weak pointer, so being listed here does not keep a closed connection alive.
  std::erase_if(subscribers_, [&](const Subscriber& subscriber) {
    const auto connection = subscriber.connection.lock();
    if (!connection || !connection->isConnected()) return true;
    if (wanted(entry.eventType, subscriber.included, subscriber.excluded)) connection->sendEvent(data, id);
    return false;
  });
  // Indexed before the push, while size() is still the position the event is about to take: the
  // event numbered 000001 is at index 0.
  ledgerIndex_.emplace(id, ledger_.size());
  ledger_.push_back(std::move(event));
  return id;
}

// Returning an answer refuses the stream; returning nullopt leaves it open, with the connection
// listed as a subscriber.
std::optional<ScriptedAnswer> DemoBackend::openStream(const std::shared_ptr<StreamConnection>& connection) {
  const RecordedRequest request = connection->request();
  if (!authorized(request)) return json(401, {{"detail", "Not authenticated"}});
  Subscriber subscriber;
  subscriber.connection = connection;
  for (auto& type : queryValues(request, "event_types")) subscriber.included.insert(type);
  for (auto& type : queryValues(request, "exclude_event_types")) subscriber.excluded.insert(type);
  // Absent or malformed means no back-fill; other values are brought into range, so -3 becomes 0
  // and 5000 becomes 1000.
  const std::size_t backfill = static_cast<std::size_t>(std::clamp(queryNumber(request, "backfill").value_or(0), 0L, 1000L));

  // Held from the back-fill until the subscriber is listed. An event appended in between would
  // otherwise be in neither the back-fill nor the live stream.
  std::lock_guard lock(mutex_);
  if (revoked_) return json(401, {{"detail", "Not authenticated"}});
  // Back-fill: after the resume point when it is known, else from the start;
  // in both cases the newest `backfill` events that pass the filters.
  std::size_t from = 0;
  // Resumes just after the named event: if it is at index 4, the back-fill starts at 5. An unknown
  // ID leaves the start at 0.
  if (const auto last = request.queryValue("last_event_id")) {
    if (auto it = ledgerIndex_.find(*last); it != ledgerIndex_.end()) from = it->second + 1;
  }
  std::vector<const Json*> picked;
  // Walks back from the newest event so the limit keeps the latest ones. With 10 events, from at 5
  // and a back-fill of 3, it picks indexes 9, 8 and 7, which are then sent as 7, 8, 9. The
  // pointers hold only while the lock keeps the ledger from growing.
  for (std::size_t i = ledger_.size(); i > from && picked.size() < backfill; --i) {
    const Json& event = ledger_[i - 1];
    if (wanted(event["event_type"].get<std::string>(), subscriber.included, subscriber.excluded)) {
      picked.push_back(&event);
    }
  }
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    connection->sendEvent(platform::dumpJson(**it), (**it)["id"].get<std::string>());
  }
  subscribers_.push_back(std::move(subscriber));
  return std::nullopt;
}

// Sleeps until the earliest deadline and then does whatever is due. The mutex is held throughout
// except inside wait_until, so requests get in while it sleeps. Each step compares its own
// deadline with the clock, so an early or spurious wake-up does no harm.
void DemoBackend::runTimers() {
  auto nextComment = std::chrono::steady_clock::now() + options_.commentInterval;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The next keep-alive is the upper bound on the sleep; replies, bursts and pollers can only
    // bring it forward. Whatever has been handled must leave its list, or its past deadline would
    // make the loop spin.
    auto due = nextComment;
    for (const PendingReply& reply : pendingReplies_) due = std::min(due, reply.due);
    for (const Burst& burst : bursts_) due = std::min(due, burst.next);
    for (const auto& [name, poller] : pollers_) due = std::min(due, poller.last + options_.pollStaleAfter);
    wake_.wait_until(lock, due);
    if (stopping_) return;
    const auto current = std::chrono::steady_clock::now();
    // A channel silent for too long has stopped without saying so.
    std::vector<std::string> silent;
    // The names are copied first because markOffline() erases from pollers_, which must not happen
    // while this loop walks it.
    for (const auto& [name, poller] : pollers_)
      if (current >= poller.last + options_.pollStaleAfter) silent.push_back(name);
    for (const auto& name : silent) markOffline(name);
    // Replies whose time has come, in the order they were asked for.
    std::vector<PendingReply> ready;
    std::erase_if(pendingReplies_, [&](const PendingReply& reply) {
      if (reply.due > current) return false;
      ready.push_back(reply);
      return true;
    });
    for (const PendingReply& pending : ready) {
      Entry entry = reply(now(), pending.context, pending.turnText, pending.audioSHA);
      // Only a hold command sets a message: it replaces the canned reply text and is marked to
      // pass the hold, since the confirmation of "hold my messages" comes when the hold is already
      // on.
      if (pending.message) {
        entry.payload["message"] = *pending.message;
        entry.payload["passes_hold"] = true;
      }
      append(std::move(entry), pending.turnID);
    }
    for (Burst& burst : bursts_) {
      // Catches up after a late wake-up. At 10 ms apart, waking 35 ms after the due time appends
      // four turns, for 0, 10, 20 and 30 ms. Adding the interval to the planned time, not to the
      // current one, keeps the requested rate on average.
      while (burst.remaining > 0 && burst.next <= current) {
        ++burst.sent;
        // Typed turns from another device: listed like replies, but nothing speaks them.
        append(userTurn(now(), {{"text", "Pushed turn " + std::to_string(burst.sent) + " for " + burst.context},
                                {"context_at_record", burst.context}},
                        std::nullopt));
        --burst.remaining;
        burst.next += burst.interval;
      }
    }
    std::erase_if(bursts_, [](const Burst& burst) { return burst.remaining == 0; });
    if (current >= nextComment) {
      // Counted from now, so a late wake-up gives one comment and not a series of missed ones.
      nextComment = current + options_.commentInterval;
      // Also clears out closed connections in quiet periods, when append() does not run.
      std::erase_if(subscribers_, [](const Subscriber& subscriber) {
        const auto connection = subscriber.connection.lock();
        if (!connection || !connection->isConnected()) return true;
        // In an event stream a line that begins with a colon is a comment, which clients ignore;
        // it only shows that the connection is alive.
        connection->send(": keep-alive\n");
        return false;
      });
    }
  }
}

// The caller holds mutex_. Every change to the contexts answers with this full list, so the app
// needs no second request to see the result.
Json DemoBackend::contextsAnswer() const {
  Json rows = Json::array();
  for (const Context& context : contexts_) rows.push_back(context.row());
  return {{"active", active_}, {"contexts", rows}, {"auto", autoRouting_}, {"last_routed", "docs"}};
}

// One page, newest first, for paging backwards. The before event itself is excluded: if it is at
// index 6 and the limit is 3, the page holds 5, 4 and 3. Type filters apply before the limit
// counts.
ScriptedAnswer DemoBackend::ledgerPage(const RecordedRequest& request) const {
  const std::size_t limit = static_cast<std::size_t>(std::clamp(queryNumber(request, "limit").value_or(50), 0L, 1000L));
  std::set<std::string> types;
  for (auto& type : queryValues(request, "event_types")) types.insert(type);
  std::size_t end = ledger_.size();
  if (const auto before = request.queryValue("before")) {
    const auto it = ledgerIndex_.find(*before);
    // An unknown ID gives an empty page, unlike openStream(), where an unknown resume point means
    // the start of the ledger.
    end = it == ledgerIndex_.end() ? 0 : it->second;
  }
  Json page = Json::array();
  for (std::size_t i = end; i > 0 && page.size() < limit; --i) {
    const Json& event = ledger_[i - 1];
    if (wanted(event["event_type"].get<std::string>(), types, {})) page.push_back(event);
  }
  return ok(page);
}

// Records a turn and schedules its reply; the request is answered before the reply exists. The
// ledger thus gets the turn, then a hold change if the text asks for one, and after replyDelay the
// reply from runTimers().
ScriptedAnswer DemoBackend::postTurn(const RecordedRequest& request) {
  std::map<std::string, std::string> fields;
  const MultipartPart* audio = nullptr;
  for (const MultipartPart& part : request.parts) {
    // The part is recognised as audio by its name alone; any other part with a filename is
    // ignored.
    if (part.name == "audio") {
      audio = &part;
    } else if (part.filename.empty()) {
      fields[part.name] = part.content;
    }
  }
  if (audio == nullptr && !fields.contains("text")) return badRequest("A turn needs text or audio.");
  if (!fields.contains("client_event_id")) return badRequest("A turn needs client_event_id.");
  // The same turn sent again (a retried upload) is recorded once.
  for (const Json& event : ledger_) {
    const Json& payload = event["payload"];
    if (event["event_type"] == "user_turn" && payload.value("client_event_id", "") == fields["client_event_id"]) {
      return ok({{"status", "duplicate"}, {"event_id", event["id"]}});
    }
  }
  // An absent or empty context, like "auto", is settled now as the active one, so a later switch
  // does not move the turn or its pending reply.
  std::string context = fields["context_at_record"];
  if (context.empty() || context == "auto") context = active_;
  fields["context_at_record"] = context;
  // The sender's own times do not enter the payload; created_at comes from this side's clock.
  fields.erase("recorded_at");
  fields.erase("submitted_at");

  std::string text;
  std::optional<std::string> audioSHA;
  if (audio != nullptr) {
    Blob blob{platform::sha256Hex(audio->content), audio->contentType.empty() ? "audio/wav" : audio->contentType,
              audio->content};
    // Copied before the blob is moved into the map. Blobs are keyed by digest, so the same
    // recording sent twice is stored once.
    audioSHA = blob.sha256;
    blobs_.insert_or_assign(blob.sha256, std::move(blob));
    text = "Spoken turn from this computer";
  } else {
    text = fields["text"];
  }
  Entry turn = userTurn(now(), fields, audioSHA);
  // Nothing is transcribed: a spoken turn gets this fixed text whatever the audio says.
  if (audio != nullptr) turn.payload["transcript"] = text;
  const std::string id = append(std::move(turn));
  // The agent takes a hold command at once, so the app's next hold fetch sees it.
  std::optional<std::string> message;
  // The condition asks whether the text is a command at all; the value inside says which one, true
  // to hold and false to release. A release therefore enters the branch too. Audio turns are never
  // taken as commands.
  if (const auto hold = audio == nullptr ? holdCommand(text) : std::nullopt) {
    setHold(*hold);
    message = *hold ? "Holding your messages. Say “catch me up” when you want them."
                    : "Here’s what you missed: docs is still building and research is waiting for its limit to reset.";
  }
  // A spoken turn is answered with the reply clip when the assets have one; a typed turn gets a
  // reply without audio.
  pendingReplies_.push_back({std::chrono::steady_clock::now() + options_.replyDelay, context, text, id,
                             audio != nullptr && assets_.replyClip ? std::optional(assets_.replyClip->sha256)
                                                                   : std::nullopt,
                             message});
  // The timer thread may be sleeping towards a later deadline, and without this the reply would
  // wait for it.
  wake_.notify_all();
  return ok({{"status", "accepted"}, {"event_id", id}});
}

// Prompts expire when they are looked at, not by timer, so every path that reads a status has to
// come through here. The stored prompt itself is changed, and only from pending, so an answered
// prompt never becomes timed_out. An expiry time that cannot be parsed counts as passed.
Json& DemoBackend::currentPrompt(Json& prompt) {
  if (prompt["status"] == "pending") {
    const auto deadline = platform::parseIso8601(prompt["expires_at"].get<std::string>());
    if (!deadline || now() >= *deadline) prompt["status"] = "timed_out";
  }
  return prompt;
}

// Events of this kind have no cause. The caller holds mutex_, as for append().
void DemoBackend::appendBackendEvent(std::string type, Json payload) {
  Entry changed;
  changed.eventType = std::move(type);
  changed.source = "backend";
  changed.createdAt = now();
  changed.payload = std::move(payload);
  append(std::move(changed));
}

// The event is appended even if the state was already the same.
void DemoBackend::setHold(bool held) {
  held_ = held;
  appendBackendEvent("away_mode_changed", {{"enabled", held}});
}

void DemoBackend::noteAppEvent(const Json& event) {
  // A context this computer started is listed from then on, as the channel's
  // first poll would list it; one listed before is live again.
  if (event.value("event_type", "") != "mac_context_start") return;
  const Json payload = event.value("payload", Json::object());
  if (!payload.is_object() || payload.value("outcome", "") != "started") return;
  const std::string name = payload.value("context", "");
  if (name.empty()) return;
  heardFrom(name, "");
  // The state file is written only for a name not yet in learned_; a repeated start just refreshes
  // the context.
  if (std::find(learned_.begin(), learned_.end(), name) == learned_.end()) {
    learned_.push_back(name);
    saveState();
  }
}

// Common to channel polls, start reports and names loaded from the state file. Each makes the
// context live and restarts its silence period, so a context that never polls goes offline after
// pollStaleAfter.
void DemoBackend::heardFrom(const std::string& name, const std::string& instance) {
  learnContext(name);
  Poller& poller = pollers_[name];
  poller.last = std::chrono::steady_clock::now();
  // A start report names no run: the channel that polled keeps its place.
  if (!instance.empty()) poller.instance = instance;
  // A new poller can be due before the deadline the timer thread is sleeping towards.
  wake_.notify_all();
}

// The poller goes even if the context has been removed from the list meanwhile, since it would
// otherwise stay overdue. The name must not refer to the key inside pollers_, which the erase
// destroys before the name is used again.
void DemoBackend::markOffline(const std::string& name) {
  pollers_.erase(name);
  const auto it = std::find_if(contexts_.begin(), contexts_.end(), [&](const Context& c) { return c.name == name; });
  if (it == contexts_.end()) return;
  it->live = false;
  it->state = "offline";
  it->pollStale = true;
}

// An unknown name is added at the end, so a context that was removed is listed again once its
// channel polls. A known one also loses its stale mark and any limit it was waiting for.
void DemoBackend::learnContext(const std::string& name) {
  const auto it = std::find_if(contexts_.begin(), contexts_.end(), [&](const Context& c) { return c.name == name; });
  if (it == contexts_.end()) {
    contexts_.push_back({name, true, "live", std::nullopt, 0, std::nullopt, std::nullopt});
  } else {
    it->live = true;
    it->state = "live";
    it->pollStale = false;
    it->limitResetsAt.reset();
  }
}

void DemoBackend::approve(PairCode& pair) {
  // Approval does not expire: from here the poll answers approved even after expiresAt.
  pair.approved = true;
  // The pairing hands out a token again.
  revoked_ = false;
}

// One change per request: add is looked at first, then remove, then rename, and the first one
// present decides.
ScriptedAnswer DemoBackend::changeContexts(const RecordedRequest& request) {
  const auto named = [this](const std::string& name) {
    return std::find_if(contexts_.begin(), contexts_.end(), [&](const Context& c) { return c.name == name; });
  };
  // The character is taken as unsigned because isalnum is undefined for negative values, which
  // bytes above 127 can be in a plain char.
  const auto valid = [](const std::string& name) {
    return !name.empty() && name.size() <= 40 &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
  };
  if (const auto name = request.queryValue("add")) {
    if (!valid(*name)) return badRequest("Name the context with letters, digits, - or _.");
    if (named(*name) != contexts_.end()) return json(409, {{"detail", "The context exists."}});
    // Not put into learned_, so unlike a context started by the app it is gone after a restart.
    contexts_.push_back({*name, true, "live", std::nullopt, 0, std::nullopt, std::nullopt});
  } else if (const auto name = request.queryValue("remove")) {
    const auto it = named(*name);
    if (it == contexts_.end()) return notFound();
    // This context must stay because active_ falls back to it when the active one is removed.
    if (it->name == "talvo") return json(409, {{"detail", "The default context stays."}});
    // Done before contexts_.erase(), which invalidates the iterator the name is read through.
    if (std::erase(learned_, it->name) > 0) saveState();
    contexts_.erase(it);
    if (active_ == *name) active_ = "talvo";
  } else if (const auto name = request.queryValue("rename")) {
    const std::string to = request.queryValue("to").value_or("");
    const auto it = named(*name);
    if (it == contexts_.end()) return notFound();
    if (!valid(to)) return badRequest("Name the context with letters, digits, - or _.");
    if (it->name == "talvo") return json(409, {{"detail", "The default context stays."}});
    // Also refuses a rename to the same name, since the context then finds itself.
    if (named(to) != contexts_.end()) return json(409, {{"detail", "The context exists."}});
    if (const auto kept = std::find(learned_.begin(), learned_.end(), it->name); kept != learned_.end()) {
      *kept = to;
      saveState();
    }
    // Last, because the search in learned_ above needs the old name. active_ follows so that it
    // keeps naming a listed context.
    it->name = to;
    if (active_ == *name) active_ = to;
  } else {
    return badRequest("add, remove or rename (with to) is needed");
  }
  return ok(contextsAnswer());
}

// Without a state path nothing is kept, and a file that cannot be opened counts as the first
// start. Content that cannot be used stops the start, because going on without it would let the
// next save overwrite it.
void DemoBackend::loadState() {
  if (options_.state.empty()) return;
  std::ifstream in(options_.state);
  if (!in) return;  // the first start
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto state = platform::tryParseJson(text);
  if (!state || !state->is_object() || !(*state)["contexts"].is_array()) {
    throw std::runtime_error("Cannot read the state " + options_.state.string() + ".");
  }
  for (const Json& name : (*state)["contexts"]) {
    if (!name.is_string() || name.get<std::string>().empty()) continue;
    learned_.push_back(name.get<std::string>());
    // The empty instance means no run of the channel is known yet; the context is shown live until
    // its silence period ends.
    heardFrom(learned_.back(), "");
  }
}

// Saving is best effort: a failure leaves the previous file in place and the request that caused
// it is still answered.
void DemoBackend::saveState() const {
  if (options_.state.empty()) return;
  // Whole or not at all: written beside it and renamed over it.
  const std::filesystem::path temporary = options_.state.string() + ".tmp";
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(temporary, std::ios::trunc);
    out << platform::dumpJson(Json{{"contexts", learned_}}) << '\n';
    if (!out.flush()) return;
  }
  std::error_code error;
  std::filesystem::rename(temporary, options_.state, error);
}

// Called once, from the constructor. The handlers run later, from answer(), with mutex_ held,
// which is why none of them locks it. The account flag says whether the credentials and the
// revocation are checked before the handler.
void DemoBackend::addRoutes() {
  const auto add = [this](std::string method, const std::string& path, bool account,
                          std::function<ScriptedAnswer(const RecordedRequest&, const std::smatch&)> answer) {
    routes_.push_back({std::move(method), std::regex(path), account, std::move(answer)});
  };
  // For reports nothing here depends on: an empty object with status 200, and no state changed.
  const auto accepted = [](const RecordedRequest&, const std::smatch&) { return ok(); };
  const auto contextNamed = [this](const std::string& name) {
    return std::find_if(contexts_.begin(), contexts_.end(), [&](const Context& c) { return c.name == name; });
  };

  // Account and pairing. Creating and polling a pair code need no account.
  add("GET", "/api/v1/auth/me", true, [](auto&, auto&) { return ok({{"user_id", userID}}); });
  add("POST", "/api/v1/desktop/pair_codes", false, [this](const RecordedRequest& request, auto&) {
    // Makes the first pairFailures requests fail so that an app's retry can be exercised: with 2,
    // the first and second get a 503 and the third gets a code.
    if (pairCodesRefused_ < options_.pairFailures) {
      ++pairCodesRefused_;
      return json(503, {{"detail", "Service unavailable"}});
    }
    const Json body = jsonBody(request).value_or(Json::object());
    // Drawn again on a clash. Codes are not removed from pairCodes_, so an expired one is not
    // handed out again either.
    std::string code = sixDigits();
    while (pairCodes_.contains(code)) code = sixDigits();
    PairCode pair{code, platform::makeUuid(), body.value("hostname", ""), body.value("host_id", ""), now() + 10min};
    pairCodes_.emplace(code, pair);
    return ok({{"code", code},
               {"qr_payload", "talvo://desktop/pair?code=" + code},
               {"poll_secret", pair.secret},
               {"expires_at", platform::formatIso8601(pair.expiresAt, true)}});
  });
  add("GET", "/api/v1/desktop/pair_codes/poll", false, [this](const RecordedRequest& request, auto&) {
    const std::string secret = request.header("X-Talvo-Pair-Secret").value_or("");
    const auto it = std::find_if(pairCodes_.begin(), pairCodes_.end(),
                                 [&](const auto& entry) { return !secret.empty() && entry.second.secret == secret; });
    if (it == pairCodes_.end()) return notFound();
    PairCode& pair = it->second;
    // Looked at before the poll is counted, so a code that has run out can no longer be approved
    // by polling.
    if (!pair.approved && now() >= pair.expiresAt) return ok({{"status", "expired"}});
    // Approved on the given poll, as if the phone had confirmed it, unless approvals are the caller's.
    if (++pair.polls >= options_.pairPolls && !options_.manualPairing) approve(pair);
    // With pairPolls at 3 and no manual pairing, the first two polls end here and the third goes
    // on to the token.
    if (!pair.approved) return ok({{"status", "pending"}});
    // The app may poll again after approval, so the computer is added only if its host_id is not
    // yet listed. Without a host_id it still gets the token but does not appear among the
    // desktops.
    const bool known = std::any_of(desktops_.begin(), desktops_.end(),
                                   [&](const Json& host) { return host["host_id"] == pair.hostID; });
    if (!known && !pair.hostID.empty()) {
      desktops_.push_back({{"host_id", pair.hostID},
                           {"hostname", pair.hostname},
                           {"signed_in_at", platform::formatIso8601(now(), true)},
                           {"last_harness_seen_at", platform::formatIso8601(now(), true)},
                           {"live", true}});
    }
    return ok({{"status", "approved"}, {"token", authToken}, {"user_id", userID}});
  });
  add("GET", "/api/v1/desktop/pair_codes/([0-9]{6})", true, [this](auto&, const std::smatch& groups) {
    const auto it = pairCodes_.find(groups[1].str());
    if (it == pairCodes_.end()) return notFound();
    return ok({{"hostname", it->second.hostname}, {"expires_at", platform::formatIso8601(it->second.expiresAt, true)}});
  });
  add("POST", "/api/v1/desktop/pair_codes/([0-9]{6})/approve", true, [this](auto&, const std::smatch& groups) {
    const auto it = pairCodes_.find(groups[1].str());
    if (it == pairCodes_.end()) return notFound();
    approve(it->second);
    return ok();
  });
  // Follows the list of desktops: an approved code counts as paired only after its computer has
  // polled and been added.
  add("GET", "/api/v1/desktop", true, [this](auto&, auto&) {
    return ok({{"paired", !desktops_.empty()}, {"hosts", desktops_}});
  });
  add("DELETE", "/api/v1/desktop/([^/]+)", true, [this](auto&, const std::smatch& groups) {
    // Removing an unknown host is also answered with 200, so repeating the request is harmless.
    std::erase_if(desktops_, [&](const Json& host) { return host["host_id"] == groups[1].str(); });
    return ok();
  });

  // Contexts and voices.
  add("GET", "/api/v1/contexts", true, [this](auto&, auto&) { return ok(contextsAnswer()); });
  add("PUT", "/api/v1/contexts/active", true, [this, contextNamed](const RecordedRequest& request, auto&) {
    const auto body = jsonBody(request);
    if (!body || !(*body)["context"].is_string()) return badRequest("Name a context.");
    const std::string name = (*body)["context"];
    // Automatic routing has no context of its own: active_ becomes the default one, while the
    // event below still carries "auto", the name that was asked for.
    if (name == "auto") {
      autoRouting_ = true;
      active_ = "talvo";
    } else if (contextNamed(name) != contexts_.end()) {
      autoRouting_ = false;
      active_ = name;
    } else {
      return notFound();
    }
    appendBackendEvent("context_changed", {{"context", name}});
    return ok(contextsAnswer());
  });
  // Checks only that the context exists; neither the context nor the ledger changes.
  add("POST", "/api/v1/contexts/([^/]+)/clear", true, [this, contextNamed](auto&, const std::smatch& groups) {
    if (contextNamed(groups[1].str()) == contexts_.end()) return notFound();
    return ok({{"status", "queued"}});
  });
  add("DELETE", "/api/v1/contexts/([^/]+)", true, [this, contextNamed](auto&, const std::smatch& groups) {
    const auto it = contextNamed(groups[1].str());
    if (it == contexts_.end()) return notFound();
    if (it->name == "talvo") return json(409, {{"detail", "The default context stays."}});
    // Forgotten in the state file too, or the next start would list the context again.
    if (std::erase(learned_, it->name) > 0) saveState();
    contexts_.erase(it);
    if (active_ == groups[1].str()) active_ = "talvo";
    return ok(contextsAnswer());
  });
  add("PUT", "/api/v1/contexts/([^/]+)/voice", true,
      [this, contextNamed](const RecordedRequest& request, const std::smatch& groups) {
        const auto it = contextNamed(groups[1].str());
        if (it == contexts_.end()) return notFound();
        const auto body = jsonBody(request);
        // Null is a valid value that resets the voice, so a missing member has to be told apart
        // from it. Anything that is not a string resets the voice and its source together.
        if (!body || !body->contains("voice")) return badRequest("Name a voice or null.");
        if ((*body)["voice"].is_string()) {
          it->voice = (*body)["voice"].get<std::string>();
          it->voiceSource = "user";
        } else {
          it->voice.reset();
          it->voiceSource.reset();
        }
        return ok(contextsAnswer());
      });
  add("GET", "/api/v1/tts/voices", true, [](auto&, auto&) { return ok(voices()); });
  // The app and the runtime's supervisor read the same report.
  add("GET", "/api/v1/contexts/health", true, [this](auto&, auto&) {
    Json rows = Json::array();
    for (const Context& context : contexts_) rows.push_back(context.row());
    return ok({{"contexts", rows}, {"settings", supervisorSettings()}});
  });

  // Conversation.
  // Not an API call: a load run asks for `count` typed turns in `context`, `per_second` of them a second.
  add("POST", "/demo/push", false, [this](const RecordedRequest& request, auto&) {
    const long count = queryNumber(request, "count").value_or(0);
    const long rate = queryNumber(request, "per_second").value_or(0);
    const std::string context = request.queryValue("context").value_or("talvo");
    // Absent or malformed numbers arrive here as 0 and are refused. This also keeps the rate from
    // being zero in the division below.
    if (count < 1 || count > 1'000'000 || rate < 1 || rate > 10'000) {
      return json(400, {{"detail", "count 1-1000000 and per_second 1-10000 are needed"}});
    }
    Burst burst;
    burst.context = context;
    burst.remaining = static_cast<std::size_t>(count);
    // At per_second=200 this is 5 ms between turns.
    burst.interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) / rate;
    // Due at once: the first turn goes out as soon as the timer thread wakes, not one interval
    // later.
    burst.next = std::chrono::steady_clock::now();
    bursts_.push_back(std::move(burst));
    wake_.notify_all();
    return ok({{"status", "accepted"}});
  });
  // Not an API call: the stall bench asks for a reply in `context` carrying one
  // large attachment, kind=video with `bytes` bytes made up here, or kind=image
  // with the PNG at `file` (its `width` and `height`).
  add("POST", "/demo/attach", false, [this](const RecordedRequest& request, auto&) {
    const std::string kind = request.queryValue("kind").value_or("");
    const std::string context = request.queryValue("context").value_or("talvo");
    Json attachment = {{"kind", kind}, {"label", kind == "video" ? "Screen recording" : "Full-size screenshot"}};
    std::string bytes;
    if (kind == "video") {
      const long size = queryNumber(request, "bytes").value_or(0);
      // Checked before the memory is taken; the upper bound, 1 << 30, is included.
      if (size < 1 || size > (1L << 30)) return json(400, {{"detail", "bytes 1-1073741824 is needed"}});
      bytes.resize(static_cast<std::size_t>(size));
      // The fixed seed makes the bytes depend only on their number: asking twice for the same size
      // gives the same digest and replaces the blob instead of adding one.
      std::mt19937 noise(7);
      for (char& byte : bytes) byte = static_cast<char>(noise());
      attachment["content_type"] = "video/mp4";
      attachment["duration"] = 60;
    } else if (kind == "image") {
      // The path is opened on the machine this backend runs on. A missing or unreadable file reads
      // as empty and is refused. Width and height are taken from the query and not from the image.
      std::ifstream in(request.queryValue("file").value_or(""), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (bytes.empty()) return json(400, {{"detail", "a readable PNG file is needed"}});
      attachment["content_type"] = "image/png";
      attachment["width"] = queryNumber(request, "width").value_or(0);
      attachment["height"] = queryNumber(request, "height").value_or(0);
    } else {
      return json(400, {{"detail", "kind video or image is needed"}});
    }
    // Braced initialisers are evaluated from left to right, so the digest is computed before the
    // bytes are moved away.
    Blob blob{platform::sha256Hex(bytes), attachment["content_type"].get<std::string>(), std::move(bytes)};
    attachment["blob_sha256"] = blob.sha256;
    blobs_.insert_or_assign(blob.sha256, std::move(blob));
    Entry entry = reply(now(), context, "", std::nullopt);
    entry.payload["message"] = "Here it is.";
    entry.payload["attachments"] = Json::array({attachment});
    return ok({{"event_id", append(std::move(entry), std::nullopt)}});
  });
  // Not API calls: what the world does to the account while the app runs, for the app's walk.
  add("POST", "/demo/contexts", false, [this](const RecordedRequest& request, auto&) { return changeContexts(request); });
  add("POST", "/demo/revoke", false, [this](auto&, auto&) {
    // Refuses the demo token on every account route until approve() clears it. Creating and
    // polling pair codes need no account, so the app can still pair again.
    revoked_ = true;
    // Its open streams end with it; the app's reconnection meets the 401.
    for (const Subscriber& subscriber : subscribers_) {
      if (const auto connection = subscriber.connection.lock()) connection->reset();
    }
    subscribers_.clear();
    return ok();
  });
  add("POST", "/demo/pairing/approve", false, [this](auto&, auto&) {
    int approved = 0;
    for (auto& [code, pair] : pairCodes_) {
      // Codes already approved or past their time are passed over and not counted.
      if (pair.approved || now() >= pair.expiresAt) continue;
      approve(pair);
      ++approved;
    }
    return ok({{"approved", approved}});
  });
  add("GET", "/api/v1/ledger", true, [this](const RecordedRequest& request, auto&) { return ledgerPage(request); });
  add("POST", "/api/v1/events/turn", true, [this](const RecordedRequest& request, auto&) { return postTurn(request); });
  add("GET", "/api/v1/blobs/([0-9a-fA-F]{64})", true, [this](auto&, const std::smatch& groups) {
    std::string sha = groups[1].str();
    // The pattern accepts either case, but the lookup uses the lower-case form.
    std::transform(sha.begin(), sha.end(), sha.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto it = blobs_.find(sha);
    if (it == blobs_.end()) return notFound();
    ScriptedAnswer answer;
    answer.body = it->second.bytes;
    answer.contentType = it->second.contentType;
    return answer;
  });
  add("GET", "/api/v1/permission_prompt/([^/]+)", true, [this](auto&, const std::smatch& groups) {
    const auto it = prompts_.find(groups[1].str());
    // Reading a prompt can itself turn it from pending to timed_out.
    return it == prompts_.end() ? notFound() : ok(currentPrompt(it->second));
  });
  add("POST", "/api/v1/permission_prompt/([^/]+)/respond", true,
      [this](const RecordedRequest& request, const std::smatch& groups) {
        const auto it = prompts_.find(groups[1].str());
        if (it == prompts_.end()) return notFound();
        const auto body = jsonBody(request);
        const std::string behavior = body ? body->value("behavior", "") : "";
        if (behavior != "allow" && behavior != "deny") return badRequest("Answer allow or deny.");
        // Too late: the answer changes nothing.
        if (currentPrompt(it->second)["status"] == "pending") {
          // The first answer stands: a deny after an allow finds the status no longer pending. The
          // reply carries the stored prompt, so a late answer still learns how it ended.
          it->second["status"] = behavior == "allow" ? "approved" : "denied";
        }
        return ok(it->second);
      });

  // Usage.
  add("GET", "/api/v1/usage", true, [](auto&, auto&) { return ok(planUsage(now())); });
  add("GET", "/api/v1/account/usage", true, [](auto&, auto&) { return ok(accountUsage(now())); });

  // Voice and reply playback: replies are held after "hold my messages" until
  // "catch me up"; every claim is won.
  add("GET", "/api/v1/away_mode", true, [this](auto&, auto&) { return ok({{"enabled", held_}}); });
  add("POST", "/api/v1/events/recording_state", true, accepted);
  add("POST", "/api/v1/responses/([^/]+)/tts", true, [this](auto&, auto&) {
    // Every response ID gets the same clip; without one in the assets this is a 404.
    if (!assets_.replyClip) return notFound();
    return ok({{"audio_base64", base64(assets_.replyClip->bytes)}});
  });
  add("POST", "/api/v1/responses/([^/]+)/playback_claim", true, [](auto&, auto&) { return ok({{"won", true}}); });
  add("POST", "/api/v1/playback/presence", true, accepted);
  add("POST", "/api/v1/playback/lease", true, [](auto&, auto&) { return ok({{"recording", Json::array()}}); });
  add("POST", "/api/v1/digests/([^/]+)/items/([^/]+)/heard", true, accepted);
  add("POST", "/api/v1/events", true, [this](const RecordedRequest& request, auto&) {
    // A body that is not a JSON object is ignored and still answered with 200.
    if (const auto body = jsonBody(request)) noteAppEvent(*body);
    return ok();
  });

  // The channel of a context this computer hosts: its polls keep it live; its
  // stop, or its silence, takes it offline. A stop from an earlier run of the
  // channel than the one that polled last changes nothing.
  add("GET", "/api/v1/contexts/([^/]+)/channel/poll", true,
      [this](const RecordedRequest& request, const std::smatch& groups) {
        // A poll for an unlisted context lists it. The turns are always empty, because replies
        // come from the timer thread and not from a real channel.
        heardFrom(groups[1].str(), request.queryValue("instance").value_or(""));
        return ok({{"turns", Json::array()}});
      });
  add("POST", "/api/v1/contexts/([^/]+)/channel/stop", true,
      [this](const RecordedRequest& request, const std::smatch& groups) {
        const std::string instance = jsonBody(request).value_or(Json::object()).value("instance", "");
        const auto poller = pollers_.find(groups[1].str());
        // A poller without an instance, known only from a start report or the state file, accepts
        // a stop from any run. Otherwise the runs must match: once "b" has polled, a stop from "a"
        // changes nothing.
        if (poller != pollers_.end() && (poller->second.instance.empty() || poller->second.instance == instance)) {
          markOffline(groups[1].str());
        }
        return ok();
      });

  // The runtime: no context commands; reports, announcements and progress are taken.
  add("GET", "/api/v1/contexts/commands", true, [](auto&, auto&) { return ok({{"commands", Json::array()}}); });
  add("POST", "/api/v1/contexts/commands/([^/]+)/result", true, accepted);
  add("POST", "/api/v1/context_supervisor/actions", true, accepted);
  add("POST", "/api/v1/announce", true, accepted);
  add("POST", "/api/v1/events/slow_agent_progress", true, accepted);
}

}  // namespace talvo::testing::demo
