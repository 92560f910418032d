// A scriptable upstream for the gateway's tests: an HTTP server on 127.0.0.1 that answers
// with replies queued per path, or with built-in OpenAI / Anthropic answers, and records
// every request it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"
#include "support/wait.h"

namespace corvane::gateway {
class Server;
class Request;
class ResponseWriter;
}  // namespace corvane::gateway

namespace corvane::fakes {

namespace json = boost::json;
using Ms = std::chrono::milliseconds;
using corvane::testing::kPatience;

// A point where a reply waits until the test releases it, so that a test can check what
// the client saw before the rest is sent. Shared between the test and the reply.
class Hold {
 public:
  void release();
  bool released() const;
  // True once a reply is waiting at this hold (or went past it), within `timeout`.
  bool waitReached(Ms timeout = kPatience) const;

  // For the fake: marks the hold reached and waits until it is released or `cancel`
  // answers true (checked every few milliseconds). False when cancelled.
  bool wait(const std::function<bool()>& cancel);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  bool reached_ = false;
};
using HoldPtr = std::shared_ptr<Hold>;
inline HoldPtr makeHold() { return std::make_shared<Hold>(); }

// One write of a streamed body.
struct Chunk {
  std::string data;
  Ms delay{0};   // waited before each write of the chunk (for the first: after the headers went out)
  HoldPtr hold;  // waited for after the delay, before the chunk
  size_t repeat = 1;  // `data` is written this many times in a row (kEndless: until the client leaves)
};
constexpr size_t kEndless = SIZE_MAX;

// How an answer goes wrong after its head.
enum class Fault {
  none,
  close,     // the connection closes before the body ends (no terminating chunk)
  reset,     // the connection is reset (TCP RST) before the body ends
  stall,     // the body stops; the connection stays open and silent until the client leaves
  badChunk,  // a chunk whose size line is not a hexadecimal number, then the close
};

// What the fake answers to one request.
struct Reply {
  enum class Kind {
    complete,  // status, headers, body with a Content-Length
    stream,    // status, headers, then `chunks` one write each (chunked transfer)
    garbage,   // `body` as it is instead of an HTTP answer, then the close
    crash,     // no answer at all: see `crash()`
  };

  Kind kind = Kind::complete;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // complete replies
  bool gzip = false;  // complete replies: the body goes out gzip-compressed
  std::vector<Chunk> chunks;
  Fault fault = Fault::none;
  size_t faultAfter = 0;  // chunks sent before the fault
  Ms headerDelay{0};  // before the status line
  HoldPtr headerHold;  // waited for after `headerDelay`, before the status line

  static Reply fromJSON(int status, const json::value& body);
  static Reply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
  // A text/event-stream reply, one chunk per element (any size: an SSE event, part of
  // one or several), `delay` before every chunk but the first.
  static Reply sse(std::vector<std::string> chunks, Ms delay = Ms(0));
  // The upstream dies on this request: the connection closes without any answer. The
  // gateway's Server offers no way to drop a single connection, so every connection of
  // this fake is closed and its port stops listening, as with a crashed upstream
  // process; what was recorded stays readable.
  static Reply crash();
  // Bytes that are not an HTTP answer, then the connection closes.
  static Reply garbage(std::string bytes);
  // A streamed body that never ends: `fill` written again and again, `every` apart, until
  // the client leaves.
  static Reply endless(int status, std::string fill, Ms every = Ms(0),
                       std::string contentType = "text/plain; charset=utf-8");

  Reply& header(std::string name, std::string value);
  Reply& gzipped();
  Reply& delayHeaders(Ms d);
  Reply& holdHeaders(HoldPtr h);
  Reply& delayFirstChunk(Ms d);
  // Holds chunk `index` (and all after it) until `h` is released.
  Reply& holdBefore(size_t index, HoldPtr h);
  // Sends only the first `n` chunks, then goes wrong with `f`. A complete reply becomes a
  // stream of its body's two halves that breaks after the first.
  Reply& breakAfter(size_t n, Fault f);
};

// A request as the fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;   // percent-decoded
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as received, in order
  std::string body;
  // The client closed its connection before the reply was complete (a write failed or
  // the peer hung up while the fake was still sending or waiting to send).
  bool clientGone = false;

  // First value of a header, case-insensitive name; empty when absent.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  json::value bodyJSON() const;
};

// Computes a reply for a request (used for defaults).
using Responder = std::function<Reply(const RecordedRequest&)>;

// The model the built-in answers play: what they report and how they bill, so that a test
// can have the fake serve one model and then silently swap it for another.
struct ModelProfile {
  std::string model;         // model name the answers report; empty: the one requested
  std::string fingerprint;   // "system_fingerprint" of OpenAI answers; empty: null
  bool reasoning = false;    // answers carry reasoning output before their text
  // Prompt tokens per character of the request's text; 0: one token per word. The count
  // varies by up to `tokenJitter` (a fraction) either way, always the same for one text.
  double tokensPerChar = 0;
  double tokenJitter = 0;
  // Tokens billed per chat message on top of its text (role and framing), as real
  // chat APIs do; only with `tokensPerChar`.
  int64_t tokensPerMessage = 0;
  // Answer text per prompt (the last user message); other prompts get `otherAnswer`, or,
  // when that is empty, the usual "Hello from the fake upstream" text.
  std::map<std::string, std::string> answers;
  std::string otherAnswer;
  // Prompt tokens per CJK character (Han, kana, Hangul), which real tokenizers bill three
  // to four times as dearly as Latin ones; 0: `tokensPerChar`.
  double cjkTokensPerChar = 0;
  // Completion tokens per character of answer and reasoning text (varied by the jitter);
  // 0: one token per content event. Reasoning tokens are then reported in the usage details.
  double completionTokensPerChar = 0;
  // Streams: the wait before the first event with text, and the pace of the text after it
  // (completion tokens per second); 0: no wait, no pacing.
  int64_t firstTokenMs = 0;
  double tokensPerSecond = 0;

  // JSON form of the control endpoint: {"model", "fingerprint", "reasoning",
  // "tokens_per_char", "token_jitter", "tokens_per_message", "answers", "other_answer",
  // "cjk_tokens_per_char", "completion_tokens_per_char", "first_token_ms",
  // "tokens_per_second"}; members may be left out.
  static ModelProfile fromJSON(const json::value& v);
};

// The built-in answer to a request: OpenAI chat completions, responses, embeddings and
// models, and Anthropic messages, streamed as SSE when the body asks for "stream": true.
// Steered by the request itself:
//   model "fail-<status>"  that status with the endpoint's error body;
//   x-fake-events: N       content events in a stream (default 5; also the reply's words
//                          and its completion / output token count);
//   x-fake-delay-ms: D     delay between stream events;
//   x-fake-chunk: N        the stream's bytes split into N-byte writes (default: one write
//                          per event);
//   x-fake-gzip: 1         a non-streamed body gzip-compressed;
//   x-fake-fault: F        the answer goes wrong: "close", "reset", "stall" or "bad-chunk"
//                          halfway through its body; "garbage": bytes that are not HTTP
//                          instead of an answer; "endless-error": a 503 whose body never
//                          ends; "long-line": a stream with one comment line of
//                          x-fake-line-bytes bytes (default 8 MiB) after its first event;
//   x-fake-echo: 1         the answer quotes the text of the request's last message (or
//                          input), streamed in pieces of five characters;
//   x-fake-tool: 1         a streamed chat answer also carries that text as the arguments
//                          {"text": ...} of a call to the tool "echo", in 4-byte pieces;
//   x-fake-tool-repeat: 1  the same, with the call's id, type and name on every delta.
// Chat answers have "n" choices (1 to 8, each the same) and, with "logprobs": true, log
// probabilities. A thinking block (profile "reasoning") is signed over its text and quotes
// the request with x-fake-echo; a request that sends back a thinking block whose
// signature does not match its text, or image data that is not base64, is refused (400).
// Token counts: input/prompt tokens are the whitespace-separated words of the request's
// text (at least 1), output/completion tokens the number of content events. A profile
// changes the reported model, fingerprint, reasoning, prompt billing and answer text.
Reply builtinReply(const RecordedRequest& req);
Reply builtinReply(const RecordedRequest& req, const ModelProfile& profile);

// Gzip (RFC 1952) of `data`.
std::string gzipCompress(std::string_view data);

class FakeUpstream {
 public:
  struct Options {
    int port = 0;                // 0: a free port
    size_t keepRequests = 0;     // requests kept in the record (the latest ones); 0: all
  };

  // Starts serving at once; throws std::runtime_error when the port cannot be bound.
  FakeUpstream();
  explicit FakeUpstream(Options options);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return port_; }
  std::string baseURL() const;

  // Queues a reply for `path`; queued replies are used once each, in order.
  void enqueue(const std::string& path, Reply reply);
  // The answer for `path` once its queue is empty (instead of the built-in one).
  void setDefault(const std::string& path, Reply reply);
  void setDefault(const std::string& path, Responder responder);
  void clearDefault(const std::string& path);
  // The model the built-in answers play from the next request on (also through
  // PUT /__fake/profile with its JSON form; DELETE goes back to the plain fake).
  void setProfile(ModelProfile profile);
  ModelProfile profile() const;

  // The record. Requests to /__fake/ are not recorded: GET /__fake/requests answers the
  // record as JSON, DELETE /__fake/requests clears it; /__fake/profile sets the profile.
  std::vector<RecordedRequest> received() const;
  std::optional<RecordedRequest> lastRequest() const;
  // Requests received since the start or the last clear (also those no longer kept).
  size_t requestCount() const;
  bool waitForRequests(size_t n, Ms timeout = kPatience) const;
  void clearReceived();

  // Replies whose client went away before they were complete.
  size_t abortedCount() const;
  bool waitForAborts(size_t n, Ms timeout = kPatience) const;

  // True once a `crash` reply has closed the fake.
  bool crashed() const { return crashed_.load(); }

 private:
  void handle(gateway::Request& req, gateway::ResponseWriter& w);
  void control(const RecordedRequest& req, gateway::ResponseWriter& w);
  Reply pick(const RecordedRequest& req);
  size_t record(const RecordedRequest& req);
  void markGone(size_t serial);
  void send(const Reply& reply, gateway::ResponseWriter& w, size_t serial);
  bool pause(Ms d, gateway::ResponseWriter& w);
  bool waitHold(const HoldPtr& h, gateway::ResponseWriter& w);
  void abandon(gateway::ResponseWriter& w, size_t serial);
  void stopServer();
  void startCrash();

  Options options_;
  int port_ = 0;
  std::unique_ptr<gateway::Server> server_;
  std::thread serveThread_;

  mutable std::mutex mu_;  // queues, defaults, record and counters
  mutable std::condition_variable recordCv_;
  std::map<std::string, std::deque<Reply>> queues_;
  std::map<std::string, Responder> defaults_;
  ModelProfile profile_;
  std::deque<std::pair<size_t, RecordedRequest>> record_;  // (serial, request), oldest first
  size_t nextSerial_ = 0;
  size_t count_ = 0;
  size_t aborted_ = 0;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> crashed_{false};
  std::mutex stopMu_;  // held through a whole stop, so that a second one waits for it
  bool stopped_ = false;
  std::mutex crashMu_;
  std::thread crashThread_;
};

}  // namespace corvane::fakes
