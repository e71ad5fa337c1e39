/*
 * Checks the Credentials value by itself, with no secret store: its JSON form, when it counts as
 * complete, the variables it gives the host, and which URLs its token may be sent to. Spaces are
 * the recurring theme: values are stored and passed on untrimmed, while the URL is trimmed where
 * it is judged. The last test covers the text and code of CredentialError.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CredentialPrinting.h"
#include "QtPrinting.h"
#include "TalvoMac/App/Credentials.h"

namespace talvo::mac {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Spaces and the newline survive the round trip, empty strings are valid and unknown keys are
// ignored. A missing key, a number or null in place of a string, or an array instead of an object
// makes the whole text unusable.
TEST(CredentialsTest, JsonKeepsValuesAsTheyStandAndRequiresAllThreeKeys) {
  const Credentials linked{" https://api.example.org/ ", " u1 ", "tok\n"};
  EXPECT_EQ(Credentials::fromJson(linked.toJson()), linked);
  EXPECT_EQ(Credentials::fromJson(R"({"backendURL":"https://a","userID":"","token":"","extra":5})"),
            (Credentials{"https://a", "", ""}));

  for (const char* bad : {R"({"backendURL":"https://a","userID":"u"})", R"({"backendURL":"https://a","userID":"u","token":1})",
                          R"({"backendURL":"https://a","userID":null,"token":"t"})", R"(["https://a","u","t"])",
                          "not json", ""}) {
    EXPECT_EQ(Credentials::fromJson(bad), std::nullopt) << bad;
  }
}

// A user ID of one space passes since it is not empty, while a URL of nothing but white space
// fails once trimmed. A space inside the host name is not trimmed away, so that URL doesn't parse.
TEST(CredentialsTest, CompletenessTrimsOnlyTheURL) {
  struct Case {
    Credentials credentials;
    bool complete;
  };
  const Case cases[] = {
      {{" \thttps://api.example.org \n", " ", "t"}, true},
      // Parsing is the only URL test here; whether the token may go there is tokenBaseURL's.
      {{"http://remote.example.org", "u", "t"}, true},
      {{"", "u", "t"}, false},
      {{" \n ", "u", "t"}, false},
      {{"https://api.example.org", "", "t"}, false},
      {{"https://api.example.org", "u", ""}, false},
      {{"https://exa mple.org", "u", "t"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.credentials.isComplete(), c.complete) << c.credentials.backendURL << "|" << c.credentials.userID;
  }
}

// ElementsAre also fixes the number and order of entries, so a sixth variable would fail here. An
// empty token still gives a header, "Bearer " with nothing after it.
TEST(CredentialsTest, HostEnvironmentIsExactlyFiveUntrimmedVariables) {
  EXPECT_THAT((Credentials{" https://a ", " u ", ""}.hostEnvironment("HOST")),
              ElementsAre(Pair("TALVO_AUTH_HEADER", "Bearer "), Pair("TALVO_AUTH_TOKEN", ""),
                          Pair("TALVO_BACKEND_URL", " https://a "), Pair("TALVO_HOST_ID", "HOST"),
                          Pair("TALVO_USER_ID", " u ")));
  // Two spaces: one belongs to the prefix, the other to the token " t ".
  EXPECT_EQ((Credentials{"https://a", "u", " t "}.hostEnvironment("H").at("TALVO_AUTH_HEADER")), "Bearer  t ");
}

TEST(CredentialsTest, TokenGoesOnlyToHttpsOrThisComputer) {
  struct Case {
    const char* url;
    std::optional<QString> base;
  };
  const Case cases[] = {
      {"https://api.example.org", QStringLiteral("https://api.example.org")},
      {"  https://api.example.org/v2/ \n", QStringLiteral("https://api.example.org/v2/")},
      {"http://127.0.0.1:8080", QStringLiteral("http://127.0.0.1:8080")},
      {"http://[::1]", QStringLiteral("http://[::1]")},
      {"http://localhost", QStringLiteral("http://localhost")},
      {"http://example.org", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"ftp://example.org", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    const Credentials credentials{c.url, "u", "t"};
    const auto base = credentials.tokenBaseURL();
    EXPECT_EQ(base ? std::optional(base->toString()) : std::nullopt, c.base) << c.url;
  }
  // Where tokenBaseURL answers with nothing, this variant throws a message meant for the user.
  try {
    (void)Credentials{"http://example.org", "u", "t"}.requireTokenBaseURL();
    ADD_FAILURE() << "an http link to another computer was accepted";
  } catch (const platform::UserFacingError& error) {
    EXPECT_STREQ(error.what(), "The backend URL must use HTTPS, or HTTP to this computer.");
  }
}

TEST(CredentialsTest, ErrorTextUsesTheServiceMessageOrTheCode) {
  EXPECT_STREQ(CredentialError(2, "Cannot create an item in a locked collection").what(),
               "Could not save to keyring: Cannot create an item in a locked collection");
  EXPECT_STREQ(CredentialError(CredentialError::decode).what(), "Could not save to keyring: -26275");
  EXPECT_EQ(CredentialError(CredentialError::decode).code(), -26275);
}

}  // namespace
}  // namespace talvo::mac
