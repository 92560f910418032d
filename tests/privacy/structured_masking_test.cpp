// Masking a JSON request by its structure: what the protocol owns and what is binary or
// signed stays byte for byte, the text of strings is masked, and in user data member names
// too; every stand-in is escaped for where it stands.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/json.h"
#include "privacy/answer_restore.h"
#include "privacy/body_layout.h"
#include "privacy/pseudonym.h"
#include "privacy/redactor.h"

namespace corvane::privacy {
namespace {

namespace json = boost::json;

std::unique_ptr<Redactor> make(std::vector<Pair> pairs, std::optional<AutoOptions> a = std::nullopt) {
  auto r = Redactor::New(Options{std::move(pairs), a});
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}

AutoOptions allOn() { return AutoOptions{true, true, true, true, true, true, true}; }

// A base64 run of the kind image data is made of: long mixed-case runs that key detection
// would otherwise cut into "keys".
std::string base64Blob(size_t n) {
  std::string s;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += alphabet[x % 64];
  }
  return s;
}

// Binary and signed payloads pass untouched with every detector on; the text around them,
// and a plain-text document, is masked.
TEST(StructuredMasking, BinaryAndSignedPayloadsAreNeverRewritten) {
  const std::string image = base64Blob(8012), signature = base64Blob(400), encrypted = base64Blob(800);
  json::object anthropic{
      {"model", "claude"},
      {"messages",
       json::array{
           json::object{{"role", "user"},
                        {"content", json::array{
                                        json::object{{"type", "image"},
                                                     {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", image}}}},
                                        json::object{{"type", "document"},
                                                     {"source", {{"data", "doc about 10.0.0.5"}, {"media_type", "text/plain"}, {"type", "text"}}}},
                                        json::object{{"type", "text"}, {"text", "see 10.0.0.5"}}}}},
           json::object{{"role", "assistant"},
                        {"content", json::array{json::object{{"type", "thinking"},
                                                             {"thinking", "the host 203.0.113.7 and 10.0.0.5"},
                                                             {"signature", signature}},
                                                json::object{{"type", "redacted_thinking"}, {"data", encrypted}},
                                                json::object{{"thinking", "unsigned 10.0.0.5"}, {"type", "thinking"}}}}}}}};
  json::object chat{{"model", "gpt"},
                    {"messages", json::array{json::object{
                                     {"role", "user"},
                                     {"content", json::array{json::object{{"type", "image_url"},
                                                                          {"image_url", {{"url", "data:image/png;base64," + image}}}},
                                                             json::object{{"type", "input_audio"},
                                                                          {"input_audio", {{"data", image}, {"format", "wav"}}}}}}}}}};
  json::object responses{{"model", "gpt"},
                         {"input", json::array{json::object{{"type", "reasoning"},
                                                            {"id", "rs_1"},
                                                            {"summary", json::array{json::object{{"type", "summary_text"}, {"text", "about 10.0.0.5"}}}},
                                                            {"encrypted_content", encrypted}},
                                               json::object{{"type", "input_file"}, {"file_data", image}, {"filename", "a.pdf"}}}}};
  chat["messages"].as_array()[0].as_object()["content"].as_array().push_back(
      json::object{{"type", "text"}, {"text", "see 10.0.0.5"}});
  auto r = make({}, allOn());
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  const std::pair<const json::object*, size_t> bodies[] = {{&anthropic, 1}, {&chat, 0}, {&responses, 0}};
  for (const auto& [body, signedLeft] : bodies) {
    std::string in = common::toJSON(*body);
    auto res = r->Redact(in);
    // The text around the payloads is masked; only the signed thinking keeps the address.
    EXPECT_EQ(count(res.body, "10.0.0.5"), signedLeft) << res.body.substr(0, 300);
    for (const auto& kept : {image, signature, encrypted}) {
      if (in.find(kept) != std::string::npos) {
        EXPECT_NE(res.body.find(kept), std::string::npos) << "a payload was rewritten";
      }
    }
    EXPECT_TRUE(common::parseJSON(res.body).ok());
  }
  // The signed thinking block is left whole, the unsigned one is masked.
  auto res = r->Redact(common::toJSON(anthropic));
  EXPECT_NE(res.body.find("the host 203.0.113.7 and 10.0.0.5"), std::string::npos) << res.body.substr(0, 200);
  EXPECT_NE(res.body.find("unsigned " + pseudoIPv4("10.0.0.5")), std::string::npos);
  EXPECT_NE(res.body.find("doc about " + pseudoIPv4("10.0.0.5")), std::string::npos) << "a plain-text document";
}

// Registered values as short as a role or a letter never touch the protocol: member names,
// roles, types, ids, tool names, the model. Text is masked, and in tool inputs and metadata
// member names and numbers too.
TEST(StructuredMasking, ProtocolFieldsStayUserDataIsMasked) {
  auto r = make({{"user", "acct-x1"}, {"a", "val-x2"}, {"bash", "cmd-x3"}, {"13812345678", "phone-x4"}});
  // "val-x2" holds the value "a" itself, so "a" is masked by its MD5 instead.
  const std::string repA = r->rules().replBy().at("a");
  auto withA = [&](std::string s) {
    for (size_t at; (at = s.find("<A>")) != std::string::npos;) s.replace(at, 3, repA);
    return s;
  };
  std::string body = R"({"model":"bash","messages":[{"role":"user","content":"a user ran bash"},)"
                     R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_a","name":"bash",)"
                     R"("input":{"user":"a","bash":13812345678,"n":5}}]},)"
                     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_a","content":"user a"}]}],)"
                     R"("tools":[{"name":"bash","description":"runs bash","input_schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}}],)"
                     R"("metadata":{"user":"a"},"stop_sequences":["a"]})";
  auto res = r->Redact(body);
  std::string want = R"({"model":"bash","messages":[{"role":"user","content":"<A> acct-x1 r<A>n cmd-x3"},)"
                     R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_a","name":"bash",)"
                     R"("input":{"acct-x1":"<A>","cmd-x3":"phone-x4","n":5}}]},)"
                     R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_a","content":"acct-x1 <A>"}]}],)"
                     R"("tools":[{"name":"bash","description":"runs cmd-x3","input_schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}}],)"
                     R"("metadata":{"acct-x1":"<A>"},"stop_sequences":["a"]})";
  EXPECT_EQ(res.body, withA(want));
  // A number that is a stand-in's whole text stays a number; otherwise it becomes a string.
  EXPECT_EQ(make({{"5", "6"}})->Redact(R"({"input":{"n":5}})").body, R"({"input":{"n":6}})");
  // Bytes that are not changed stay as the client wrote them (numbers, spacing, order).
  std::string spaced = "{ \"z\" : 1.10 , \"seed\": 12345678901234567890,\n \"messages\": [ {\"content\" : \"a\"} ] }";
  EXPECT_EQ(r->Redact(spaced).body,
            withA("{ \"z\" : 1.10 , \"seed\": 12345678901234567890,\n \"messages\": [ {\"content\" : \"<A>\"} ] }"));
  // Not JSON: masked as plain text.
  EXPECT_EQ(r->Redact("role: user").body, "role: acct-x1");
}

// Replacements and values with quotes or backslashes keep the body valid JSON, also inside
// tool-call arguments (JSON text within a string), and come back as they were.
TEST(StructuredMasking, StandInsAreEscapedForEveryLevel) {
  const std::string secret = R"(p"w\1)";
  auto r = make({{"alpha-value", R"(a "b" c)"}, {secret, "pw-x9"}});
  json::object args{{"host", "alpha-value"}, {"pw", secret}};
  json::object body{
      {"model", "gpt"},
      {"messages",
       json::array{json::object{{"role", "user"}, {"content", "alpha-value and " + secret}},
                   json::object{{"role", "assistant"},
                                {"tool_calls", json::array{json::object{{"id", "call_1"},
                                                                        {"type", "function"},
                                                                        {"function", {{"name", "f"}, {"arguments", common::toJSON(args)}}}}}}}}}};
  auto res = r->Redact(common::toJSON(body));
  auto sent = common::parseJSON(res.body);
  ASSERT_TRUE(sent.ok()) << res.body;
  EXPECT_EQ(sent->at_pointer("/messages/0/content"), R"(a "b" c and pw-x9)");
  auto inner = common::parseJSON(sent->at_pointer("/messages/1/tool_calls/0/function/arguments").as_string());
  ASSERT_TRUE(inner.ok()) << res.body;
  EXPECT_EQ(*inner, (json::object{{"host", R"(a "b" c)"}, {"pw", "pw-x9"}}));

  // The answer quotes the stand-ins in text and in arguments: restored, still JSON.
  auto filter = ResponseFilter(r.get());
  json::object answer{{"choices", json::array{json::object{
                                      {"message",
                                       {{"content", R"(a "b" c / pw-x9)"},
                                        {"tool_calls", json::array{json::object{
                                                           {"function",
                                                            {{"name", "f"}, {"arguments", R"({"pw":"pw-x9","h":"a \"b\" c"})"}}}}}}}}}}}};
  auto restored = common::parseJSON(restoreAnswer(*filter, common::toJSON(answer)));
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->at_pointer("/choices/0/message/content"), json::value("alpha-value / " + secret));
  auto restoredArgs = common::parseJSON(restored->at_pointer("/choices/0/message/tool_calls/0/function/arguments").as_string());
  ASSERT_TRUE(restoredArgs.ok());
  EXPECT_EQ(*restoredArgs, (json::object{{"pw", secret}, {"h", "alpha-value"}}));
}

TEST(StructuredMasking, SignedThinkingIsNotRestoredInAnAnswer) {
  auto r = make({{"10.1.2.3", "192.0.2.1"}});
  r->Redact(R"({"messages":[{"role":"user","content":"10.1.2.3"}]})");
  auto filter = ResponseFilter(r.get());
  std::string answer = R"({"content":[{"type":"thinking","thinking":"use 192.0.2.1","signature":"c2ln"},)"
                       R"({"type":"text","text":"use 192.0.2.1"}]})";
  EXPECT_EQ(restoreAnswer(*filter, answer), R"({"content":[{"type":"thinking","thinking":"use 192.0.2.1","signature":"c2ln"},)"
                                            R"({"type":"text","text":"use 10.1.2.3"}]})");
}

// A match that starts or ends inside an escape (a hex digit of \u592a, before the "n" of
// \n) is not the value: replacing it would cut the escape and break the body.
TEST(StructuredMasking, MatchesThatCutAnEscapeAreNotTheValue) {
  struct Case {
    const char* label;
    std::vector<Pair> pairs;
    std::optional<AutoOptions> detect;
    std::string in, out;
  } cases[] = {
      {"starts on the hex digit of an escape", {{R"(a"b/c)", "val-f6"}}, std::nullopt, R"({"x":"\u592a\"b\/c9"})",
       R"({"x":"\u592a\"b\/c9"})"},
      {"ends on the backslash of an escape", {{R"(C:\tmp\)", "path-1"}}, std::nullopt, R"({"x":"C:\tmp\n"})",
       R"({"x":"C:\tmp\n"})"},
      {"the same value written whole is masked", {{R"(C:\tmp\)", "path-1"}}, std::nullopt, R"({"x":"C:\\tmp\\"})",
       R"({"x":"path-1"})"},
      {"an address made of escape digits", {}, allOn(), R"({"x":"\u0012.34.56.78"})", R"({"x":"\u0012.34.56.78"})"},
      {"an address after an escape is masked", {{"10.1.2.3", "192.0.2.7"}}, std::nullopt, R"({"x":"\n10.1.2.3"})",
       R"({"x":"\n192.0.2.7"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto res = make(c.pairs, c.detect)->Redact(c.in);
    EXPECT_EQ(res.body, c.out);
    EXPECT_TRUE(common::parseJSON(res.body).ok());
  }
  // Outside JSON (a header value) a value that ends in a backslash is the value.
  EXPECT_EQ(make({{R"(C:\tmp\)", "path-1"}})->RedactHeader(R"(C:\tmp\)").body, "path-1");
}

TEST(BodyLayout, ContinuedStateAndWhatIsNotJSON) {
  EXPECT_TRUE(layoutOf(R"({"previous_response_id":"resp_1","input":"x"})").continuesState);
  EXPECT_TRUE(layoutOf(R"({"conversation":{"id":"conv_1"},"input":"x"})").continuesState);
  EXPECT_FALSE(layoutOf(R"({"previous_response_id":null,"input":"x"})").continuesState);
  EXPECT_FALSE(layoutOf(R"({"input":"x","store":true})").continuesState);
  for (const char* notJson : {"", "text", R"({"a":1)", R"({"a":"\x"})", R"({"a":"\uDC00"})", R"({"a":"\uD800"})", "{\"a\":\"\x01\"}", R"({"a":1} x)", "[1,]"})
    EXPECT_FALSE(layoutOf(notJson).json) << notJson;
  EXPECT_TRUE(layoutOf(R"( [ "a" , {"b" : [ ] } ] )").json);
}

}  // namespace
}  // namespace corvane::privacy
