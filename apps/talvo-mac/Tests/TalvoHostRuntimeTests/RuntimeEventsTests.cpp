#include "TalvoHostRuntime/System/RuntimeEvents.h"

#include <string>

#include <gtest/gtest.h>

#include "TalvoPlatform/Identifiers.h"
#include "TalvoPlatform/Text.h"

namespace talvo::runtime {
namespace {

using platform::Json;

TEST(RuntimeEvents, EnvelopeCarriesTypeSourcePayloadAndAFreshIdentifier) {
  const Json payload = {{"k", 1}, {"nested", {{"a", nullptr}}}};
  Json first = RuntimeEvents::body("some_type", payload);
  Json second = RuntimeEvents::body("some_type", payload);

  EXPECT_EQ(RuntimeEvents::path, "/api/v1/events");
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first["event_type"], "some_type");
  EXPECT_EQ(first["source"], "mac");
  EXPECT_EQ(first["payload"], payload);

  const std::string id = first["event_id"];
  const std::string prefix = "mac-some_type-";
  ASSERT_TRUE(id.starts_with(prefix)) << id;
  const std::string uuid = id.substr(prefix.size());
  EXPECT_TRUE(platform::isUuid(uuid)) << uuid;
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "upper case";

  EXPECT_NE(first["event_id"], second["event_id"]);
  first.erase("event_id");
  second.erase("event_id");
  EXPECT_EQ(first, second);
}

TEST(RuntimeEvents, ContextStartPayloads) {
  struct Case {
    std::optional<std::string> error;
    std::string outcome;
    Json sentError;
  };
  std::string long600;
  for (int i = 0; i < 600; ++i) long600 += (i % 2 ? "e\xCC\x81" : "x");  // every other one a two-scalar grapheme
  const Case cases[] = {
      {std::nullopt, "started", nullptr},
      {"", "failed", ""},
      {"tmux failed.", "failed", "tmux failed."},
      {long600, "failed", platform::graphemePrefix(long600, 500)},
  };
  for (const auto& c : cases) {
    Json body = RuntimeEvents::contextStart("alpha", c.error);
    EXPECT_EQ(body["event_type"], "mac_context_start");
    EXPECT_TRUE(std::string(body["event_id"]).starts_with("mac-mac_context_start-"));
    const Json& payload = body["payload"];
    EXPECT_EQ(payload.size(), 3u);
    EXPECT_EQ(payload["context"], "alpha");
    EXPECT_EQ(payload["outcome"], c.outcome);
    ASSERT_TRUE(payload.contains("error")) << "error is present even when null";
    EXPECT_EQ(payload["error"], c.sentError);
  }
  const std::string cut = RuntimeEvents::contextStart("alpha", long600)["payload"]["error"];
  EXPECT_EQ(platform::graphemeCount(cut), 500u);
  EXPECT_EQ(cut.size(), 250u * 1 + 250u * 3);
}

}  // namespace
}  // namespace talvo::runtime
