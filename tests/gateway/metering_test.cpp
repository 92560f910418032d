#include <gtest/gtest.h>

#include "common/limits.h"
#include "gateway/metering.h"

namespace corvane::gateway {
namespace {

TEST(Metering, ParseUsageShapes) {
  struct Case {
    const char* json;
    int64_t prompt, completion;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":12,"completion_tokens":34}})", 12, 34},
      {R"({"usage":{"input_tokens":5,"output_tokens":7}})", 5, 7},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":9,"output_tokens":1}}})", 9, 1},
      {R"({"usage":{"prompt_tokens":12.9,"completion_tokens":"12"}})", 12, 0},
      {R"([{"x":1},{"usage":{"output_tokens":3}}])", 0, 3},
      {R"({"usage":{"total_tokens":40}})", 0, 0},
      {"not json", 0, 0},
  };
  for (const auto& c : cases) {
    Usage u = parseUsageFromJSON(c.json);
    EXPECT_EQ(u.Prompt, c.prompt) << c.json;
    EXPECT_EQ(u.Completion, c.completion) << c.json;
  }
}

TEST(Metering, ToInt64) {
  EXPECT_EQ(toInt64(json::value(-2.7)), -2);
  EXPECT_EQ(toInt64(json::value(uint64_t(5))), 5);
  EXPECT_FALSE(toInt64(json::value("3")).has_value());
  EXPECT_FALSE(toInt64(json::value(true)).has_value());
  EXPECT_FALSE(toInt64(json::value(nullptr)).has_value());
}

TEST(Metering, ScannerLinesAcrossChunks) {
  SseScanner s;
  s.feed("event: message\ndata: {\"usage\":{\"prompt_tokens\":10,");
  EXPECT_EQ(s.usage(), (Usage{0, 0}));  // the line is not complete yet
  s.feed("\"completion_tokens\":1}}\r\n\r\ndata: [DONE]\n");
  EXPECT_EQ(s.usage(), (Usage{10, 1}));
  // A later event with only one count replaces that count and keeps the other.
  s.feed(": comment\ndata:{\"usage\":{\"completion_tokens\":20}}\n");
  EXPECT_EQ(s.usage(), (Usage{10, 20}));
  // A last line without a line feed is never scanned.
  s.feed("data: {\"usage\":{\"prompt_tokens\":99}}");
  EXPECT_EQ(s.usage(), (Usage{10, 20}));
}

TEST(Metering, ScannerMergesTheTraitsOfTheEvents) {
  const std::string stream =
      "data: {\"model\":\"gpt-x\",\"system_fingerprint\":null,\"choices\":[{\"delta\":{\"reasoning_content\":\"hm\"}}]}\n\n"
      "data: {\"model\":\"other\",\"system_fingerprint\":\"fp_1\",\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"abc\"}}],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n"
      "data: not json {\"content\":\"zzzz\"}\n\n"
      "data: [DONE]\n\n";
  // However the bytes are cut, the traits and the usage come out the same.
  for (size_t piece : {stream.size(), size_t(1), size_t(7), size_t(64)}) {
    SseScanner s;
    for (size_t at = 0; at < stream.size(); at += piece) s.feed(std::string_view(stream).substr(at, piece));
    verify::RespMeta want{"gpt-x", "fp_1", true, 5};
    want.AnswerCJK = 2;       // 你好
    want.ReasoningChars = 2;  // hm
    want.ReasoningSeen = true;
    EXPECT_EQ(s.meta(), want) << piece;
    EXPECT_EQ(s.usage(), (Usage{3, 2})) << piece;
  }
  // Without traits only the usage is read.
  SseScanner usageOnly(false);
  usageOnly.feed(stream);
  EXPECT_EQ(usageOnly.meta(), verify::RespMeta{});
  EXPECT_EQ(usageOnly.usage(), (Usage{3, 2}));
}

// A line is held up to common::kMaxEventLine bytes; a longer one is skipped to its end
// without being held, and the lines after it are read again.
TEST(Metering, ScannerHoldsNoLineBeyondTheBound) {
  auto eventOfLength = [](size_t n, int prompt) {
    std::string line = "data: {\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) + "}}";
    return line + std::string(n - line.size(), ' ');  // white space after the JSON
  };
  // Fed in the stream's read size, as the relay does.
  auto feedInReads = [](SseScanner& s, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += kStreamReadSize) s.feed(std::string_view(bytes).substr(at, kStreamReadSize));
  };
  struct Case {
    size_t length;
    int64_t prompt;  // read when the line is within the bound
  } cases[] = {{common::kMaxEventLine, 7}, {common::kMaxEventLine + 1, 0}, {3 * common::kMaxEventLine, 0}};
  for (const auto& c : cases) {
    SseScanner s;
    feedInReads(s, eventOfLength(c.length, 7) + "\n");
    EXPECT_EQ(s.usage().Prompt, c.prompt) << c.length;
    s.feed("data: {\"usage\":{\"completion_tokens\":3}}\n");
    EXPECT_EQ(s.usage().Completion, 3) << c.length;
  }
  // The skipping ends at the line feed even when it arrives together with the next line.
  SseScanner s;
  feedInReads(s, std::string(common::kMaxEventLine + 10, 'x'));
  s.feed("x\ndata: {\"usage\":{\"prompt_tokens\":4}}\n");
  EXPECT_EQ(s.usage().Prompt, 4);
}

// Lines are told apart by their start, which may come in pieces: a data line split
// anywhere is read, and any other line (a comment, an event name) is passed over however
// long, without costing the next line.
TEST(Metering, ScannerTellsDataLinesByTheirStartWhereverTheyAreSplit) {
  const std::string lines[] = {"  data: {\"usage\":{\"prompt_tokens\":5}}", "data:{\"usage\":{\"prompt_tokens\":5}}"};
  for (const auto& line : lines)
    for (size_t cut = 0; cut <= 16; ++cut) {
      SseScanner s;
      s.feed(line.substr(0, cut));
      s.feed(line.substr(cut) + "\n");
      EXPECT_EQ(s.usage().Prompt, 5) << line << " cut at " << cut;
    }
  for (const std::string other : {": " + std::string(100000, 'x'), "event: " + std::string(100000, 'x'), std::string("dat")}) {
    SseScanner s;
    for (size_t at = 0; at < other.size(); at += 3) s.feed(std::string_view(other).substr(at, 3));
    s.feed("\ndata: {\"usage\":{\"completion_tokens\":2}}\n");
    EXPECT_EQ(s.usage().Completion, 2) << other.substr(0, 10);
  }
}

TEST(Metering, SinkCapturesAPrefixAndCountsAll) {
  RespSink sink(262144);
  std::string block(100000, 'a');
  for (int i = 0; i < 10; ++i) sink.write(block);
  EXPECT_EQ(sink.total(), 1000000);
  EXPECT_EQ(sink.text(), std::string(262144, 'a'));
  RespSink none(0);
  none.write("abc");
  std::string piece = "def";
  none.keep(piece);
  EXPECT_EQ(none.total(), 6);
  EXPECT_TRUE(none.text().empty());
  EXPECT_EQ(piece, "def");
}

// Reads kept as they are and copies mixed: the capture is their prefix, in order. A read
// that fits is taken (the caller's string is left empty); one that does not is copied in
// part and left to the caller.
TEST(Metering, SinkKeepsReadsWholeWhileTheyFit) {
  RespSink sink(10);
  std::string a = "0123", b = "45", c = "6789xyz";
  sink.keep(a);
  sink.write(b);
  sink.keep(c);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(c, "6789xyz");
  EXPECT_EQ(sink.text(), "0123456789");
  EXPECT_EQ(sink.total(), 13);
  std::string d = "more";
  sink.keep(d);
  EXPECT_EQ(d, "more");
  EXPECT_EQ(sink.text(), "0123456789");
  EXPECT_EQ(sink.total(), 17);
}

TEST(Metering, HopByHopNames) {
  for (auto n : {"connection", "transfer-encoding", "content-length", "host", "accept-encoding", "te"})
    EXPECT_TRUE(isHopByHop(n)) << n;
  for (auto n : {"content-type", "x-request-id", "authorization"}) EXPECT_FALSE(isHopByHop(n)) << n;
}

}  // namespace
}  // namespace corvane::gateway
