// Traits of answers and requests: reported model, fingerprint, reasoning, answer and prompt
// characters, and the request hash.
#include <gtest/gtest.h>

#include "verify/meta.h"

namespace corvane::verify {
namespace {

// The four long-standing traits of an answer.
RespMeta basic(const RespMeta& m) { return {m.Model, m.Fingerprint, m.Reasoning, m.ContentChars}; }

// Rows compare only the four fields that basic() keeps, so a row may set other traits without
// saying so. The output_text row shows this: its "abc" wants 0 here because ContentChars leaves
// such parts out, while the density test below counts the same kind of part in OutputChars.
TEST(CollectJSONMeta, AnswerShapes) {
  struct Case {
    const char* name;
    std::string json;
    // Filled by position as model, fingerprint, reasoning, characters, so reordering the fields of
    // RespMeta would shift these rows. Characters are code points, not bytes: "你好" is six bytes of
    // UTF-8 but counts 2.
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
      {"members outside the visited names are not looked into", R"({"metadata":{"model":"hidden","content":"x"}})",
       {"", "", false, 0}},
      {"a responses-style event names its model inside its response",
       R"({"type":"response.created","response":{"id":"r","model":"gpt-x-2024-08-06","output":[]}})",
       {"gpt-x-2024-08-06", "", false, 0}},
      {"invalid bytes count one each", "{\"content\":\"a\xff\xfe\"}", {"", "", false, 3}},
      {"thinking_content", R"([{"thinking_content":"x"},{"content":"ab"}])", {"", "", true, 2}},
  };
  // Comparing without basic() would bring in traits the rows leave at their defaults, such as the
  // two CJK characters of the chat completion row.
  for (const auto& c : cases) EXPECT_EQ(basic(collectJSONMeta(c.json)), c.want) << c.name;
}

// What the answer-density and reasoning traits read: the answer text however the API
// carries it, its CJK share, visible reasoning, billed reasoning and cached prompt tokens.
TEST(CollectJSONMeta, DensityAndReasoningTraits) {
  struct Case {
    const char* name;
    std::string json;
    // Rows give these in this order. Chat and Anthropic text leaves output at 0 but still feeds
    // cjk. In the whole responses-style answer, "abc中" gives output 4 and cjk 1, and "plan" gives
    // 4 reasoning characters. cacheTok adds cache writes and reads, 100 + 900 = 1000, and leaves
    // the 4 input tokens out.
    int64_t output, cjk, reasoningChars, reasoningTok, cacheTok;
    // Not the same as Reasoning: a null reasoning_content sets that one in the test above but
    // leaves this false. It can also be true with no reasoning characters, from 64 billed tokens
    // or from a redacted block.
    bool seen;
  } cases[] = {
      {"chat answer with reasoning text", R"({"choices":[{"message":{"content":"你好ab","reasoning_content":"think"}}]})",
       0, 2, 5, 0, 0, true},
      {"a null reasoning member is no reasoning seen", R"({"choices":[{"message":{"content":"x","reasoning_content":null}}]})",
       0, 0, 0, 0, 0, false},
      {"hidden reasoning billed",
       R"({"choices":[{"message":{"content":"x"}}],"usage":{"completion_tokens":90,"completion_tokens_details":{"reasoning_tokens":64}}})",
       0, 0, 0, 64, 0, true},
      {"anthropic thinking and cached prompt",
       R"({"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"日本"}],)"
       R"("usage":{"input_tokens":4,"cache_creation_input_tokens":100,"cache_read_input_tokens":900}})",
       0, 2, 3, 0, 1000, true},
      {"redacted thinking block starts",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"x"}})", 0, 0, 0, 0, 0,
       true},
      {"whole responses-style answer",
       R"({"model":"r","output":[{"type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]},)"
       R"({"type":"message","content":[{"type":"output_text","text":"abc中"}]}],"reasoning":{"effort":null}})",
       4, 1, 4, 0, 0, true},
      {"responses text delta", R"({"type":"response.output_text.delta","item_id":"m","delta":"hello"})", 5, 0, 0, 0, 0,
       false},
      {"responses reasoning delta", R"({"type":"response.reasoning_summary_text.delta","delta":"why"})", 0, 0, 3, 0, 0,
       true},
      {"the finished answer inside a stream's last event is not counted again",
       R"({"type":"response.completed","response":{"model":"r","output":[{"type":"message","content":[{"type":"output_text","text":"abc"}]}]}})",
       0, 0, 0, 0, 0, false},
      {"nor the text of a done event", R"({"type":"response.output_text.done","text":"abc"})", 0, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Traits are checked one at a time, so a failure tells which of them is off as well as which
    // row.
    RespMeta m = collectJSONMeta(c.json);
    EXPECT_EQ(m.OutputChars, c.output) << c.name;
    EXPECT_EQ(m.AnswerCJK, c.cjk) << c.name;
    EXPECT_EQ(m.ReasoningChars, c.reasoningChars) << c.name;
    EXPECT_EQ(m.ReasoningTok, c.reasoningTok) << c.name;
    EXPECT_EQ(m.CacheTok, c.cacheTok) << c.name;
    EXPECT_EQ(m.ReasoningSeen, c.seen) << c.name;
  }
}

TEST(CollectJSONMeta, AnswerCharactersStopAtTheCap) {
  std::string big(70000, 'x');
  // A single string longer than the cap is cut to it, 70000 to 65536.
  EXPECT_EQ(collectJSONMeta(R"({"content":")" + big + R"("})").ContentChars, 65536);
  // Once past 65,535 nothing more is added; below it the sum is capped.
  std::string body = R"({"choices":[{"message":{"content":")" + std::string(65535, 'a') +
                     R"("}},{"message":{"content":"bc"}},{"message":{"content":"d"}}]})";
  // The first message leaves the sum at 65535, one short of the cap, so "bc" is still added and
  // 65537 is cut to 65536. The "d" then changes nothing.
  EXPECT_EQ(collectJSONMeta(body).ContentChars, 65536);
}

TEST(MergeStreamMeta, FirstNamesWinReasoningSticksCharactersAddUpToTheCap) {
  RespMeta total;
  // Empty names must not take the slot, or the m1 and fp1 of the next call would be lost.
  mergeStreamMeta(total, {"", "", false, 3});
  mergeStreamMeta(total, {"m1", "fp1", true, 2});
  mergeStreamMeta(total, {"m2", "fp2", false, 0});
  // Characters are 3 + 2 + 0. The last call neither replaces the names nor clears the reasoning
  // flag with its false.
  EXPECT_EQ(total, (RespMeta{"m1", "fp1", true, 5}));
  total.ContentChars = 65535;
  mergeStreamMeta(total, {"", "", false, 10});
  // 65535 + 10 would be 65545, so the sum is clamped rather than the addition skipped.
  EXPECT_EQ(total.ContentChars, 65536);
  mergeStreamMeta(total, {"", "", false, 10});
  EXPECT_EQ(total.ContentChars, 65536);

  // Responses-style text and its CJK share add up; the latest token counts win.
  RespMeta r;
  for (const char* ev : {R"({"type":"response.output_text.delta","delta":"ab中"})",
                         R"({"type":"response.output_text.delta","delta":"文c"})",
                         R"({"type":"message_start","message":{"usage":{"cache_read_input_tokens":7}}})",
                         R"({"type":"message_delta","usage":{"cache_read_input_tokens":9,"output_tokens":3}})"})
    mergeStreamMeta(r, collectJSONMeta(ev));
  // "ab中" and "文c" give 3 + 2. The output_tokens of the last event does not enter this count.
  EXPECT_EQ(r.OutputChars, 5);
  EXPECT_EQ(r.AnswerCJK, 2);
  // Token counts are replaced, not added: 7 and then 9 leaves 9, where a sum would give 16.
  EXPECT_EQ(r.CacheTok, 9);
}

TEST(CountPromptChars, RequestShapes) {
  struct Case {
    const char* json;
    // Counted in characters: "sys" and "你好" make 3 + 2 = 5, "be brief" and "xy" make 8 + 2 = 10.
    // An input given as a plain string counts 0, while an input array counts the content of its
    // entries.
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

TEST(PromptFacts, CharactersTheirCJKShareAndMessages) {
  struct Case {
    const char* json;
    // Order is Chars, CJK, Messages. In the first full row 2 + 3 + 2 characters make 7, four of
    // them CJK. The system text adds characters but is not a message, so Messages stays 2. Entries
    // of an input array count as messages too.
    PromptFacts want;
  } cases[] = {
      {"not json", {0, 0, 0}},
      {R"({"system":"你好","messages":[{"role":"user","content":"abc"},{"role":"assistant","content":[{"type":"text","text":"中文"}]}]})",
       {7, 4, 2}},
      {R"({"input":[{"role":"user","content":"x"}],"instructions":"ab"})", {3, 0, 1}},
      {R"({"input":"abc"})", {0, 0, 0}},
      {R"({"messages":[{"role":"user","content":"x","tools":[{"content":"y"}]}]})", {1, 0, 1}},
  };
  for (const auto& c : cases) {
    PromptFacts f = promptFacts(c.json);
    EXPECT_EQ(f.Chars, c.want.Chars) << c.json;
    EXPECT_EQ(f.CJK, c.want.CJK) << c.json;
    EXPECT_EQ(f.Messages, c.want.Messages) << c.json;
    // Both functions must give the same total for the same body, including invalid JSON and the
    // nested tools row.
    EXPECT_EQ(f.Chars, countPromptChars(c.json)) << c.json;
  }
}

TEST(CountPromptChars, CappedAt4MiBOfCharacters) {
  // 1,048,576 characters, a quarter of the cap, so no single message reaches it and only the sum
  // can.
  std::string part(1 << 20, 'a');
  std::string body = R"({"messages":[)";
  // Five parts make 5,242,880 characters. Four would land exactly on the cap and pass even without
  // one. The comma goes before each entry but the first, which keeps the array valid JSON.
  for (int i = 0; i < 5; ++i) body += std::string(i ? "," : "") + R"({"content":")" + part + R"("})";
  body += "]}";
  EXPECT_EQ(countPromptChars(body), 4194304);
}

TEST(HashRequest, Fnv1a64OfTheWholeBody) {
  // With no bytes to mix in, the result is the FNV 64-bit offset basis itself.
  EXPECT_EQ(hashRequest(""), 14695981039346656037ull);
  // One byte is enough to tell FNV-1a, which XORs before it multiplies, from FNV-1, which
  // multiplies first.
  EXPECT_EQ(hashRequest("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(hashRequest("foobar"), 0x85944171f73967e8ull);
  // The bodies differ only in the stream flag, which is not prompt text but still changes the
  // hash.
  EXPECT_NE(hashRequest(R"({"model":"a","stream":true})"), hashRequest(R"({"model":"a","stream":false})"));
  // The hash works on raw bytes, so a body that does not parse still gets a value, unlike the
  // counts above, which fall to 0.
  EXPECT_NE(hashRequest("not json"), 0u);
}

}  // namespace
}  // namespace corvane::verify
