/*
 * Runs channel records, built in memory, through clean-up, validation, model matching, URL
 * building and choice of auth header. Normalising returns a cleaned copy with defaults filled in,
 * while validating reports the first problem and changes nothing, so the tests call the two
 * separately. URL building and header choice are fed raw records too, which shows that they do not
 * depend on an earlier normalisation for the inputs listed. Most tests are tables whose rows
 * differ in one detail, and the failing input is printed with the result.
 */
#include "config/channel.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

// A record that passes validation, so a test that changes one member knows that this member
// decides the outcome.
Channel valid() {
  Channel c;
  c.Name = "main";
  c.Kind = "openai";
  c.BaseURL = "https://api.example.com";
  c.APIKey = "sk-1";
  return c;
}

// Both texts are trimmed and lower-cased before they are compared with the known words. An unknown
// kind falls back to openai and an unknown mode to empty, which leaves the header to the kind.
// "x_api_key" with underscores is not the known word, so it is dropped.
TEST(ChannelNormalize, KindAndAuthMode) {
  struct Case {
    const char* kind;
    const char* authMode;
    const char* wantKind;
    const char* wantMode;
  } cases[] = {
      {" Anthropic ", "Bearer", "anthropic", "bearer"},
      {"OPENAI", " X-API-KEY\t", "openai", "x-api-key"},
      {"gemini", "basic", "openai", ""},
      {"", "", "openai", ""},
      {"anthropic", "x_api_key", "anthropic", ""},
  };
  for (const auto& c : cases) {
    Channel ch;
    ch.Kind = c.kind;
    ch.AuthMode = c.authMode;
    Channel n = ch.Normalize();
    EXPECT_EQ(n.Kind, c.wantKind) << c.kind;
    EXPECT_EQ(n.AuthMode, c.wantMode) << c.authMode;
  }
}

// Models are trimmed, blanks are dropped and repeats are found without regard to case, keeping the
// first spelling: six entries shrink to GPT-4o and claude-3. The note keeps its outer blanks,
// unlike the name, URL and key.
TEST(ChannelNormalize, TextsModelsAndDefaults) {
  Channel ch;
  ch.ID = "id1";
  ch.Name = "\u3000 渠道 \n";
  ch.BaseURL = " https://x.example.com/v1/// ";
  ch.APIKey = "\tsk-abc ";
  ch.Models = {"  GPT-4o ", "gpt-4O", "", "   ", "claude-3", "Claude-3"};
  ch.Note = "  kept as is ";
  ch.CatchAll = true;
  ch.CreatedAt = "c";
  ch.UpdatedAt = "u";
  Channel n = ch.Normalize();
  EXPECT_EQ(n.Name, "渠道");
  EXPECT_EQ(n.BaseURL, "https://x.example.com/v1");
  EXPECT_EQ(n.APIKey, "sk-abc");
  EXPECT_EQ(n.Models, (std::vector<std::string>{"GPT-4o", "claude-3"}));
  EXPECT_EQ(n.Priority, 10);
  EXPECT_EQ(n.TimeoutSec, 900);
  EXPECT_EQ(n.ID, "id1");
  EXPECT_EQ(n.Note, "  kept as is ");
  EXPECT_TRUE(n.CatchAll);
  EXPECT_EQ(n.CreatedAt, "c");
  EXPECT_EQ(n.UpdatedAt, "u");
  EXPECT_EQ(ch.Models.size(), 6u) << "the receiver is left alone";
}

// Values below 1 count as unset and take the default, 10 for priority and 900 for timeout. The
// same input goes to both members, so 0 gives 10 and 900 while 120 stays 120 in both.
TEST(ChannelNormalize, PriorityAndTimeoutBounds) {
  struct Case {
    int64_t in, wantPriority, wantTimeout;
  } cases[] = {{0, 10, 900}, {-3, 10, 900}, {1, 1, 1}, {120, 120, 120}};
  for (const auto& c : cases) {
    Channel ch;
    ch.Priority = c.in;
    ch.TimeoutSec = c.in;
    Channel n = ch.Normalize();
    EXPECT_EQ(n.Priority, c.wantPriority) << c.in;
    EXPECT_EQ(n.TimeoutSec, c.wantTimeout) << c.in;
  }
}

TEST(ChannelValidate, ChecksInOrder) {
  struct Case {
    const char* name;
    const char* baseURL;
    const char* key;
    const char* want;  // empty: valid
  } cases[] = {
      {"main", "https://api.example.com", "sk", ""},
      {"main", "HTTP://API.EXAMPLE.COM:8080/api", "sk", ""},
      {"main", "http://127.0.0.1:11434", "sk", ""},
      {"main", "http://[::1]:8080", "sk", ""},
      {"", "", "", "渠道名称不能为空"},
      {"main", "", "", "Base URL 不能为空"},
      {"main", "api.example.com", "sk", "Base URL 不合法: api.example.com"},
      {"main", "ftp://files.example.com", "sk", "Base URL 不合法: ftp://files.example.com"},
      {"main", "http://", "sk", "Base URL 不合法: http://"},
      {"main", "https:///v1", "sk", "Base URL 不合法: https:///v1"},
      {"main", "file:///etc/passwd", "sk", "Base URL 不合法: file:///etc/passwd"},
      {"main", "http://bad host", "sk", "Base URL 不合法: http://bad host"},
      {"main", "https://api.example.com", "", "API Key 不能为空"},
  };
  for (const auto& c : cases) {
    Channel ch = valid();
    ch.Name = c.name;
    ch.BaseURL = c.baseURL;
    ch.APIKey = c.key;
    auto err = ch.Validate();
    EXPECT_EQ(err ? err->message : "", c.want) << c.baseURL;
  }
}

// The lower bounds on priority and timeout belong to normalisation; validation accepts -5 and 0 as
// they are.
TEST(ChannelValidate, EmptyModelListAndAnyPriorityAreValid) {
  Channel ch = valid();
  ch.Models.clear();
  ch.Priority = -5;
  ch.TimeoutSec = 0;
  EXPECT_FALSE(ch.Validate().has_value());
}

// The whole name has to match, so "gpt-4" does not find "gpt-4o". A star is an ordinary character
// here, not a wildcard, and an empty name matches nothing.
TEST(ChannelHasModel, MatchesIgnoringCaseAndBlanksOnly) {
  Channel ch;
  ch.Models = {"gpt-4o", "Claude-3-Opus"};
  struct Case {
    const char* model;
    bool want;
  } cases[] = {
      {"gpt-4o", true},     {" GPT-4O\t", true}, {"claude-3-opus", true}, {"gpt-4", false},
      {"gpt-4o-mini", false}, {"", false},       {"*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ch.HasModel(c.model), c.want) << c.model;
}

// Slashes where base and path meet are collapsed first, then /v1 is added unless the base already
// ends in exactly that segment. The test is case-sensitive and takes the whole segment, so bases
// ending in /V1 or /v1beta still get a /v1.
TEST(ChannelEndpoint, AppendsV1OnlyWhenMissing) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://api.example.com", "chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", "chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1", "chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "messages", "https://api.example.com/v1/messages"},
      {"https://api.example.com/api", "chat/completions", "https://api.example.com/api/v1/chat/completions"},
      {"https://api.example.com/V1", "chat/completions", "https://api.example.com/V1/v1/chat/completions"},
      {"https://api.example.com/v1beta", "models", "https://api.example.com/v1beta/v1/models"},
      {"https://api.example.com", "/models", "https://api.example.com/v1/models"},
      {"https://api.example.com", "///models", "https://api.example.com/v1/models"},
  };
  for (const auto& c : cases) {
    Channel ch;
    ch.BaseURL = c.base;
    auto url = ch.Endpoint(c.path);
    ASSERT_TRUE(url.ok()) << c.base << ": " << url.error().message;
    EXPECT_EQ(url.value(), c.want);
  }
}

// A base made of slashes alone is empty once they are stripped, so it gives the same message as an
// empty one. A base that is present but malformed has to fail with a different message.
TEST(ChannelEndpoint, Failures) {
  for (const char* base : {"", "/", "///"}) {
    Channel ch;
    ch.BaseURL = base;
    auto url = ch.Endpoint("models");
    ASSERT_FALSE(url.ok()) << base;
    EXPECT_EQ(url.error().message, "Base URL 为空");
  }
  Channel ch;
  ch.BaseURL = "http://bad host";
  auto url = ch.Endpoint("models");
  ASSERT_FALSE(url.ok());
  EXPECT_FALSE(url.error().message.empty());
  EXPECT_NE(url.error().message, "Base URL 为空");
}

// An explicit mode wins over the kind. With an empty mode, anthropic sends the bare key in
// x-api-key and openai sends it as a bearer token.
TEST(ChannelAuth, EffectiveHeader) {
  struct Case {
    const char* kind;
    const char* mode;
    const char* header;
    const char* value;
  } cases[] = {
      {"anthropic", "", "x-api-key", "sk-1"},
      {"openai", "", "Authorization", "Bearer sk-1"},
      {"anthropic", "bearer", "Authorization", "Bearer sk-1"},
      {"openai", "x-api-key", "x-api-key", "sk-1"},
  };
  for (const auto& c : cases) {
    Channel ch;
    ch.Kind = c.kind;
    ch.AuthMode = c.mode;
    ch.APIKey = "sk-1";
    auto h = ch.authHeader();
    EXPECT_EQ(h.name, c.header) << c.kind << "/" << c.mode;
    EXPECT_EQ(h.value, c.value) << c.kind << "/" << c.mode;
  }
}

}  // namespace
}  // namespace corvane::config
