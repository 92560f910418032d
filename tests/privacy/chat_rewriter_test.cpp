#include "privacy/chat_rewriter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/json.h"

namespace corvane::privacy {
namespace {

const PairMap kPairs = {{"203.0.113.94", "10.0.0.5"}, {"5f4dcc3b5aa765d61d8327deb882cf99", R"(pa"ss)"}};

std::string event(const json::value& v) { return "data: " + common::toJSON(v) + "\n\n"; }

json::object chunk(json::object delta, json::value finish = nullptr, const char* id = "chatcmpl-1") {
  return {{"id", id},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", "gpt-x"},
          {"system_fingerprint", "fp_1"},
          {"choices", json::array{json::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}}}};
}

std::string contentEvent(std::string_view text) { return event(chunk({{"content", text}})); }

// The stream through a rewriter, fed in the given pieces.
std::string rewrite(const std::vector<std::string>& pieces, const PairMap& pairs = kPairs) {
  SseChatRewriter rw(pairs);
  std::string out;
  for (const auto& p : pieces) out += rw.Write(p);
  return out + rw.Flush();
}

// The events written: each "data: <payload>" followed by a blank line.
std::vector<std::string> payloads(const std::string& out) {
  std::vector<std::string> list;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << "an event without its blank line: " << out.substr(at);
    if (end == std::string::npos) break;
    std::string ev = out.substr(at, end - at);
    EXPECT_TRUE(ev.starts_with("data: ")) << ev;
    list.push_back(ev.substr(6));
    at = end + 2;
  }
  return list;
}

json::object parsed(const std::string& payload) {
  auto v = common::parseJSON(payload);
  EXPECT_TRUE(v && v->is_object()) << payload;
  return v && v->is_object() ? v->get_object() : json::object();
}

json::object deltaOf(const std::string& payload) {
  return parsed(payload).at("choices").as_array().at(0).as_object().at("delta").as_object();
}

// What a client assembles: the content and each tool call's arguments, by index.
struct Assembled {
  std::string content;
  std::map<int64_t, std::string> args;
  std::map<int64_t, std::string> ids;
};

Assembled assemble(const std::string& out) {
  Assembled a;
  for (const auto& p : payloads(out)) {
    if (p == "[DONE]") continue;
    auto ev = parsed(p);
    const auto* choices = ev.if_contains("choices");
    if (!choices || choices->as_array().empty()) continue;
    const auto& delta = choices->as_array()[0].as_object().at("delta").as_object();
    if (const auto* c = delta.if_contains("content")) a.content += c->as_string();
    if (const auto* calls = delta.if_contains("tool_calls"))
      for (const auto& tc : calls->as_array()) {
        int64_t i = tc.at("index").as_int64();
        if (const auto* id = tc.as_object().if_contains("id")) a.ids[i] = std::string(id->as_string());
        a.args[i] += tc.at("function").at("arguments").as_string();
      }
  }
  return a;
}

TEST(SseChatRewriter, StandInAcrossTwoChunks) {
  auto out = payloads(rewrite({contentEvent("ping 203.0."), contentEvent("113.94 now")}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(deltaOf(out[0]).at("content"), "ping ");
  EXPECT_EQ(deltaOf(out[1]).at("content"), "10.0.0.5 now");
  // The synthesized chunk: its members in key order, the stream's identity, one choice.
  EXPECT_EQ(out[0],
            R"({"choices":[{"delta":{"content":"ping "},"finish_reason":null,"index":0}],"created":1700000000,)"
            R"("id":"chatcmpl-1","model":"gpt-x","object":"chat.completion.chunk"})");
}

TEST(SseChatRewriter, HeldChunksAndTheFinish) {
  // A chunk whose text is all held writes nothing; the finish writes its own delta, then
  // the held text (here a cut-off stand-in, repaired), then an empty delta with the reason.
  auto out = payloads(rewrite({event(chunk({{"role", "assistant"}, {"content", ""}})), contentEvent("203.0"),
                               event(chunk({{"content", ".113.94 and 203.0.113"}}, "length"))}));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(deltaOf(out[0]), (json::object{{"role", "assistant"}}));
  EXPECT_EQ(deltaOf(out[1]), (json::object{{"content", "10.0.0.5 and "}}));
  EXPECT_EQ(deltaOf(out[2]), (json::object{{"content", "10.0.0.5"}}));
  EXPECT_EQ(deltaOf(out[3]), json::object());
  EXPECT_EQ(parsed(out[3]).at("choices").at(0).at("finish_reason"), "length");
}

TEST(SseChatRewriter, DoneUsageAndOtherMembers) {
  json::object usage{{"id", "chatcmpl-1"}, {"choices", json::array()}, {"usage", {{"prompt_tokens", 3}}}, {"b", 1}};
  json::object two = chunk({{"content", "x"}});
  two["choices"].as_array().push_back(json::object{{"index", 1}, {"delta", {{"content", "second"}}}});
  two["usage"] = json::object{{"total_tokens", 9}};
  auto out = payloads(rewrite({"event: message\n: a comment\n\n", event(two), contentEvent(" 203.0.113.94"),
                               "data: [DONE]\n\n", event(usage)}));
  ASSERT_EQ(out.size(), 5u);
  auto first = parsed(out[0]);
  EXPECT_EQ(first.at("choices").as_array().size(), 1u);  // the second choice is gone
  EXPECT_FALSE(first.contains("system_fingerprint"));
  EXPECT_FALSE(first.contains("usage"));
  EXPECT_EQ(deltaOf(out[1]).at("content"), " ");
  EXPECT_EQ(out[2], "[DONE]");
  // The held stand-in comes out before the chunk without choices, which keeps its members
  // in key order.
  EXPECT_EQ(deltaOf(out[3]).at("content"), "10.0.0.5");
  EXPECT_EQ(out[4], R"({"b":1,"choices":[],"id":"chatcmpl-1","usage":{"prompt_tokens":3}})");
}

TEST(SseChatRewriter, ChunkBeforeAnyId) {
  json::object c{{"choices", json::array{json::object{{"delta", {{"content", "hi"}}}}}}};
  auto out = payloads(rewrite({event(c)}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parsed(out[0]).at("id"), "chatcmpl-relay");
  EXPECT_TRUE(parsed(out[0]).at("created").is_null());
}

TEST(SseChatRewriter, ToolCalls) {
  auto open = [](int64_t i, const char* id, const char* name, const char* args) {
    return event(chunk({{"tool_calls", json::array{json::object{
                                           {"index", i},
                                           {"id", id},
                                           {"type", "function"},
                                           {"function", {{"name", name}, {"arguments", args}}}}}}}));
  };
  auto more = [](int64_t i, const char* args) {
    return event(chunk({{"tool_calls", json::array{json::object{{"index", i}, {"function", {{"arguments", args}}}}}}}));
  };
  // Two calls whose argument deltas interleave, each with a stand-in cut in two.
  std::string out = rewrite({open(0, "call_a", "ssh", R"({"host":"203.0.)"), open(1, "call_b", "login", R"({"pw":"5f4dcc3b)"),
                             more(0, R"(113.94"})"), more(1, R"(5aa765d61d8327deb882cf99"})"),
                             event(chunk({}, "tool_calls"))});
  Assembled a = assemble(out);
  EXPECT_EQ(a.args[0], R"({"host":"10.0.0.5"})");
  EXPECT_EQ(a.args[1], R"({"pw":"pa\"ss"})");  // the real value is escaped inside the arguments
  EXPECT_EQ(a.ids[0], "call_a");
  EXPECT_EQ(a.ids[1], "call_b");
  for (const auto& [i, args] : a.args) EXPECT_TRUE(common::parseJSON(args).ok()) << args;
  auto events = payloads(out);
  auto opening = deltaOf(events[0]).at("tool_calls").at(0).as_object();
  EXPECT_EQ(opening, (json::object{{"function", {{"arguments", R"({"host":")"}, {"name", "ssh"}}},
                                   {"id", "call_a"},
                                   {"index", 0},
                                   {"type", "function"}}));
}

TEST(SseChatRewriter, HeldArgumentsOfAnEarlierCallUnderTheSameIndex) {
  auto call = [](const char* id, const char* args) {
    return event(chunk({{"tool_calls", json::array{json::object{
                                           {"index", 0}, {"id", id}, {"function", {{"name", "f"}, {"arguments", args}}}}}}}));
  };
  auto out = payloads(rewrite({call("c1", "203.0"), call("c2", "{}")}));
  // The bytes held for c1 come out under c1 before c2 opens.
  ASSERT_EQ(out.size(), 3u);
  auto held = deltaOf(out[1]).at("tool_calls").at(0).as_object();
  EXPECT_EQ(held.at("id"), "c1");
  EXPECT_EQ(held.at("function").at("arguments"), "203.0");
  EXPECT_EQ(deltaOf(out[2]).at("tool_calls").at(0).at("id"), "c2");
}

TEST(SseChatRewriter, AnswersThatAreNotWholeEventStreams) {
  // An error body, and an answer that breaks off mid-line, reach the client restored.
  std::string err = R"({"error":{"message":"bad host 203.0.113.94","type":"invalid_request_error"}})";
  EXPECT_EQ(rewrite({err.substr(0, 20), err.substr(20)}),
            R"({"error":{"message":"bad host 10.0.0.5","type":"invalid_request_error"}})");
  std::string cut = R"(data: {"id":"x","choices":[{"delta":{"content":"at 203.0.113.94)";
  std::string out = rewrite({contentEvent("hi"), cut});
  EXPECT_TRUE(out.ends_with(R"(data: {"id":"x","choices":[{"delta":{"content":"at 10.0.0.5)")) << out;
}

TEST(SseChatRewriter, OverlongLinePassesUnrewritten) {
  std::string big(kMaxHeldEvent + 10, 'a');
  std::string line = "data: {\"x\":\"" + big + " 203.0.113.94\"}\n\n";
  std::string out = rewrite({contentEvent("one"), line.substr(0, 100), line.substr(100), contentEvent("two")});
  auto events = payloads(out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(deltaOf(events[0]).at("content"), "one");
  EXPECT_EQ(events[1], "{\"x\":\"" + big + " 10.0.0.5\"}");
  EXPECT_EQ(deltaOf(events[2]).at("content"), "two");
}

// Random answers with stand-ins in the content and in the arguments of interleaved tool
// calls, cut into events at random characters and the stream into random chunks: every
// event written is JSON, and the client's texts are the restored texts.
TEST(SseChatRewriter, AnyEventAndChunkBoundaries) {
  const PairMap pairs = {{"203.0.113.94", "10.0.0.5"},
                         {"203.0.113.9", "172.16.0.9"},
                         {"5f4dcc3b5aa765d61d8327deb882cf99", R"(pa"ss\1)"},
                         {"占位值甲", "真实值"},
                         {"u1b2c3@host-x.example", "zhang.wei@corp-mail.cn"}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  const std::vector<std::string> filler = {" ", ", ", "\n", "x", "ok", "-", "中文", "é", "_", "\"", "<&>"};
  std::mt19937 rng(11);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto randomText = [&] {
    std::string t;
    for (int p = 0, n = 1 + int(rng() % 10); p < n; ++p) {
      if (rng() % 3 == 0) {
        t += pick(keys);
      } else if (rng() % 5 == 0) {  // the beginning of a stand-in, whole characters only
        std::string k = pick(keys);
        size_t n = std::min<size_t>(k.size(), 6);
        while (n < k.size() && (static_cast<unsigned char>(k[n]) & 0xC0) == 0x80) ++n;
        t += k.substr(0, n);
      }
      t += pick(filler);
    }
    return t;
  };
  // Cuts at character starts only: a delta is a JSON string of whole characters.
  auto cutText = [&](const std::string& t) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < t.size()) {
      size_t n = 1 + rng() % 7;
      size_t end = std::min(t.size(), at + n);
      while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
      parts.push_back(t.substr(at, end - at));
      at = end;
    }
    return parts;
  };
  for (int round = 0; round < 400; ++round) {
    std::string text = randomText();
    std::string args0 = common::toJSON(json::object{{"cmd", randomText()}});
    std::string args1 = common::toJSON(json::object{{"note", randomText()}, {"n", 1}});
    std::vector<std::string> events;
    events.push_back(event(chunk({{"role", "assistant"}})));
    for (const auto& p : cutText(text)) events.push_back(contentEvent(p));
    auto a0 = cutText(args0), a1 = cutText(args1);
    for (size_t i = 0; i < std::max(a0.size(), a1.size()); ++i)
      for (int idx : {0, 1}) {
        const auto& parts = idx == 0 ? a0 : a1;
        if (i >= parts.size()) continue;
        json::object el{{"index", idx}, {"function", {{"arguments", parts[i]}}}};
        if (i == 0) {
          el["id"] = idx == 0 ? "c0" : "c1";
          el["function"].as_object()["name"] = "f";
        }
        events.push_back(event(chunk({{"tool_calls", json::array{el}}})));
      }
    events.push_back(event(chunk({}, "stop")));
    events.push_back("data: [DONE]\n\n");
    std::string stream;
    for (const auto& e : events) stream += e;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < stream.size();) {
      size_t n = 1 + rng() % 40;
      pieces.push_back(stream.substr(at, n));
      at += n;
    }
    std::string out = rewrite(pieces, pairs);
    for (const auto& p : payloads(out)) {
      if (p == "[DONE]") continue;
      ASSERT_TRUE(common::parseJSON(p).ok()) << p;
    }
    Assembled got = assemble(out);
    ASSERT_EQ(got.content, restoreWhole(std::make_shared<RestoreTable>(pairs, RestoreForm::text), text)) << text;
    auto jsonTable = std::make_shared<RestoreTable>(pairs, RestoreForm::json);
    ASSERT_EQ(got.args[0], restoreWhole(jsonTable, args0));
    ASSERT_EQ(got.args[1], restoreWhole(jsonTable, args1));
    ASSERT_TRUE(common::parseJSON(got.args[0]).ok()) << got.args[0];
    ASSERT_TRUE(common::parseJSON(got.args[1]).ok()) << got.args[1];
    ASSERT_TRUE(payloads(out).back() == "[DONE]");
  }
}

// Chunks of the common form are read in one pass, the others parsed whole; an empty
// `tool_calls` list sends a chunk to the full parse without changing what it means. So
// every chunk below, with and without that list, must give the same events byte for byte.
TEST(SseChatRewriter, OnePassAndFullParseWriteTheSameEvents) {
  const std::vector<std::string> chunks = {
      R"({"id":"c1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
      R"({"id":"c1","created":1.5e300,"model":"m","choices":[{"delta":{"content":"at 203.0.113.94 <b>&\u2028"}}]})",
      R"({"id":"c1","created":"yesterday","model":7,"choices":[{"delta":{"content":"ping 203.0."},"logprobs":null}]})",
      R"({"choices":[{"delta":{"content":"113.94 ok","reasoning_content":"think 5f4dcc3b"},"finish_reason":null}],"id":"c2"})",
      R"({"id":"","choices":[{"delta":{"reasoning_content":"5aa765d61d8327deb882cf99 done"}},{"delta":{"content":"second"}}]})",
      R"({"id":5,"model":"x","created":3,"choices":[{"delta":{"content":null,"role":""},"finish_reason":"stop"}]})",
      R"({"id":"c3","choices":[{"finish_reason":7}],"usage":{"total_tokens":3}})",
      R"({"id":"c3","choices":[{"delta":{"content":"tail 203.0.113"},"finish_reason":true}]})",
      R"({"id":"c4","choices":[{"delta":{"con\u0074ent":"escaped key \"q\" \u00e9"},"finish_reason":false}]})",
      R"({"choices":[{"index":0,"delta":{"content":"no id"},"extra":{"content":"not this"}}],"model":"ignored"})",
      R"({"id":"c5","model":null,"created":null,"choices":[{"delta":{"content":"x","other":{"tool_calls":1}}}]})",
      R"({"id":"c6","id":"c7","choices":[{"delta":{"content":"first","content":"second 203.0.113.94"}}]})",
      R"({"id":"c8","choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
  };
  auto withEmptyToolCalls = [](std::string c) {
    size_t at = c.find("\"delta\":{");
    if (at == std::string::npos) return std::string();
    return c.insert(at + 9, R"("tool_calls":[],)");
  };
  std::vector<std::string> onePass, fullParse;
  for (const auto& c : chunks) {
    std::string other = withEmptyToolCalls(c);
    if (other.empty()) continue;
    onePass.push_back("data: " + c + "\n\n");
    fullParse.push_back("data: " + other + "\n\n");
    // Each chunk also alone, so that no earlier one hides a difference.
    EXPECT_EQ(rewrite({onePass.back()}), rewrite({fullParse.back()})) << c;
  }
  std::string out = rewrite(onePass);
  EXPECT_EQ(out, rewrite(fullParse));
  EXPECT_NE(out.find("10.0.0.5"), std::string::npos) << out;
  for (const auto& p : payloads(out)) EXPECT_TRUE(common::parseJSON(p).ok()) << p;
}

}  // namespace
}  // namespace corvane::privacy
