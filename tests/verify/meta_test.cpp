// Traits of answers and requests: reported model, fingerprint, reasoning, answer and prompt
// characters, and the request hash.
#include <gtest/gtest.h>

#include "verify/meta.h"

namespace corvane::verify {
namespace {

TEST(CollectJSONMeta, AnswerShapes) {
  struct Case {
    const char* name;
    std::string json;
    RespMeta want;
  } cases[] = {
      {"not JSON", "not json", {}},
      {"chat completion",
       R"({"model":"gpt-x","system_fingerprint":"fp_1","choices":[{"message":{"content":"你好","reasoning_content":null}}]})",
       {"gpt-x", "fp_1", true, 2}},
      {"chat chunk", R"({"model":"m","choices":[{"delta":{"content":"abc"}}]})", {"m", "", false, 3}},
      {"reasoning delta counts no characters", R"({"choices":[{"delta":{"reasoning_content":"long thought"}}]})",
       {"", "", true, 0}},
      {"anthropic answer",
       R"({"model":"claude-x","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"hi"},{"type":"tool_use","text":"no"}]})",
       {"claude-x", "", true, 2}},
      {"anthropic events", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"four"}})", {"", "", false, 4}},
      {"thinking delta", R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"x"}})",
       {"", "", true, 0}},
      {"message start", R"({"type":"message_start","message":{"model":"claude-y","content":[]}})", {"claude-y", "", false, 0}},
      {"output_text parts are not counted",
       R"({"model":"r","output":[{"type":"message","content":[{"type":"output_text","text":"abc"}]}]})",
       {"r", "", false, 0}},
      {"first model met wins; empty names are passed over",
       R"({"model":"","choices":[{"message":{"model":"inner","content":""}}],"data":[{"model":"later"}]})",
       {"inner", "", false, 0}},
      {"members outside the visited names are not looked into", R"({"response":{"model":"hidden","content":"x"}})",
       {"", "", false, 0}},
      {"invalid bytes count one each", "{\"content\":\"a\xff\xfe\"}", {"", "", false, 3}},
      {"thinking_content", R"([{"thinking_content":"x"},{"content":"ab"}])", {"", "", true, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(collectJSONMeta(c.json), c.want) << c.name;
}

TEST(CollectJSONMeta, AnswerCharactersStopAtTheCap) {
  std::string big(70000, 'x');
  EXPECT_EQ(collectJSONMeta(R"({"content":")" + big + R"("})").ContentChars, 65536);
  // Once past 65,535 nothing more is added; below it the sum is capped.
  std::string body = R"({"choices":[{"message":{"content":")" + std::string(65535, 'a') +
                     R"("}},{"message":{"content":"bc"}},{"message":{"content":"d"}}]})";
  EXPECT_EQ(collectJSONMeta(body).ContentChars, 65536);
}

TEST(MergeStreamMeta, FirstNamesWinReasoningSticksCharactersAddUpToTheCap) {
  RespMeta total;
  mergeStreamMeta(total, {"", "", false, 3});
  mergeStreamMeta(total, {"m1", "fp1", true, 2});
  mergeStreamMeta(total, {"m2", "fp2", false, 0});
  EXPECT_EQ(total, (RespMeta{"m1", "fp1", true, 5}));
  total.ContentChars = 65535;
  mergeStreamMeta(total, {"", "", false, 10});
  EXPECT_EQ(total.ContentChars, 65536);
  mergeStreamMeta(total, {"", "", false, 10});
  EXPECT_EQ(total.ContentChars, 65536);
}

TEST(CountPromptChars, RequestShapes) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"not json", 0},
      {R"({"messages":[{"role":"user","content":"abc"},{"role":"user","content":[{"type":"text","text":"de"}]}]})", 5},
      {R"({"input":"abc"})", 0},
      {R"({"input":[{"role":"user","content":"abc"}]})", 3},
      {R"({"system":"sys","messages":[{"role":"user","content":"你好"}]})", 5},
      {R"({"system":[{"type":"text","text":"abcd"}],"messages":[]})", 4},
      {R"({"instructions":"be brief","input":[{"content":[{"type":"input_text","text":"xy"}]}]})", 10},
      // The model name and other members are not prompt text.
      {R"({"model":"a-long-model-name","prompt":"p","temperature":1})", 1},
      // Tools count only through members named like prompt text.
      {R"({"tools":[{"name":"get_weather","description":"weather","input_schema":{}}],"messages":[]})", 0},
      {R"({"messages":[{"role":"user","content":"abc","name":"carol"}]})", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(countPromptChars(c.json), c.want) << c.json;
}

TEST(CountPromptChars, CappedAt4MiBOfCharacters) {
  std::string part(1 << 20, 'a');
  std::string body = R"({"messages":[)";
  for (int i = 0; i < 5; ++i) body += std::string(i ? "," : "") + R"({"content":")" + part + R"("})";
  body += "]}";
  EXPECT_EQ(countPromptChars(body), 4194304);
}

TEST(HashRequest, Fnv1a64OfTheWholeBody) {
  EXPECT_EQ(hashRequest(""), 14695981039346656037ull);
  EXPECT_EQ(hashRequest("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(hashRequest("foobar"), 0x85944171f73967e8ull);
  EXPECT_NE(hashRequest(R"({"model":"a","stream":true})"), hashRequest(R"({"model":"a","stream":false})"));
  EXPECT_NE(hashRequest("not json"), 0u);
}

}  // namespace
}  // namespace corvane::verify
