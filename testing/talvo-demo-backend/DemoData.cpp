/*
 * Builds everything the demo account shows as plain values, mostly JSON, computed from the `now`
 * and the assets passed in. Assets are read from disk once into blobs named by their hash, and
 * conversation entries refer to them only by that hash. The scripted conversation goes through a
 * small builder that remembers the last turn, so that a reply can point back to it by its position
 * in the list. Prompts are made first and passed into the conversation, so both hold the same
 * pending ID. Nothing here keeps state between calls, but each user turn without an ID of its own
 * gets a fresh UUID.
 */
#include "DemoData.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Iso8601.h"

namespace talvo::testing::demo {

namespace {

using namespace std::chrono_literals;

// With milliseconds for ledger entries and the short prompt; the callers that pass false write
// whole seconds.
std::string iso(TimePoint t, bool milliseconds = true) { return platform::formatIso8601(t, milliseconds); }

// A file that can't be opened and an empty file both give nullopt, so a Blob made here always has
// bytes.
std::optional<Blob> readBlob(const std::filesystem::path& file, std::string contentType) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return std::nullopt;
  // Braced initializers run left to right, so the hash is taken before the bytes are moved out.
  // Reordering the fields of Blob could hash an emptied string.
  return Blob{platform::sha256Hex(bytes), std::move(contentType), std::move(bytes)};
}

// The size comes from the caller and isn't read from the image, so it has to change together with
// the file.
Json imageAttachment(const Blob& blob, int width, int height, const std::string& label) {
  return {{"kind", "image"}, {"blob_sha256", blob.sha256}, {"content_type", blob.contentType},
          {"width", width},  {"height", height},            {"label", label}};
}

/// Builds the scripted conversation: turns and the replies that answer them.
class Script {
 public:
  // Only a reference is kept: the assets must outlive the Script.
  explicit Script(const Assets& assets) : assets_(assets) {}

  void typed(TimePoint at, const std::string& context, const std::string& text) {
    entries_.push_back(userTurn(at, {{"text", text}, {"context_at_record", context}}, std::nullopt));
    // An index rather than a pointer, because entries_ may reallocate as it grows. It is also the
    // form that Entry::causedBy wants.
    lastTurn_ = entries_.size() - 1;
  }

  void spoken(TimePoint at, const std::string& context, const std::string& transcript) {
    // Every spoken turn uses the one reply clip as its recording. Without the clip the turn keeps
    // its transcript and just has no audio_sha256.
    Entry turn = userTurn(at, {{"context_at_record", context}}, assets_.replyClip
                                                                    ? std::optional(assets_.replyClip->sha256)
                                                                    : std::nullopt);
    turn.payload["transcript"] = transcript;
    entries_.push_back(std::move(turn));
    lastTurn_ = entries_.size() - 1;
    lastWasSpoken_ = true;
  }

  /// Replies to the last turn; a spoken turn's reply carries the spoken clip.
  Json& answer(TimePoint at, const std::string& context, const std::string& message) {
    Entry entry;
    entry.eventType = "agent_response";
    entry.source = "agent";
    entry.createdAt = at;
    entry.payload = {{"agent", "slow"}, {"message", message}, {"target_context", context}};
    // Needs both a spoken turn before it and a loaded clip; the flag is cleared below, so the
    // reply to the next typed turn is silent again.
    if (lastWasSpoken_ && assets_.replyClip) entry.payload["audio_sha256"] = assets_.replyClip->sha256;
    entry.causedBy = lastTurn_;
    lastWasSpoken_ = false;
    entries_.push_back(std::move(entry));
    // The reference points into entries_, so it holds only until the next typed(), spoken() or
    // answer(). Callers add attachments or a prompt to it straight away.
    return entries_.back().payload;
  }

  // Moves the entries out, so it is the last call on a Script: indexes kept in lastTurn_ mean
  // nothing afterwards.
  std::vector<Entry> take() { return std::move(entries_); }

 private:
  const Assets& assets_;
  std::vector<Entry> entries_;
  std::optional<std::size_t> lastTurn_;
  bool lastWasSpoken_ = false;
};

}  // namespace

Assets Assets::load(const std::filesystem::path& directory) {
  Assets assets;
  assets.replyClip = readBlob(directory / "demo-reply.mp3", "audio/mpeg");
  assets.chart = readBlob(directory / "demo-chart.png", "image/png");
  assets.photo = readBlob(directory / "demo-settings.png", "image/png");
  return assets;
}

std::vector<Blob> Assets::blobs() const {
  std::vector<Blob> all;
  // Pointers, so the loop doesn't copy the optionals; the first * reaches the optional and the
  // second its blob. Blobs that weren't loaded are skipped, so the list may be shorter than three
  // or empty.
  for (const auto* blob : {&replyClip, &chart, &photo}) {
    if (*blob) all.push_back(**blob);
  }
  return all;
}

Json Context::row() const {
  Json row = {{"name", name},
              {"live", live},
              {"state", state},
              {"context_tokens", tokens},
              {"context_window", 200000},
              {"type", name},
              // What the runtime's supervisor reads of the same report.
              {"claimed", 0},
              {"poll_stale", pollStale}};
  // These three keys are left out when there is no value, rather than sent as null.
  if (limitResetsAt) row["limit_resets_at"] = iso(*limitResetsAt, false);
  if (voice) row["voice"] = *voice;
  if (voiceSource) row["voice_source"] = *voiceSource;
  return row;
}

std::vector<Context> contexts(TimePoint now) {
  std::vector<Context> all(4);
  // The values are positional: name, live, state, limit reset, tokens, voice, voice source. A
  // field added to Context anywhere but at the end shifts them; pollStale is last and keeps its
  // default of false.
  all[0] = {"talvo", true, "live", std::nullopt, 48200, "puck", "default"};
  all[1] = {"docs", true, "busy", std::nullopt, 131500, "kore", "user"};
  all[2] = {"infra", true, "stuck", std::nullopt, 162300, std::nullopt, std::nullopt};
  // Rounded down to the minute: a start at 10:07:42 gives a reset at 13:27:00.
  all[3] = {"research", true, "limited", std::chrono::floor<std::chrono::minutes>(now + 3h + 20min), 74000,
            std::nullopt, std::nullopt};
  return all;
}

Prompt shellPrompt(TimePoint now) {
  Prompt prompt;
  prompt.pendingID = "6F1C2B7A-3D4E-4F5A-8B9C-0D1E2F3A4B5C";
  // Cut to whole seconds because the JSON below is written without milliseconds; the deadline that
  // is compared and the one that is shown then agree.
  prompt.expiresAt = std::chrono::floor<std::chrono::seconds>(now + 24h);
  prompt.json = {{"pending_id", prompt.pendingID},
                 {"context", "infra"},
                 {"tool_name", "Bash"},
                 {"description", "Restart nginx on the staging server"},
                 {"input_preview", "ssh staging sudo systemctl restart nginx"},
                 {"expires_at", iso(prompt.expiresAt, false)},
                 {"status", "pending"}};
  return prompt;
}

Prompt benchmarkPrompt(TimePoint expiresAt) {
  Prompt prompt;
  prompt.pendingID = "0B7E4C2D-9A1F-4E3B-A5C6-7D8E9F0A1B2C";
  prompt.expiresAt = expiresAt;
  prompt.json = {{"pending_id", prompt.pendingID},
                 {"context", "research"},
                 {"tool_name", "Bash"},
                 {"description", "Run the full benchmark suite on the shared runner"},
                 {"input_preview", "make bench RUNNER=shared"},
                 {"expires_at", iso(expiresAt)},
                 {"status", "pending"}};
  return prompt;
}

Entry userTurn(TimePoint at, const std::map<std::string, std::string>& fields,
               const std::optional<std::string>& audioSHA) {
  Entry entry;
  entry.eventType = "user_turn";
  entry.source = "mac";
  entry.createdAt = at;
  entry.payload = Json::object();
  for (const auto& [name, value] : fields) entry.payload[name] = value;
  // A turn that brings its own client_event_id keeps it, and then no turn_id is added: it has one
  // only if the fields held it. Otherwise one new UUID serves as both.
  if (!entry.payload.contains("client_event_id")) {
    const std::string id = platform::makeUuid();
    entry.payload["client_event_id"] = id;
    entry.payload["turn_id"] = id;
  }
  // Written after the fields, so it replaces a field of the same name.
  if (audioSHA) entry.payload["audio_sha256"] = *audioSHA;
  return entry;
}

Entry reply(TimePoint at, const std::string& context, const std::string& turnText,
            const std::optional<std::string>& audioSHA) {
  // causedBy stays empty here; a caller that knows the turn's index sets it.
  Entry entry;
  entry.eventType = "agent_response";
  entry.source = "agent";
  entry.createdAt = at;
  entry.payload = {{"agent", "slow"}, {"message", "Demo reply: " + firstWords(turnText, 6)}, {"target_context", context}};
  if (audioSHA) entry.payload["audio_sha256"] = *audioSHA;
  return entry;
}

std::vector<Entry> conversation(TimePoint now, const Assets& assets, const Prompt& prompt,
                                const Prompt& shortPrompt) {
  Script s(assets);
  // Yesterday, one exchange every quarter of an hour from a little after 29 hours ago.
  TimePoint t = now - 29h;
  auto next = [&t](std::chrono::minutes step) { return t += step; };

  s.typed(next(0min), "talvo", "Good morning! What’s on the list for today?");
  s.answer(next(1min), "talvo",
           "Morning. Three things: the docs site rebuild, the nginx upgrade on staging, and the latency numbers "
           "from research.");
  s.spoken(next(14min), "docs", "Can you start drafting the setup guide for new contributors?");
  s.answer(next(2min), "docs", "Started a draft in docs/guides/contributing.md. I’ll fill in the build steps next.");
  s.typed(next(12min), "docs", "Link me the current draft when it’s up.");
  s.answer(next(3min), "docs", "Here’s the draft:")["attachments"] =
      Json::array({{{"kind", "link"}, {"url", "https://docs.talvo.io/drafts/contributing"}, {"label", "Contributing guide (draft)"}}});
  s.typed(next(15min), "research", "Compare the p95 latency of last week’s runs with this week’s.");
  Json& chartReply = s.answer(next(4min), "research", "This week’s p95 is down 18%. Chart attached.");
  // Without the image the reply stays in the conversation and only the attachment is missing.
  if (assets.chart) chartReply["attachments"] = Json::array({imageAttachment(*assets.chart, 640, 400, "p95 latency by day")});
  s.typed(next(11min), "infra", "Which branch should I use for the nginx change?");
  s.answer(next(1min), "infra", "Create it from main:")["attachments"] =
      Json::array({{{"kind", "copyable"}, {"text", "git switch -c infra/nginx-1.25 origin/main"}, {"label", "Command"}}});
  s.spoken(next(20min), "talvo", "What’s the new staging database password after the rotation?");
  s.answer(next(1min), "talvo", "Here it is. Copy it from this computer only.")["attachments"] =
      Json::array({{{"kind", "copyable"},
                    {"text", "demo-Staging-7f3k-Q9xv"},
                    {"label", "Staging database password"},
                    {"sensitive", true}}});
  s.typed(next(16min), "docs", "Add a screenshot of the settings window to the guide.");
  Json& photoReply = s.answer(next(5min), "docs", "Added. Here’s the screenshot I used.");
  if (assets.photo) photoReply["attachments"] = Json::array({imageAttachment(*assets.photo, 480, 360, "Settings window")});
  s.typed(next(13min), "research", "Summarise the three slowest endpoints.");
  s.answer(next(2min), "research",
           "1. The ledger page at 410 ms\n2. Plan usage at 260 ms\n3. Blob downloads at 190 ms");
  s.spoken(next(18min), "docs", "Also mention the shortcut for recording.");
  s.answer(next(1min), "docs", "Added a section on Control–Alt–Space.");

  // Today, from four hours ago.
  t = now - 4h;
  s.typed(next(0min), "talvo", "What changed overnight?");
  s.answer(next(1min), "talvo",
           "Research ran out of usage at 04:10, docs is still building, and infra is waiting for your approval.");
  s.spoken(next(9min), "infra", "Go ahead and restart nginx on staging.");
  s.answer(next(1min), "infra", "I need your approval to run this command.")["permission_prompt"] = prompt.json;
  s.typed(next(22min), "docs", "How long until the build is done?");
  s.answer(next(1min), "docs", "About ten minutes. I’ll tell you when it’s live.");
  s.typed(next(17min), "research", "When does the limit reset?");
  s.answer(next(1min), "research", "Later this afternoon. I’ll pick the comparison back up then.");
  s.spoken(next(25min), "research", "Show me the latency chart again.");
  Json& again = s.answer(next(1min), "research", "Here it is.");
  if (assets.chart) again["attachments"] = Json::array({imageAttachment(*assets.chart, 640, 400, "p95 latency by day")});
  s.typed(next(30min), "talvo", "Thanks! Keep me posted.");
  s.answer(next(1min), "talvo", "Will do.");
  s.typed(next(50min), "research", "Run the benchmarks again once the limit resets.");
  s.answer(next(1min), "research", "I need your approval to run them on the shared runner. If you don’t answer, I’ll skip it.")
      ["permission_prompt"] = shortPrompt.json;
  return s.take();
}

std::vector<Entry> generatedConversation(TimePoint now, std::size_t count, const Assets& assets) {
  static const char* const names[] = {"talvo", "docs", "infra", "research"};
  std::vector<Entry> entries;
  entries.reserve(count);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(48h);
  for (std::size_t i = 0; i < count; ++i) {
    // Divided by count + 1 so that the last event still falls before `now`: four events land 48,
    // 38.4, 28.8 and 19.2 hours ago. Multiplying before dividing keeps the spacing even. A count
    // of zero never gets here.
    const TimePoint at = now - span + span * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(count + 1);
    // i / 2 gives a question and its answer the same context: events 0 and 1 are in talvo, 2 and 3
    // in docs, and 8 and 9 in talvo again.
    const std::string context = names[(i / 2) % 4];
    const std::size_t exchange = i / 2 + 1;
    if (i % 2 == 0) {
      entries.push_back(userTurn(at, {{"text", "Question " + std::to_string(exchange) + " for " + context + ": how is it going?"},
                                      {"context_at_record", context}},
                                 std::nullopt));
      continue;
    }
    // reply() keeps six words of this text, so the first answer reads "Demo reply: Answer 1 from
    // talvo: all on…".
    Entry answer = reply(at, context, "Answer " + std::to_string(exchange) + " from " + context + ": all on track.",
                         std::nullopt);
    // Each pass adds exactly one entry, so i is also the index in the list and the question sits
    // right before its answer.
    answer.causedBy = i - 1;
    // The first match wins: exchange 35 gets a link and no copyable, and 77 a copyable and no
    // chart.
    if (exchange % 5 == 0) {
      answer.payload["attachments"] =
          Json::array({{{"kind", "link"}, {"url", "https://docs.talvo.io/runs/" + std::to_string(exchange)}}});
    } else if (exchange % 7 == 0) {
      answer.payload["attachments"] = Json::array({{{"kind", "copyable"}, {"text", "run-" + std::to_string(exchange)}}});
    } else if (exchange % 11 == 0 && assets.chart) {
      answer.payload["attachments"] = Json::array({imageAttachment(*assets.chart, 640, 400, "Run chart")});
    }
    entries.push_back(std::move(answer));
  }
  return entries;
}

std::optional<bool> holdCommand(std::string_view text) {
  std::string words;
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast to unsigned char.
  for (const char c : text) words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto last = words.find_last_not_of(" \t\r\n.!?");
  // When the text is empty or nothing but spaces and punctuation, this clears it all. "  Hold my
  // messages!! " ends up as "hold my messages"; spaces between the words are not evened out, so a
  // double space there is no match.
  words.erase(last == std::string::npos ? 0 : last + 1);
  words.erase(0, words.find_first_not_of(" \t\r\n"));
  if (words == "hold my messages") return true;
  if (words == "catch me up") return false;
  return std::nullopt;
}

std::string firstWords(std::string_view text, std::size_t count) {
  std::istringstream words{std::string(text)};
  std::string word;
  std::string result;
  std::size_t taken = 0;
  while (words >> word) {
    // Checked only once a further word has been read, so a text of exactly `count` words gets no
    // ellipsis: "a b c" with 2 gives "a b…", with 3 "a b c". Runs of whitespace become one space.
    if (taken == count) return result + "…";
    if (!result.empty()) result += ' ';
    result += word;
    ++taken;
  }
  return result;
}

Json planUsage(TimePoint now) {
  const auto asOf = iso(now - 2min, false);
  auto window = [&](const char* provider, const char* key, double used, TimePoint resets) {
    return Json{{"provider", provider}, {"window", key},           {"used_percent", used},
                {"resets_at", iso(std::chrono::floor<std::chrono::minutes>(resets), false)},
                {"as_of", asOf},        {"stale", false}};
  };
  return {{"usage", Json::array({window("claude", "5h", 42, now + 2h + 10min), window("claude", "weekly", 63, now + 96h),
                                 window("codex", "5h", 12, now + 4h + 30min),
                                 window("codex", "weekly", 30, now + 130h)})}};
}

Json accountUsage(TimePoint now) {
  // The calendar month in UTC.
  using namespace std::chrono;
  const year_month_day today{floor<days>(now)};
  const sys_days start{today.year() / today.month() / 1};
  // The end is the first day of the next month. Adding to a year and month without a day avoids
  // dates that don't exist, and December carries into the next year: 2024-12 ends at 2025-01-01.
  const sys_days end{(today.year() / today.month() + months(1)) / 1};
  return {{"week_pct", 37},
          {"spend",
           {{"period_start", iso(start, false)},
            {"period_end", iso(end, false)},
            {"total_usd", 18.42},
            {"by_category", Json::array({{{"category", "Agent time"}, {"usd", 9.0}, {"count", 31}},
                                         {{"category", "Speech"}, {"usd", 6.1}, {"count", 214}},
                                         {{"category", "Transcription"}, {"usd", 3.32}, {"count", 120}}})}}}};
}

Json voices() {
  auto voice = [](const char* id, const char* name, const char* description) {
    return Json{{"id", id}, {"name", name}, {"description", description}};
  };
  // contexts() names puck and kore as voices, so those IDs must stay in this list.
  return {{"voices", Json::array({voice("puck", "Puck", "Upbeat; the fast agent's voice"),
                                  voice("kore", "Kore", "Firm and clear"), voice("charon", "Charon", "Calm and low"),
                                  voice("aoede", "Aoede", "Light and bright")})}};
}

Json supervisorSettings() {
  return {{"enabled", false},
          {"offline_restart_minutes", 10},
          {"stuck_restart_minutes", 20},
          {"restart_backoff_minutes", 5},
          {"max_restarts_per_hour", 3}};
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for every three bytes begun: 1 to 3 bytes take 4, and 4 bytes take 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Through uint8_t first, because a negative char would be sign-extended and spill ones into
    // the higher bits of the group.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    // Missing bytes count as zero bits and their characters become padding: "M" gives "TQ==" and
    // "Ma" gives "TWE=".
    out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? alphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace talvo::testing::demo
