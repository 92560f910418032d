#include "privacy/event_restorer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/json.h"

namespace corvane::privacy {
namespace {

const PairMap kPairs = {{"203.0.113.94", "10.0.0.5"}, {"5f4dcc3b5aa765d61d8327deb882cf99", R"(pa"ss)"}};

std::string named(const char* name, const json::value& v) {
  return std::string("event: ") + name + "\ndata: " + common::toJSON(v) + "\n\n";
}

std::string textDelta(int64_t index, std::string_view text, const char* kind = "text_delta", const char* field = "text") {
  return named("content_block_delta",
               json::object{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", kind}, {field, text}}}});
}

std::string blockStop(int64_t index) {
  return named("content_block_stop", json::object{{"type", "content_block_stop"}, {"index", index}});
}

std::string restore(const std::vector<std::string>& pieces, const PairMap& pairs = kPairs) {
  SseEventRestorer r(pairs);
  std::string out;
  for (const auto& p : pieces) out += r.Write(p);
  return out + r.Flush();
}

struct Event {
  std::string name;
  json::object data;
};

// The events of an output stream; every event must have a name line, one JSON data line
// and its blank line.
std::vector<Event> events(const std::string& out) {
  std::vector<Event> list;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find("\n\n", at);
    EXPECT_NE(end, std::string::npos) << out.substr(at);
    if (end == std::string::npos) break;
    std::string block = out.substr(at, end - at);
    at = end + 2;
    size_t nl = block.find('\n');
    EXPECT_TRUE(block.starts_with("event: ") && nl != std::string::npos) << block;
    if (nl == std::string::npos) continue;
    std::string data = block.substr(nl + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << block;
    auto v = common::parseJSON(std::string_view(data).substr(6));
    EXPECT_TRUE(v && v->is_object()) << data;
    list.push_back({block.substr(7, nl - 7), v && v->is_object() ? v->get_object() : json::object()});
  }
  return list;
}

// Per Anthropic content block: the text, thinking and tool input a client assembles.
std::map<std::string, std::string> assembleAnthropic(const std::string& out) {
  std::map<std::string, std::string> blocks;
  for (const auto& e : events(out)) {
    if (e.data.at("type") != "content_block_delta") continue;
    for (const auto& [k, v] : e.data.at("delta").as_object())
      if (k != "type") blocks[common::toJSON(e.data.at("index")) + std::string(k)] += v.as_string();
  }
  return blocks;
}

TEST(SseEventRestorer, AnthropicDeltasOfOneBlockAreOneText) {
  std::string start = named("message_start", json::object{{"type", "message_start"},
                                                          {"message", {{"id", "msg_1"}, {"content", json::array()}}}});
  std::string out = restore({start, textDelta(0, "ssh 203.0."), textDelta(0, "113"), textDelta(0, ".94 ok"), blockStop(0),
                             named("message_stop", json::object{{"type", "message_stop"}})});
  auto ev = events(out);
  ASSERT_EQ(ev.size(), 6u);
  // Events keep their names and members; deltas carry what their stream released.
  EXPECT_EQ(ev[0].name, "message_start");
  EXPECT_TRUE(out.starts_with(start));
  EXPECT_EQ(ev[1].data.at("delta").at("text"), "ssh ");
  EXPECT_EQ(ev[2].data.at("delta").at("text"), "");
  EXPECT_EQ(ev[3].data.at("delta").at("text"), "10.0.0.5 ok");
  EXPECT_EQ(ev[3].data.at("delta").at("type"), "text_delta");
  EXPECT_EQ(ev[3].name, "content_block_delta");
  EXPECT_EQ(ev[4].name, "content_block_stop");
}

TEST(SseEventRestorer, HeldTextGoesOutBeforeTheBlockEnds) {
  std::string out = restore({textDelta(0, "see 203.0.113.94"), blockStop(0)});
  auto ev = events(out);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].data.at("delta").at("text"), "see ");
  EXPECT_EQ(ev[1].name, "content_block_delta");
  EXPECT_EQ(ev[1].data.at("delta").at("text"), "10.0.0.5");
  EXPECT_EQ(ev[2].name, "content_block_stop");
  // A delta that comes out as it went in is passed byte for byte.
  std::string plain = textDelta(0, "no stand-in here");
  EXPECT_EQ(restore({plain}), plain);
}

TEST(SseEventRestorer, AnthropicToolInputAndThinking) {
  std::string out = restore({textDelta(0, "hm 5f4dcc3b5aa7", "thinking_delta", "thinking"),
                             textDelta(0, "65d61d8327deb882cf99.", "thinking_delta", "thinking"), blockStop(0),
                             textDelta(1, R"({"host": "203.0)", "input_json_delta", "partial_json"),
                             textDelta(1, R"(.113.94", "pw": "5f4dcc3b5aa765d61d8327deb882cf99"})", "input_json_delta",
                                       "partial_json"),
                             blockStop(1)});
  auto blocks = assembleAnthropic(out);
  // Thinking is signed: it stays as the model wrote it, stand-ins and all.
  EXPECT_EQ(blocks["0thinking"], "hm 5f4dcc3b5aa765d61d8327deb882cf99.");
  // Inside tool input (JSON text) the real value is escaped, and the input parses.
  EXPECT_EQ(blocks["1partial_json"], R"({"host": "10.0.0.5", "pw": "pa\"ss"})");
  EXPECT_TRUE(common::parseJSON(blocks["1partial_json"]).ok());
}

TEST(SseEventRestorer, ResponsesStream) {
  auto ev = [](const char* type, json::object members) {
    members.emplace("type", type);
    return named(type, members);
  };
  std::string out = restore({
      ev("response.output_text.delta", {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", "at 203."}}),
      ev("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"output_index", 1}, {"delta", R"({"h":"203.0.)"}}),
      ev("response.output_text.delta", {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"delta", "0.113.94"}}),
      ev("response.output_text.done",
         {{"item_id", "msg_1"}, {"output_index", 0}, {"content_index", 0}, {"text", "at 203.0.113.94"}}),
      ev("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"output_index", 1}, {"delta", R"(113.94"})"}}),
      ev("response.completed", {{"response", {{"output", json::array{json::object{{"text", "at 203.0.113.94"}}}}}}}),
  });
  auto list = events(out);
  std::string text, args;
  std::vector<std::string> names;
  for (const auto& e : list) {
    names.push_back(e.name);
    if (e.name == "response.output_text.delta") text += e.data.at("delta").as_string();
    if (e.name == "response.function_call_arguments.delta") args += e.data.at("delta").as_string();
  }
  EXPECT_EQ(text, "at 10.0.0.5");
  EXPECT_EQ(args, R"({"h":"10.0.0.5"})");
  // The held text of the message comes out before its ".done"; whole texts are restored.
  EXPECT_EQ(names, (std::vector<std::string>{"response.output_text.delta", "response.function_call_arguments.delta",
                                             "response.output_text.delta", "response.output_text.delta",
                                             "response.output_text.done", "response.function_call_arguments.delta",
                                             "response.completed"}));
  EXPECT_EQ(list[4].data.at("text"), "at 10.0.0.5");
  EXPECT_EQ(list[6].data.at("response").at("output").at(0).at("text"), "at 10.0.0.5");
}

TEST(SseEventRestorer, AnswersThatAreNotWholeEventStreams) {
  std::string err = R"({"type":"error","error":{"message":"no route to 203.0.113.94"}})";
  EXPECT_EQ(restore({err.substr(0, 3), err.substr(3)}), R"({"type":"error","error":{"message":"no route to 10.0.0.5"}})");
  std::string cut = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"203.0.113.94";
  EXPECT_EQ(restore({textDelta(0, "a"), cut}),
            textDelta(0, "a") + "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"10.0.0.5");
}

// Random Anthropic streams with stand-ins in text and tool input, the deltas cut at random
// characters and the bytes at random places: the blocks assemble to the restored texts and
// every event is whole and JSON.
TEST(SseEventRestorer, AnyEventAndChunkBoundaries) {
  const PairMap pairs = {{"203.0.113.94", "10.0.0.5"},
                         {"203.0.113.9", "172.16.0.9"},
                         {"5f4dcc3b5aa765d61d8327deb882cf99", R"(pa"ss\1)"},
                         {"占位值甲", "真实值"}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) keys.push_back(k);
  const std::vector<std::string> filler = {" ", "\n", "x", "ok", "-", "中文", "\"", "<&>"};
  std::mt19937 rng(5);
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto randomText = [&] {
    std::string t;
    for (int p = 0, n = 1 + int(rng() % 10); p < n; ++p) t += (rng() % 2 ? pick(keys) : "") + pick(filler);
    return t;
  };
  auto cutText = [&](const std::string& t) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < t.size();) {
      size_t end = std::min(t.size(), at + 1 + rng() % 6);
      while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
      parts.push_back(t.substr(at, end - at));
      at = end;
    }
    return parts;
  };
  auto textTable = std::make_shared<RestoreTable>(pairs, RestoreForm::text);
  auto jsonTable = std::make_shared<RestoreTable>(pairs, RestoreForm::json);
  for (int round = 0; round < 300; ++round) {
    std::string text = randomText();
    std::string input = common::toJSON(json::object{{"cmd", randomText()}});
    std::string stream;
    for (const auto& p : cutText(text)) stream += textDelta(0, p);
    stream += blockStop(0);
    for (const auto& p : cutText(input)) stream += textDelta(1, p, "input_json_delta", "partial_json");
    if (rng() % 2) stream += blockStop(1);  // or the answer ends first
    std::vector<std::string> pieces;
    for (size_t at = 0; at < stream.size();) {
      size_t n = 1 + rng() % 50;
      pieces.push_back(stream.substr(at, n));
      at += n;
    }
    std::string out = restore(pieces, pairs);
    auto blocks = assembleAnthropic(out);
    ASSERT_EQ(blocks["0text"], restoreWhole(textTable, text)) << text;
    ASSERT_EQ(blocks["1partial_json"], restoreWhole(jsonTable, input)) << input;
    ASSERT_TRUE(common::parseJSON(blocks["1partial_json"]).ok());
    ASSERT_EQ(out, restore({stream}, pairs));
  }
}

}  // namespace
}  // namespace corvane::privacy
