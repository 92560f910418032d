// Masking throughput of the privacy shield on a 1 MB mixed request body (code, logs,
// prose in two languages, JSON escapes) with 50 and 500 registered values and every
// detector on, against the shield with nothing to do; and on hostile bodies of 30 MB.
//
//   build/bench/privacy_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "privacy/chat_rewriter.h"
#include "privacy/hint.h"
#include "privacy/literal_filter.h"
#include "privacy/redactor.h"

namespace {

using namespace corvane;
using privacy::AutoOptions;
using privacy::Options;
using privacy::Pair;
using privacy::Redactor;

const AutoOptions kAllOn{true, true, true, true, true, true, true};

// Registered values like the ones users keep: server addresses, passwords, host names,
// account names. Every tenth one also appears in the body.
std::vector<Pair> registered(int n) {
  std::vector<Pair> out;
  std::mt19937 rng(11);
  for (int i = 0; i < n; ++i) {
    std::string v;
    switch (i % 4) {
      case 0: v = "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7"; break;
      case 1: v = "Pw!" + std::to_string(rng()) + "x" + std::to_string(i); break;
      case 2: v = "node-" + std::to_string(i) + ".cluster.internal"; break;
      default: v = "svc_account_" + std::to_string(rng() % 100000) + "_" + std::to_string(i); break;
    }
    out.push_back({v, "rep-" + std::to_string(i) + "-x"});
  }
  return out;
}

// About `size` bytes of realistic request text, as the JSON of a chat request.
std::string mixedBody(size_t size, const std::vector<Pair>& values) {
  static const char* pieces[] = {
      "2024-05-01T12:00:%02d.123Z INFO  [worker-3] GET /api/v1/orders?id=%d 200 12ms from 172.16.%d.21\n",
      "Traceback (most recent call last):\n  File \"/srv/app/handlers.py\", line %d, in handle\n    raise "
      "ValueError(\"bad input\")\n",
      "func (s *Server) Handle(w http.ResponseWriter, r *http.Request) {\n\tif err := s.db.Ping(); err != nil "
      "{ log.Printf(\"ping %%v\", err) }\n}\n",
      "我们在部署第%d批服务时发现数据库连接超时,请帮忙看看配置是否正确,谢谢。\n",
      "The deployment of build %d failed because the health check could not reach the service in time.\n",
      "commit 5d41402abc4b2a76b9719d911017c592%02d Author: dev <dev@example.com> version 1.2.%d uuid "
      "550e8400-e29b-41d4-a716-4466554400%02d\n",
      "DATABASE_URL=postgres://app:%d@db.prod.corp:5432/orders\nREDIS=10.0.%d.9:6379 contact ops%d@corp-mail.cn\n",
      "mac 3c:22:fb:12:9a:%02d phone 1381234%04d key sk-live0123456789abcdef%04d at 12:30:45\n",
  };
  std::string text;
  char buf[512];
  for (int i = 0; text.size() < size; ++i) {
    std::snprintf(buf, sizeof buf, pieces[i % 8], i % 97, i % 89, i % 83, i % 79);
    text += buf;
    if (i % 10 == 0 && !values.empty()) text += " see " + values[size_t(i / 10) % values.size()].Value + "\n";
  }
  common::json::object body{{"model", "gpt-m"},
                            {"messages", common::json::array{common::json::object{{"role", "user"}, {"content", text}}}}};
  return common::toJSON(body);
}

std::shared_ptr<const privacy::Rules> rules(int values, bool detect) {
  return privacy::Rules::New(Options{registered(values), detect ? std::optional(kAllOn) : std::nullopt}).value();
}

void BM_Mask(benchmark::State& state) {
  int values = int(state.range(0));
  bool detect = state.range(1) != 0;
  std::string body = mixedBody(1 << 20, registered(values));
  auto compiled = rules(values, detect);
  int count = 0;
  for (auto _ : state) {
    Redactor r(compiled);  // one per request, as the relay makes them
    auto res = r.Redact(body);
    count = res.count;
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.counters["replaced"] = count;
}
BENCHMARK(BM_Mask)
    ->ArgNames({"values", "detect"})
    ->Args({0, 0})
    ->Args({50, 0})
    ->Args({500, 0})
    ->Args({0, 1})
    ->Args({50, 1})
    ->Args({500, 1})
    ->Unit(benchmark::kMillisecond);

// Compiling the registered values (done once per configuration change, not per request).
void BM_CompileRules(benchmark::State& state) {
  auto pairs = registered(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(privacy::Rules::New(Options{pairs, kAllOn}));
}
BENCHMARK(BM_CompileRules)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// 30 MB bodies built to be slow: one giant token, an endless run of address-like digits,
// and a body made of one registered value.
void BM_Hostile(benchmark::State& state) {
  const size_t n = 30u << 20;
  std::string body;
  switch (state.range(0)) {
    case 0: body.assign(n, 'A'); break;
    case 1:
      while (body.size() < n) body += "1.1.1.1.";
      break;
    case 2:
      while (body.size() < n) body += "Pw!0x1 ";
      break;
  }
  auto compiled = privacy::Rules::New(Options{{{"Pw!0x1", "rep-0-x"}}, kAllOn}).value();
  for (auto _ : state) {
    Redactor r(compiled);
    benchmark::DoNotOptimize(r.Redact(body));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.SetLabel(state.range(0) == 0 ? "one 30 MB token" : state.range(0) == 1 ? "1.1.1.1.1..." : "one value repeated");
}
BENCHMARK(BM_Hostile)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

// Restoration of a streamed chat answer, event by event, with 50 and 500 stand-ins: the
// chat rewriter (arg 1 = 0) and the literal filter alone on the raw events (arg 1 = 1).
// Each event is one write of ~300 bytes, like a provider's chunk; every fifth one quotes
// a stand-in, cut between two events. Reported: the time per event at the 50th and 99th
// percentile (counters p50_us, p99_us), over every event of the run.
std::vector<std::string> chatEvents(const std::vector<Pair>& pairs, size_t n) {
  std::vector<std::string> pieces;
  for (size_t i = 0; pieces.size() < n; ++i) {
    if (i % 5 == 4) {
      const std::string& rep = pairs[i % pairs.size()].Replace;
      pieces.push_back(" connect to " + rep.substr(0, rep.size() / 2));
      pieces.push_back(rep.substr(rep.size() / 2) + " now");
    } else {
      pieces.push_back(i % 2 ? " 然后检查服务的状态" : " and then check the");
    }
  }
  std::vector<std::string> events;
  for (const auto& p : pieces) {
    std::string ev =
        R"(data: {"id":"chatcmpl-bench0001","object":"chat.completion.chunk","created":1735689600,"model":"gpt-4o-mini","system_fingerprint":"fp_0001","choices":[{"index":0,"delta":{"content":)";
    common::appendJSONString(ev, p);
    ev += R"(},"logprobs":null,"finish_reason":null}]})";
    ev += "\n\n";
    events.push_back(std::move(ev));
  }
  return events;
}

void BM_RestoreEvent(benchmark::State& state) {
  auto pairs = registered(int(state.range(0)));
  privacy::PairMap map;
  for (const auto& p : pairs) map[p.Replace] = p.Value;
  auto events = chatEvents(pairs, 2000);
  std::vector<double> perEvent;
  size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<privacy::Filter> f;
    if (state.range(1) == 0) f = std::make_unique<privacy::SseChatRewriter>(map);
    else f = std::make_unique<privacy::LiteralFilter>(map, privacy::RestoreForm::json);
    for (const auto& ev : events) {
      auto t0 = std::chrono::steady_clock::now();
      std::string out = f->Write(ev);
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(out);
      perEvent.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bytes += ev.size();
    }
    benchmark::DoNotOptimize(f->Flush());
  }
  std::sort(perEvent.begin(), perEvent.end());
  state.counters["p50_us"] = perEvent[perEvent.size() / 2];
  state.counters["p99_us"] = perEvent[perEvent.size() * 99 / 100];
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_RestoreEvent)->ArgsProduct({{50, 500}, {0, 1}})->Unit(benchmark::kMillisecond);

// The privacy hint put into an agent's chat request of about 600 KB: a conversation of
// 300 messages after the user's first, so the hint goes in as a new system message.
void BM_InjectHint(benchmark::State& state) {
  std::string text = mixedBody(2000, {});
  common::json::array messages;
  for (int i = 0; i < 300; ++i)
    messages.push_back(common::json::object{{"role", i % 2 ? "assistant" : "user"}, {"content", text}});
  std::string body = common::toJSON(common::json::object{{"model", "gpt-m"}, {"messages", messages}, {"stream", true}});
  for (auto _ : state) {
    std::string out = privacy::injectPrivacyHint(body, "chat/completions");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_InjectHint)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
