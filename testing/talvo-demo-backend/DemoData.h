#pragma once
// The demo account's data: its contexts, a conversation of two days with
// attachments and a pending permission prompt, usage windows, spend, voices.
// Everything is made relative to `now`, so the demo always looks current.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TalvoPlatform/Json.h"
#include "TalvoPlatform/Time.h"

namespace talvo::testing::demo {

using platform::Json;
using platform::TimePoint;

/// The account the demo serves and the headers every account call must carry.
inline constexpr std::string_view userID = "demo-user";
inline constexpr std::string_view authToken = "demo-token";

/// A stored blob, named by the SHA-256 of its bytes.
struct Blob {
  std::string sha256;
  std::string contentType;
  std::string bytes;
};

/// The files made at build time: a spoken clip and two images. A file that is
/// missing leaves its blob out (and the events that would show it).
struct Assets {
  std::optional<Blob> replyClip;
  std::optional<Blob> chart;
  std::optional<Blob> photo;

  static Assets load(const std::filesystem::path& directory);
  std::vector<Blob> blobs() const;
};

struct Context {
  std::string name;
  bool live = true;
  std::string state;  // a health: live, busy, stuck, limited
  std::optional<TimePoint> limitResetsAt;
  std::int64_t tokens = 0;
  std::optional<std::string> voice;
  std::optional<std::string> voiceSource;
  /// Its channel has stopped polling (or said it stopped).
  bool pollStale = false;

  /// A row of the context list and of the health report (the runtime's keys included).
  Json row() const;
};

/// "talvo" (live), "docs" (busy), "infra" (stuck), "research" (limited until a reset time).
std::vector<Context> contexts(TimePoint now);

/// A pending permission prompt of the conversation.
struct Prompt {
  std::string pendingID;
  Json json;  // the seven-key wire form
  TimePoint expiresAt;
};
/// Answered within a day, as the backend's prompts are.
Prompt shellPrompt(TimePoint now);
/// One that times out soon after the demo starts, at `expiresAt`.
Prompt benchmarkPrompt(TimePoint expiresAt);

/// A ledger entry (without its ID, which the ledger gives).
struct Entry {
  std::string eventType;
  std::string source;
  TimePoint createdAt;
  Json payload;
  /// For a reply: the index, in the same list, of the turn it answers.
  std::optional<std::size_t> causedBy;
};

/// About thirty events over the last two days, oldest first: typed and spoken
/// turns, replies, a link, a copyable and a sensitive value, two images and the
/// two prompts.
std::vector<Entry> conversation(TimePoint now, const Assets& assets, const Prompt& prompt,
                                const Prompt& shortPrompt);
/// `count` events over the last two days, oldest first, cycling through turns,
/// replies and attachments in every context (for benchmarks).
std::vector<Entry> generatedConversation(TimePoint now, std::size_t count, const Assets& assets);

/// A user turn as the backend records a posted turn.
Entry userTurn(TimePoint at, const std::map<std::string, std::string>& fields,
               const std::optional<std::string>& audioSHA);
/// The reply to a turn: "Demo reply: " and the turn's first words.
Entry reply(TimePoint at, const std::string& context, const std::string& turnText,
            const std::optional<std::string>& audioSHA);

/// The typed commands that hold replies and release them, whatever their case
/// and closing punctuation: "hold my messages" gives true, "catch me up" false.
std::optional<bool> holdCommand(std::string_view text);

/// The first `count` words of the text, with an ellipsis when there were more.
std::string firstWords(std::string_view text, std::size_t count);

Json planUsage(TimePoint now);
Json accountUsage(TimePoint now);
Json voices();
/// The supervision policy of the health report: supervision off.
Json supervisorSettings();

/// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace talvo::testing::demo
