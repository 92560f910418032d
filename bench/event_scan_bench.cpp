// Reading streamed answers for usage and traits (SseScanner), per event, on the streams the
// relay sees: a chat completion of 200 events, the same with reasoning deltas, with CJK
// text written out and escaped, an Anthropic messages stream and a responses-style stream,
// fed in the relay's read sizes, with and without traits.
//
//   build-rel/bench/event_scan_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gateway/metering.h"

namespace {

using corvane::gateway::SseScanner;

struct Stream {
  std::string bytes;
  int events = 0;  // data lines, [DONE] included
};

void data(Stream& s, const std::string& json) {
  s.bytes += "data: " + json + "\n\n";
  ++s.events;
}

const char* kChatHead = R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765000000,"model":"bench-model","system_fingerprint":null,"choices":[{"index":0,"delta":{)";
const char* kChatTail = R"(},"logprobs":null,"finish_reason":null}]})";

// Words of an answer, one per event, of varying lengths as a model's tokens are.
const char* kWords[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", ".", "\\n\\n", " It", " was", " not", " amused"};
const char* kCJKWords[] = {"你好", "世界", "。", "我们", "今天", "讨论", "一下", "这个", "问题", ","};
const char* kEscapedWords[] = {R"(\u4f60\u597d)", R"(\u4e16\u754c)", R"(\u3002)", R"(\u6211\u4eec)", R"(\u4eca\u5929)"};

// A chat completion stream like the one the relay benchmark serves: 200 deltas of `member`
// with the words in turn (the first `reasoningFirst` of them reasoning_content), the finish
// event, the usage event and [DONE].
template <size_t N>
Stream chat(const char* member, const char* (&words)[N], int reasoningFirst = 0) {
  Stream s;
  for (int i = 0; i < 200; ++i) {
    const char* m = i < reasoningFirst ? "reasoning_content" : member;
    data(s, std::string(kChatHead) + "\"" + m + "\":\"" + words[size_t(i) % N] + "\"" + kChatTail);
  }
  data(s, R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765000000,"model":"bench-model","system_fingerprint":null,"choices":[{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]})");
  data(s, R"({"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765000000,"model":"bench-model","system_fingerprint":null,"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":200,"total_tokens":212,"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0}}})");
  data(s, "[DONE]");
  return s;
}

Stream messages() {
  Stream s;
  auto event = [&](const char* name, const std::string& json) {
    s.bytes += std::string("event: ") + name + "\n";
    data(s, json);
  };
  event("message_start", R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","model":"claude-bench","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})");
  event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  event("ping", R"({"type": "ping"})");
  for (int i = 0; i < 200; ++i)
    event("content_block_delta", std::string(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
                                     kWords[i % 15] + "\"}}");
  event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":200}})");
  event("message_stop", R"({"type":"message_stop"})");
  return s;
}

Stream responses() {
  Stream s;
  int seq = 0;
  auto event = [&](const char* name, const std::string& json) {
    s.bytes += std::string("event: ") + name + "\n";
    data(s, json);
    ++seq;
  };
  const std::string resp = R"("id":"resp_bench","object":"response","created_at":1765000000,"model":"bench-model-2025-01-01","temperature":1.0,"top_p":1.0,"tool_choice":"auto","tools":[],"metadata":{})";
  event("response.created", R"({"type":"response.created","sequence_number":0,"response":{)" + resp + R"(,"status":"in_progress","output":[],"usage":null}})");
  event("response.output_item.added", R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"msg_bench","type":"message","status":"in_progress","content":[],"role":"assistant"}})");
  event("response.content_part.added", R"({"type":"response.content_part.added","sequence_number":2,"item_id":"msg_bench","output_index":0,"content_index":0,"part":{"type":"output_text","annotations":[],"logprobs":[],"text":""}})");
  std::string all;
  for (int i = 0; i < 200; ++i) {
    event("response.output_text.delta", R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(seq) +
                                            R"(,"item_id":"msg_bench","output_index":0,"content_index":0,"delta":")" + kWords[i % 15] +
                                            R"(","logprobs":[]})");
    all += kWords[i % 15];
  }
  event("response.output_text.done", R"({"type":"response.output_text.done","sequence_number":)" + std::to_string(seq) +
                                         R"(,"item_id":"msg_bench","output_index":0,"content_index":0,"text":")" + all + R"(","logprobs":[]})");
  event("response.completed", R"({"type":"response.completed","sequence_number":)" + std::to_string(seq) + R"(,"response":{)" + resp +
                                  R"(,"status":"completed","output":[{"id":"msg_bench","type":"message","status":"completed","content":[{"type":"output_text","annotations":[],"logprobs":[],"text":")" +
                                  all + R"("}],"role":"assistant"}],"usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":0},"output_tokens":200,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":212}}})");
  return s;
}

const std::vector<Stream>& streams() {
  static const std::vector<Stream> all = {
      chat("content", kWords),
      chat("content", kWords, 100),  // 100 reasoning_content deltas, then the answer
      chat("content", kCJKWords),    // CJK written out
      chat("content", kEscapedWords),  // escaped, as encoders that keep to ASCII write it
      messages(),
      responses(),
  };
  return all;
}
const char* kNames[] = {"chat", "chat_reasoning", "chat_cjk", "chat_cjk_escaped", "messages", "responses"};

// args: stream, read size, traits.
void BM_SseScanner(benchmark::State& state) {
  const Stream& s = streams()[size_t(state.range(0))];
  size_t piece = size_t(state.range(1));
  bool traits = state.range(2) != 0;
  std::string_view bytes = s.bytes;
  for (auto _ : state) {
    SseScanner scanner(traits);
    for (size_t at = 0; at < bytes.size(); at += piece) scanner.feed(bytes.substr(at, piece));
    benchmark::DoNotOptimize(scanner.usage());
    benchmark::DoNotOptimize(scanner.meta());
  }
  state.SetLabel(std::string(kNames[state.range(0)]) + (traits ? " traits" : " usage only"));
  // CPU time per event, shown with an SI prefix ("210n" is 210 ns).
  state.counters["per_event"] =
      benchmark::Counter(double(s.events), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void args(benchmark::internal::Benchmark* b) {
  for (int traits : {1, 0})
    for (int stream = 0; stream < 6; ++stream)
      for (int piece : {8192, 16384}) {
        if (stream > 0 && piece == 8192) continue;  // the read size matters only for the base stream
        b->Args({stream, piece, traits});
      }
}
BENCHMARK(BM_SseScanner)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
