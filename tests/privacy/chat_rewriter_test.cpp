#include "privacy/chat_rewriter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/json.h"

namespace corvane::privacy {
namespace {

namespace json = boost::json;

const PairMap kPairs = {{"203.0.113.94", "10.0.0.5"}, {"5f4dcc3b5aa765d61d8327deb882cf99", R"(pa"ss)"}};

std::string event(const json::value& v) { return "data: " + common::toJSON(v) + "\n\n"; }

json::object choice(json::object delta, json::value finish = nullptr, int64_t index = 0) {
  return {{"index", index}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish)}};
}

json::object chunk(json::array choices) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", "gpt-x"},
          {"system_fingerprint", "fp_1"},
          {"choices", std::move(choices)}};
}

std::string contentEvent(std::string_view text, int64_t index = 0) {
  return event(chunk({choice({{"content", text}}, nullptr, index)}));
}

// The stream through a rewriter, fed in the given pieces.
std::string rewrite(const std::vector<std::string>& pieces, const PairMap& pairs = kPairs) {
  SseChatRewriter rw(pairs);
  std::string out;
  for (const auto& p : pieces) out += rw.Write(p);
  return out + rw.Flush();
}

// The payloads of the data lines, in order.
std::vector<std::string> payloads(const std::string& out) {
  std::vector<std::string> list;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("data: ")) list.push_back(line.substr(6));
  }
  return list;
}

json::object parsed(const std::string& payload) {
  auto v = common::parseJSON(payload);
  EXPECT_TRUE(v && v->is_object()) << payload;
  return v && v->is_object() ? v->get_object() : json::object();
}

// What a client assembles, per choice: the content and each tool call's arguments, id
// and name by index.
struct Assembled {
  std::map<int64_t, std::string> content;
  std::map<int64_t, std::map<int64_t, std::string>> args, ids, names;
  std::map<int64_t, std::string> finish;
};

Assembled assemble(const std::string& out) {
  Assembled a;
  for (const auto& p : payloads(out)) {
    if (p == "[DONE]") continue;
    auto ev = parsed(p);
    const auto* choices = ev.if_contains("choices");
    if (!choices) continue;
    for (const auto& c : choices->as_array()) {
      int64_t ci = c.at("index").as_int64();
      if (const auto* f = c.as_object().if_contains("finish_reason"); f && f->is_string()) a.finish[ci] = f->as_string();
      const auto* d = c.as_object().if_contains("delta");
      if (!d) continue;
      const auto& delta = d->as_object();
      if (const auto* t = delta.if_contains("content"); t && t->is_string()) a.content[ci] += t->as_string();
      if (const auto* calls = delta.if_contains("tool_calls"))
        for (const auto& tc : calls->as_array()) {
          int64_t i = tc.at("index").as_int64();
          if (const auto* id = tc.as_object().if_contains("id")) a.ids[ci][i] = id->as_string();
          const auto& fn = tc.at("function").as_object();
          if (const auto* name = fn.if_contains("name")) a.names[ci][i] = name->as_string();
          if (const auto* args = fn.if_contains("arguments")) a.args[ci][i] += args->as_string();
        }
    }
  }
  return a;
}

// The stream as sent with each `from` replaced by `to` (a restored text in place).
std::string replaced(std::string s, const std::vector<std::pair<std::string, std::string>>& edits) {
  for (const auto& [from, to] : edits) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
  }
  return s;
}

TEST(SseChatRewriter, OnlyTheTextChangesEverythingElsePassesAsSent) {
  // Two choices, each with a stand-in cut between two chunks; logprobs, the fingerprint,
  // an event line, a comment, the closing usage chunk and [DONE] as the upstream sent them.
  json::object withLogprobs = chunk({choice({{"content", "ping 203.0."}}, nullptr, 0),
                                     choice({{"content", "second 203."}}, nullptr, 1)});
  withLogprobs["choices"].as_array()[0].as_object()["logprobs"] =
      json::object{{"content", json::array{json::object{{"token", "ping"}, {"logprob", -0.5}}}}};
  json::object usage = chunk({});
  usage["usage"] = json::object{{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}};
  std::string in = ": keep-alive\n\nevent: chunk\n" + event(withLogprobs) +
                   event(chunk({choice({{"content", "113.94 now"}}, nullptr, 0),
                                choice({{"content", "0.113.94!"}}, nullptr, 1)})) +
                   event(chunk({choice({}, "stop", 0), choice({}, "stop", 1)})) + event(usage) + "data: [DONE]\n\n";
  std::string want = replaced(in, {{R"("content":"ping 203.0.")", R"("content":"ping ")"},
                                   {R"("content":"second 203.")", R"("content":"second ")"},
                                   {R"("content":"113.94 now")", R"("content":"10.0.0.5 now")"},
                                   {R"("content":"0.113.94!")", R"("content":"10.0.0.5!")"}});
  for (size_t cut : {size_t(1), size_t(7), in.size()}) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < in.size(); at += cut) pieces.push_back(in.substr(at, cut));
    EXPECT_EQ(rewrite(pieces), want) << "pieces of " << cut;
  }
  // Nothing to restore: byte for byte.
  std::string plain = event(withLogprobs) + event(usage) + "data: [DONE]\n\n";
  EXPECT_EQ(rewrite({plain}, {{"nothing-here-1234", "x"}}), replaced(plain, {}));
}

TEST(SseChatRewriter, HeldTextComesOutBeforeTheChunkThatFinishes) {
  // The finishing chunk carries no text: the held text comes out just before it, in a
  // chunk framed like the stream's own (its id, model, fingerprint; not its usage). Here
  // the answer was cut inside a stand-in, which the real value replaces.
  json::object finish = chunk({choice({}, "length", 0)});
  finish["usage"] = json::object{{"total_tokens", 9}};
  std::string out = rewrite({contentEvent("at 203.0.113"), event(finish)});
  auto events = payloads(out);
  ASSERT_EQ(events.size(), 3u) << out;
  EXPECT_EQ(parsed(events[0]).at("choices").at(0).at("delta").at("content"), "at ");
  auto extra = parsed(events[1]);
  EXPECT_EQ(extra.at("choices"), (json::array{json::object{
                                      {"index", 0}, {"delta", {{"content", "10.0.0.5"}}}, {"finish_reason", nullptr}}}));
  EXPECT_EQ(extra.at("id"), "chatcmpl-1");
  EXPECT_EQ(extra.at("system_fingerprint"), "fp_1");
  EXPECT_FALSE(extra.contains("usage"));
  EXPECT_EQ(events[2], common::toJSON(finish));
  // Text held at [DONE] without a finish, and at the end of the stream.
  auto done = payloads(rewrite({contentEvent("x 203.0.113.94"), "data: [DONE]\n\n"}));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(parsed(done[1]).at("choices").at(0).at("delta").at("content"), "10.0.0.5");
  EXPECT_EQ(done[2], "[DONE]");
  EXPECT_EQ(assemble(rewrite({contentEvent("y 203.0.113.94")})).content[0], "y 10.0.0.5");
}

// Some compatible upstreams repeat the call's id, type and name on every delta. That is
// one call, restored across every split of a stand-in, its id and name as sent.
TEST(SseChatRewriter, ToolCallsThatRepeatTheirIdOnEveryDelta) {
  const std::string args = R"({"host":"203.0.113.94","pw":"5f4dcc3b5aa765d61d8327deb882cf99"})";
  auto delta = [](const std::string& part) {
    return event(chunk({choice({{"tool_calls", json::array{json::object{{"index", 0},
                                                                         {"id", "call_1"},
                                                                         {"type", "function"},
                                                                         {"function", {{"name", "ssh"}, {"arguments", part}}}}}}})}));
  };
  for (size_t a = 1; a < args.size(); ++a)
    for (size_t b = a; b < args.size(); b += 7) {
      std::string out = rewrite({delta(args.substr(0, a)), delta(args.substr(a, b - a)), delta(args.substr(b)),
                                 event(chunk({choice({}, "tool_calls")}))});
      Assembled got = assemble(out);
      ASSERT_EQ(got.args[0][0], R"({"host":"10.0.0.5","pw":"pa\"ss"})") << a << " " << b;
      ASSERT_EQ(got.ids[0][0], "call_1");
      ASSERT_EQ(got.names[0][0], "ssh");
      ASSERT_EQ(got.args[0].size(), 1u);
    }
}

TEST(SseChatRewriter, HeldArgumentsComeOutBeforeTheNextCallOpens) {
  auto call = [](int64_t index, const char* id, const char* args) {
    return event(chunk({choice({{"tool_calls", json::array{json::object{
                                                   {"index", index}, {"id", id}, {"function", {{"name", "f"}, {"arguments", args}}}}}}})}));
  };
  for (int64_t second : {0, 1}) {  // the next call under another index, or the same one with a new id
    auto events = payloads(rewrite({call(0, "c1", "203.0"), call(second, "c2", "{}")}));
    ASSERT_EQ(events.size(), 3u);
    auto held = parsed(events[1]).at("choices").at(0).at("delta").at("tool_calls").at(0).as_object();
    EXPECT_EQ(held.at("index"), 0);
    EXPECT_EQ(held.at("function").at("arguments"), "203.0");
    EXPECT_EQ(parsed(events[2]).at("choices").at(0).at("delta").at("tool_calls").at(0).at("id"), "c2");
  }
}

TEST(SseChatRewriter, AnswersThatAreNotWholeEventStreams) {
  // An error body, and an answer that breaks off mid-line, reach the client restored.
  std::string err = R"({"error":{"message":"bad host 203.0.113.94","type":"invalid_request_error"}})";
  EXPECT_EQ(rewrite({err.substr(0, 20), err.substr(20)}),
            R"({"error":{"message":"bad host 10.0.0.5","type":"invalid_request_error"}})");
  std::string cut = R"(data: {"id":"x","choices":[{"delta":{"content":"at 203.0.113.94)";
  std::string out = rewrite({contentEvent("hi"), cut});
  EXPECT_TRUE(out.ends_with(R"(data: {"id":"x","choices":[{"delta":{"content":"at 10.0.0.5)")) << out;
  // A data line that is not JSON passes restored.
  EXPECT_EQ(rewrite({"data: oops 203.0.113.94\n\n"}), "data: oops 10.0.0.5\n\n");
}

TEST(SseChatRewriter, OverlongLinePassesUnrewritten) {
  std::string big(kMaxHeldEvent + 10, 'a');
  std::string line = "data: {\"x\":\"" + big + " 203.0.113.94\"}\n\n";
  std::string out = rewrite({contentEvent("one"), line.substr(0, 100), line.substr(100), contentEvent("two")});
  auto events = payloads(out);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], "{\"x\":\"" + big + " 10.0.0.5\"}");
  EXPECT_EQ(assemble(out).content[0], "onetwo");
}

// Random answers with stand-ins in the content of two choices and in the arguments of
// interleaved tool calls, cut into events at random characters and the stream into random
// chunks: every event written is JSON, and the client's texts are the restored texts.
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
      size_t end = std::min(t.size(), at + 1 + rng() % 7);
      while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
      parts.push_back(t.substr(at, end - at));
      at = end;
    }
    return parts;
  };
  auto textTable = std::make_shared<RestoreTable>(pairs, RestoreForm::text);
  auto jsonTable = std::make_shared<RestoreTable>(pairs, RestoreForm::json);
  for (int round = 0; round < 300; ++round) {
    std::string text0 = randomText(), text1 = randomText();
    std::string args0 = common::toJSON(json::object{{"cmd", randomText()}});
    std::string args1 = common::toJSON(json::object{{"note", randomText()}, {"n", 1}});
    std::vector<std::string> events;
    events.push_back(event(chunk({choice({{"role", "assistant"}})})));
    auto t0 = cutText(text0), t1 = cutText(text1);
    for (size_t i = 0; i < std::max(t0.size(), t1.size()); ++i) {
      json::array cs;
      if (i < t0.size()) cs.push_back(choice({{"content", t0[i]}}, nullptr, 0));
      if (i < t1.size()) cs.push_back(choice({{"content", t1[i]}}, nullptr, 1));
      events.push_back(event(chunk(std::move(cs))));
    }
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
        events.push_back(event(chunk({choice({{"tool_calls", json::array{el}}})})));
      }
    events.push_back(event(chunk({choice({}, "stop", 0), choice({}, "stop", 1)})));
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
    ASSERT_EQ(got.content[0], restoreWhole(textTable, text0)) << text0;
    ASSERT_EQ(got.content[1], restoreWhole(textTable, text1)) << text1;
    ASSERT_EQ(got.args[0][0], restoreWhole(jsonTable, args0));
    ASSERT_EQ(got.args[0][1], restoreWhole(jsonTable, args1));
    ASSERT_TRUE(common::parseJSON(got.args[0][0]).ok()) << got.args[0][0];
    ASSERT_TRUE(common::parseJSON(got.args[0][1]).ok()) << got.args[0][1];
    ASSERT_EQ(got.finish[0], "stop");
    ASSERT_EQ(got.finish[1], "stop");
    ASSERT_EQ(payloads(out).back(), "[DONE]");
  }
}

}  // namespace
}  // namespace corvane::privacy
