// The stream reading (the quick pass, the shapes of events read before, the parser where
// they leave off) gives what the parser with the readers of before gives: the reference in
// tests/support/event_reference.*, for tricky events, every split of the bytes, and every
// one-byte change of events that follow one of the same shape.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/limits.h"
#include "gateway/event_scan.h"
#include "gateway/metering.h"
#include "support/event_reference.h"

namespace corvane::gateway {
namespace {

// Payloads are pasted in as they are, without escaping, so a line feed inside one ends its data
// line early and the rest becomes a line of its own. The white space stream below relies on this.
std::string events(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

// The base event for chunk(), which swaps out the text "word ". Keep that text in here exactly
// once, and keep everything else fixed, so that the variants differ in their content string only.
const std::string kChunk =
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1765000000,"model":"m-1","system_fingerprint":null,"choices":[{"index":0,"delta":{"content":"word "},"logprobs":null,"finish_reason":null}]})";
// The choices are empty and the reasoning count sits one object deeper than the other counts, so
// reading this event means following two levels under "usage".
const std::string kUsage =
    R"({"id":"chatcmpl-1","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":200,"total_tokens":212,"completion_tokens_details":{"reasoning_tokens":7}}})";
// Here the text is under "thinking" inside an object named "delta"; in kResponses the member
// "delta" is itself the string.
const std::string kAnthropic = R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})";
const std::string kResponses =
    R"({"type":"response.output_text.delta","sequence_number":5,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"ab","logprobs":[]})";
// Model and usage are one level down, under "message", not at the top as in kChunk and kUsage.
const std::string kMessageStart =
    R"({"type":"message_start","message":{"model":"claude-x","content":[],"usage":{"input_tokens":25,"cache_read_input_tokens":3,"output_tokens":1}}})";

// A chunk with this content string (as JSON text, escapes and all).
std::string chunk(const std::string& content) {
  // The content goes in raw, so callers can build broken JSON on purpose: a"b closes the string
  // early. If "word " were gone from kChunk, find would give npos and replace would throw
  // std::out_of_range.
  std::string c = kChunk;
  return c.replace(c.find("word "), 5, content);
}

// Each step opens an object and an array, so the real depth is twice the argument, plus whatever
// the inner text opens. nested(63, ...) around a one-member object is 2 * 63 + 1 = 127 levels
// deep, and nested(64, ...) around the same is 129.
std::string nested(int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"choices":[)";
  s += inner;
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

// Streams whose reading is easy to get wrong: values that change between events of one
// shape, escapes, numbers of every form, repeated members, invalid JSON, deep nesting,
// lines of every kind.
std::vector<std::pair<const char*, std::string>> trickyStreams() {
  return {
      {"chat stream", events({kChunk, chunk("The"), chunk(" quick brown"), chunk(""), kUsage, "[DONE]"})},
      {"content escapes", events({kChunk, chunk(R"(a\"b)"), chunk(R"(\u4e2d\u6587)"), chunk(R"(\ud83d\ude00!)"),
                                  chunk(R"(\n\t\\\/\b\f\r)"), chunk(R"(\u0000x)"), chunk("plain")})},
      {"lone surrogates and bad escapes are no JSON",
       events({kChunk, chunk(R"(\ud83d)"), chunk(R"(\ude00)"), chunk(R"(\ud83dx)"), chunk(R"(\ud83d\u0041)"),
               chunk(R"(\x)"), chunk(R"(\u12)"), chunk("ok")})},
      {"control characters and invalid UTF-8",
       events({kChunk, chunk("a\tb"), chunk("a\x01"), chunk("\x7f\xff\xfe"), chunk("\xe4\xb8"), chunk("中文")})},
      {"a quote or a brace in place of a letter", events({kChunk, chunk(R"(a"b)"), chunk("a}b"), chunk(R"(",")"), chunk("x")})},
      {"numbers change form",
       events({kUsage, R"({"usage":{"prompt_tokens":12.9,"completion_tokens":1e2}})",
               R"({"usage":{"prompt_tokens":-0,"completion_tokens":1E+2}})",
               R"({"usage":{"prompt_tokens":123456789012345678901,"completion_tokens":18446744073709551615}})",
               R"({"usage":{"prompt_tokens":9223372036854775807,"completion_tokens":9223372036854775808}})",
               R"({"usage":{"prompt_tokens":1.5e999999999,"completion_tokens":2e-99999999999}})",
               R"({"usage":{"prompt_tokens":01,"completion_tokens":2}})", R"({"usage":{"prompt_tokens":1.,"completion_tokens":2}})",
               R"({"usage":{"prompt_tokens":-,"completion_tokens":2}})", R"({"usage":{"prompt_tokens":3,"completion_tokens":"4"}})",
               R"({"usage":{"prompt_tokens":0.0000000000000000000000000000000000001e37,"completion_tokens":5}})"})},
      {"reasoning and cache tokens as floats",
       events({R"({"usage":{"completion_tokens_details":{"reasoning_tokens":64.7},"cache_read_input_tokens":2.5e1}})",
               R"({"usage":{"completion_tokens_details":{"reasoning_tokens":65},"cache_read_input_tokens":26}})"})},
      {"repeated members", events({R"({"model":"a","model":"b","choices":[{"delta":{"content":"x","content":"yz"}}]})",
                                   R"({"usage":{"prompt_tokens":1,"prompt_tokens":2,"completion_tokens":3}})"})},
      {"names with escapes", events({R"({"mod\u0065l":"esc","choices":[{"delta":{"con\u0074ent":"abc"}}]})",
                                     R"({"mod\u0065l":"esc","choices":[{"delta":{"con\u0074ent":"abcd"}}]})"})},
      {"Anthropic stream", "event: message_start\ndata: " + kMessageStart + "\n\nevent: ping\ndata: {\"type\": \"ping\"}\n\n" +
                               events({kAnthropic, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})",
                                       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})"})},
      {"responses stream", events({R"({"type":"response.created","response":{"model":"r-1","output":[]}})", kResponses,
                                   R"({"type":"response.output_text.delta","sequence_number":6,"item_id":"msg_1","output_index":0,"content_index":0,"delta":"abc","logprobs":[]})",
                                   R"({"type":"response.reasoning_summary_text.delta","delta":"why"})",
                                   R"({"type":"response.completed","response":{"model":"r-1","output":[{"type":"message","content":[{"type":"output_text","text":"abc"}]}],"usage":{"input_tokens":3,"output_tokens":4}}})"})},
      {"reasoning deltas", events({R"({"choices":[{"delta":{"reasoning_content":"think"}}]})",
                                   R"({"choices":[{"delta":{"reasoning_content":null}}]})", R"({"choices":[{"delta":{"reasoning":5}}]})",
                                   R"({"choices":[{"delta":{"reasoning_content":"中文思考"}}]})"})},
      {"invalid JSON", events({"{", R"({"content":"x"} x)", R"({"content":"x",})", R"([1,])", "\xEF\xBB\xBF{\"content\":\"x\"}",
                               R"({"content":"x"}})", R"({"content" "x"})", "nul", "tru", R"({"content":"x")", "{'a':1}",
                               R"({"content":"ok"})"})},
      {"white space inside and around",
       events({"{ \"content\" : \"a\" ,\n\"model\"\t:\r\"m\" }", "\xC2\xA0{\"content\":\"b\"}\xE3\x80\x80", "{\"content\":\"c\"}\f",
               "{\f\"content\":\"d\"}", "{\v\"content\":\"e\"}", "  {\"content\":\"f\"}  "})},
      {"deep nesting", events({nested(63, R"({"content":"a"})"), nested(64, R"({"content":"b"})"), nested(127, "1"),
                               nested(128, "1"), nested(129, "1"), nested(200, R"({"content":"c"})")})},
      {"lines of every kind", "data:{\"content\":\"a\"}\r\n: comment\nevent: x\nid: 1\nretry: 5\n\ndata: \ndata:[DONE]\n"
                              "  data: {\"content\":\"b\"}\ndata {\"content\":\"c\"}\nDATA: {\"content\":\"d\"}\n"
                              "data: {\"content\":\"no line feed\"}"},
      {"shapes across kinds", events({kChunk, kAnthropic, kChunk, kResponses, kChunk, chunk("x"), kUsage, chunk("y")})},
  };
}

// Uses EXPECT, so one call reports every result that differs, and the caller decides whether to go
// on.
void expectSame(const SseScanner& got, const reference::SseScanner& want, const std::string& what) {
  EXPECT_EQ(got.usage(), want.usage()) << what;
  EXPECT_EQ(got.meta(), want.meta()) << what;
  EXPECT_EQ(got.textEvents(), want.textEvents()) << what;
}

// Results are compared once per stream, after the last piece. A stream that ends without a line
// feed is left that way: nothing tells either reader that the input is over, so both have to treat
// the unfinished line alike.
TEST(EventScan, TrickyStreamsReadAsTheReferenceReadsThemHoweverTheyAreCut) {
  for (const auto& [name, stream] : trickyStreams())
    for (bool traits : {true, false})
      for (size_t piece : {stream.size(), size_t(1), size_t(2), size_t(7), size_t(64), size_t(8192)}) {
        // Both readers are built anew for every combination of stream, traits and piece size, so a
        // failure's label names all that led to it.
        SseScanner got(traits);
        reference::SseScanner want(traits);
        // The step must not be zero or the loop would not end; stream.size() qualifies because no
        // stream in the list is empty. substr shortens the last piece to what is left. Pieces of
        // one byte cut inside every escape, number and multi-byte character.
        for (size_t at = 0; at < stream.size(); at += piece) {
          got.feed(std::string_view(stream).substr(at, piece));
          want.feed(std::string_view(stream).substr(at, piece));
        }
        expectSame(got, want, std::string(name) + (traits ? " traits" : " usage") + " piece " + std::to_string(piece));
      }
}

// An event that follows one of its own shape is compared with it: whatever single byte
// differs, and wherever, the result is the reference's, event after event.
TEST(EventScan, EveryOneByteChangeOfAnEventOfAKnownShape) {
  // The last base holds each kind of JSON value, empty containers included, so that a change can
  // hit any of them.
  const std::string bases[] = {kChunk, kUsage, kAnthropic, kResponses, kMessageStart, chunk(R"(a\u4e2d\"b)"),
                               R"({"a":[1,-2.5e3,true,false,null,"s",{}],"b":{"c":[[]]},"model":"m"})"};
  // Bytes that can turn one token into another or break it: string and escape marks, parts of
  // numbers, punctuation, a control character, and 0xE4, which begins a three-byte UTF-8
  // character.
  const char replacements[] = {'"', '\\', '0', '9', '-', '.', 'e', 'a', ' ', '\x01', '}', ']', ',', ':', '\xe4'};
  for (const auto& base : bases)
    for (size_t at = 0; at < base.size(); ++at)
      for (char c : replacements) {
        // For each position this gives 15 inserts, one deletion, and 15 replacements, or 14 where
        // the byte is itself in the list.
        for (int op = 0; op < 3; ++op) {  // replace, insert, delete
          std::string changed = base;
          // A replacement by the same byte changes nothing and falls through to the continue.
          // Deleting does not depend on c, so it runs for the quote only, once per position
          // instead of 15 times.
          if (op == 0 && changed[at] != c) changed[at] = c;
          else if (op == 1) changed.insert(changed.begin() + ptrdiff_t(at), c);
          else if (op == 2 && c == '"') changed.erase(at, 1);
          else continue;
          SseScanner got;
          reference::SseScanner want;
          // The changed event is read after the base, the base after the changed one, and the
          // changed one again once both have been seen. The cast gives all the pointers one type,
          // without which the braced list could not be deduced.
          for (const std::string* e : {&base, static_cast<const std::string*>(&changed), &base, static_cast<const std::string*>(&changed)}) {
            std::string line = "data: " + *e + "\n";
            got.feed(line);
            want.feed(line);
            // Compared after every event, so a wrong reading cannot be hidden by the event that
            // follows.
            expectSame(got, want, changed);
            // The return leaves the whole test, not just this loop; otherwise one mistake could be
            // reported for thousands of variants.
            if (testing::Test::HasFailure()) return;  // one case says enough
          }
        }
      }
}

// Long strings and long events: shapes are kept only for short events, and a string of any
// length is read through.
TEST(EventScan, LongEventsAndStrings) {
  std::string longText(100000, 'x');
  std::string escaped;
  // The raw literal keeps its backslashes: 8 bytes a round, 40,000 in all, for 10,000 decoded
  // characters.
  for (int i = 0; i < 5000; ++i) escaped += R"(\u4e2d\n)";
  // Long contents come in pairs that are equal or one byte apart, so each second one could be read
  // against the first. The short event checks reading after them. The last content alone is
  // kMaxEventLine bytes, so its line, with the JSON around it, is longer than that.
  const std::string stream =
      events({chunk(longText), chunk(longText + "y"), chunk(escaped), chunk(escaped), chunk(std::string(4000, 'z')),
              chunk(std::string(4001, 'z')), chunk("short"), chunk(std::string(common::kMaxEventLine, 'w'))});
  for (size_t piece : {stream.size(), kStreamReadSize, size_t(8192)}) {
    SseScanner got;
    reference::SseScanner want;
    for (size_t at = 0; at < stream.size(); at += piece) {
      got.feed(std::string_view(stream).substr(at, piece));
      want.feed(std::string_view(stream).substr(at, piece));
    }
    expectSame(got, want, "piece " + std::to_string(piece));
  }
}

// Takes the same payloads through the functions for whole bodies, first usage and traits
// separately, then both in one pass.
TEST(EventScan, WholeBodiesReadAsTheReferenceReadsThem) {
  for (const auto& [name, stream] : trickyStreams()) {
    // Every data payload of the streams, as a whole body.
    size_t at = 0;
    // Finds the marker anywhere, so indented data lines count too, while "DATA:" and "data {" do
    // not.
    while ((at = stream.find("data:", at)) != std::string::npos) {
      size_t nl = stream.find('\n', at);
      // The body keeps the space after the colon and a carriage return before the line feed. It
      // stops at the first line feed, so the payload with one inside yields only its first part,
      // which is not JSON; bodies like that and [DONE] are wanted here as well.
      std::string body = stream.substr(at + 5, nl == std::string::npos ? std::string::npos : nl - at - 5);
      EXPECT_EQ(parseUsageFromJSON(body), reference::parseUsageFromJSON(body)) << name << ": " << body.substr(0, 80);
      EXPECT_EQ(verify::collectJSONMeta(body), reference::collectJSONMeta(body)) << name << ": " << body.substr(0, 80);
      // Usage and traits in the one pass the relay makes over a whole answer.
      UsageReader usage;
      verify::MetaReader meta;
      bool json = readAnswerJSON(body, usage, meta);
      // The return value has to agree with the parser on whether the body is JSON at all.
      EXPECT_EQ(json, common::parseJSON(body).ok()) << name << ": " << body.substr(0, 80);
      // For a body that is not JSON only the return value is checked, not what the two readers
      // hold.
      if (json) {
        EXPECT_EQ(usage.result(), reference::parseUsageFromJSON(body)) << name << ": " << body.substr(0, 80);
        EXPECT_EQ(meta.result(), reference::collectJSONMeta(body)) << name << ": " << body.substr(0, 80);
      }
      // Steps past this marker; without it find would return the same place forever.
      at += 5;
    }
  }
}

}  // namespace
}  // namespace corvane::gateway
