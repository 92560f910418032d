// The privacy hint in request bodies, and the intercept log.
#include <gtest/gtest.h>

#include "common/json.h"
#include "privacy/hint.h"
#include "privacy/intercepts.h"

namespace corvane::privacy {
namespace {

namespace json = boost::json;

// H is the hint as a complete JSON string, both quotes included, so it can stand wherever a body
// needs a value. It has to be defined before SYS, which copies it: globals of one file are
// initialised in the order they are written.
const std::string H = [] {
  std::string s;
  common::appendJSONString(s, privacyHintText);
  return s;
}();
const std::string SYS = R"({"role":"system","content":)" + H + "}";

// The marker is what ties the checks together. The hint begins with it, and a text that already
// contains it is left without a second hint, which is how repeated passes over one body stay
// harmless.
TEST(PrivacyHint, TextIsTheDocumentedOne) {
  EXPECT_EQ(privacyHintText.size(), 448u);
  EXPECT_TRUE(privacyHintText.starts_with(hintMarker));
  // An empty text becomes the hint alone; the blank line that separates it from earlier text
  // appears only when there is earlier text.
  EXPECT_EQ(appendHint(""), std::make_pair(std::string(privacyHintText), true));
  EXPECT_EQ(appendHint("be brief"), std::make_pair("be brief\n\n" + std::string(privacyHintText), true));
  // The marker counts in the middle of a text too, and without the rest of the hint behind it. The
  // second half of the pair is false when nothing was added.
  EXPECT_FALSE(appendHint("x " + std::string(hintMarker)).second);
}

// Each body, for its endpoint, and the exact body the upstream gets.
TEST(PrivacyHint, GoesWhereEachEndpointKeepsItsInstructions) {
  // Dropping the first character of H removes its opening quote, so "sys", two escaped line breaks
  // and the hint form one JSON string. The doubled backslashes put the escapes themselves into the
  // body, not real line breaks.
  std::string withHint = "\"sys\\n\\n" + H.substr(1);
  // Bodies are compared as bytes, not as parsed JSON: a number written 1.10 must keep its last
  // zero, which parsing and writing again would lose. Where want equals body, the body has to come
  // back untouched.
  struct Case {
    const char* name;
    const char* kind;
    std::string body, want;
  } cases[] = {
      {"chat system text gets it appended", "chat/completions",
       R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"seed":12345678901234567890,"t":1.10})",
       R"({"messages":[{"role":"system","content":)" + withHint +
           R"(},{"role":"user","content":"hi"}],"seed":12345678901234567890,"t":1.10})"},
      {"chat without system message", "chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[)" + SYS + R"(,{"role":"user","content":"hi"}]})"},
      {"chat system with parts gets one in front", "chat/completions",
       R"({"messages":[{"role":"system","content":[{"type":"text","text":"s"}]}]})",
       R"({"messages":[)" + SYS + R"(,{"role":"system","content":[{"type":"text","text":"s"}]}]})"},
      // Quotes after runs of backslashes: even runs end a string, odd ones are escapes.
      {"chat with escapes before and in its messages", "chat/completions",
       R"({"model":"a\\","stop":["\"}]",""],"messages":[{"role":"user","content":"x\\\"y\\"}]})",
       R"({"model":"a\\","stop":["\"}]",""],"messages":[)" + SYS +
           R"(,{"role":"user","content":"x\\\"y\\"}]})"},
      {"chat system text ending in a backslash", "chat/completions",
       R"({"messages":[{"role":"system","content":"s\\"}]})",
       R"({"messages":[{"role":"system","content":"s\\\n\n)" + H.substr(1) + "}]}"},
      {"chat without messages", "chat/completions", R"({"model":"m"})", R"({"model":"m","messages":[)" + SYS + "]}"},
      {"chat with empty messages", "chat/completions", R"({"messages": [ ]})", R"({"messages": [)" + SYS + "]}"},
      {"empty object", "chat/completions", "{}", R"({"messages":[)" + SYS + "]}"},
      {"chat messages not a list", "chat/completions", R"({"messages":"hi"})", R"({"messages":"hi"})"},
      {"chat first message not an object", "chat/completions", R"({"messages":[1]})", R"({"messages":[1]})"},
      {"not JSON", "chat/completions", R"({"messages":[)", R"({"messages":[)"},
      {"not JSON: a string left open", "chat/completions", R"({"model":"m\"})", R"({"model":"m\"})"},
      {"not an object", "chat/completions", R"([1,2])", R"([1,2])"},
      // JSON parsers refuse a surrogate escape without its pair: such a body is no JSON.
      {"not JSON: a lone low surrogate in a name", "responses", R"({"a\uDDDD":[]})", R"({"a\uDDDD":[]})"},
      {"not JSON: a high surrogate without its pair", "messages", R"({"x":"\uD800\u0041"})",
       R"({"x":"\uD800\u0041"})"},
      {"a surrogate pair is JSON", "messages", R"({"x":"\uD83D\uDE00"})", R"({"x":"\uD83D\uDE00","system":)" + H + "}"},
      // Nor does one take an exponent beyond an int: such a body is no JSON either.
      {"not JSON: an exponent that overflows", "messages", R"({"ms":50E000100000000000})", R"({"ms":50E000100000000000})"},
      {"a large exponent within range is JSON", "messages", R"({"ms":1e400})", R"({"ms":1e400,"system":)" + H + "}"},
      {"messages without system", "messages", R"({"max_tokens":5})", R"({"max_tokens":5,"system":)" + H + "}"},
      {"messages null system", "messages", R"({"system":null})", R"({"system":)" + H + "}"},
      {"messages string system", "messages", R"({"system":"sys"})", R"({"system":)" + withHint + "}"},
      {"messages block list gains a block", "messages", R"({"system":[{"type":"text","text":"s"}]})",
       R"({"system":[{"type":"text","text":"s"},{"type":"text","text":)" + H + "}]}"},
      {"messages system of another kind", "messages", R"({"system":5})", R"({"system":5})"},
      {"responses instructions", "responses", R"({"instructions":"sys","input":"hi"})",
       R"({"instructions":)" + withHint + R"(,"input":"hi"})"},
      {"responses instructions null", "responses", R"({"instructions":null,"input":[]})",
       R"({"instructions":null,"input":[]})"},
      {"responses string input", "responses", R"({"input":"hi"})", R"({"input":"hi"})"},
      {"responses list input", "responses", R"({"input":[{"role":"user","content":"hi"}]})",
       R"({"input":[)" + SYS + R"(,{"role":"user","content":"hi"}]})"},
      {"responses with neither", "responses", R"({"model":"m"})", R"({"model":"m","instructions":)" + H + "}"},
      {"embeddings never", "embeddings", R"({"input":"hi"})", R"({"input":"hi"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = injectPrivacyHint(c.body, c.kind);
    EXPECT_EQ(got, c.want);
    // The result goes through again under the same kind. For a changed body this passes only if
    // the hint is recognised in every place the table puts it: a system message, a system string
    // or block, or the instructions.
    EXPECT_EQ(injectPrivacyHint(got, c.kind), got) << "a second pass changed the body";
  }
  EXPECT_TRUE(takesHint("responses"));
  EXPECT_FALSE(takesHint("embeddings"));
}

// One value plus 499 others fill the store to its bound of 500. Seeing "first" again makes v0 the
// oldest, so the 501st value, "new", has to push out v0 and not "first".
TEST(InterceptStore, DropsTheLeastRecentlySeenPastTheBound) {
  InterceptStore store;
  store.record({{"first", "r1", "list"}});
  for (int i = 0; i < 499; ++i) store.record({{"v" + std::to_string(i), "r", "email"}});
  // The batch also carries an empty value, which must not be stored. The size alone would not show
  // it, since the bound keeps 500 either way; finding "first" right behind "new" further down
  // does.
  store.record({{"first", "r1", "ipv4"}, {"", "x", "list"}});  // seen again: now the newest
  EXPECT_EQ(store.view().size(), 500u);
  store.record({{"new", "r2", "list"}});
  auto items = store.view();
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items[0].Value, "new");
  EXPECT_EQ(items[1].Value, "first");
  EXPECT_EQ(items[1].Count, 2);
  EXPECT_EQ(items[1].Kind, "list");  // of the first hit
  for (const auto& s : items) EXPECT_NE(s.Value, "v0") << "the oldest value was kept";
  auto j = encode(items[1]);
  EXPECT_EQ(j.at("count"), 2);
  // The times are compared as text, and strictly. Their format therefore has to sort in time order
  // and be fine enough to tell two sightings within one quick test apart.
  EXPECT_LT(j.at("first_at").as_string(), j.at("last_at").as_string());
  store.clear();
  EXPECT_TRUE(store.view().empty());
}

}  // namespace
}  // namespace corvane::privacy
