// bench_report RAW.jsonl [DOC.md]
//
// Turns the raw results of bench/run.sh into Markdown. The raw file holds a "meta" line,
// the description of the agent request ("agent_request"), the start-up figures
// ("startup", from bench/startup.sh), the privacy benchmark's masking speed ("masking",
// Google Benchmark's JSON), one loadgen line per cell and round with "target", "answer"
// and "round" added, and an "end" line. A cell's figures are the medians of its rounds
// (errors added up, memory the highest). The report: the table of every cell with the CPU
// per answer of the relay and of the upstream, Corvane against nginx, the shield on against off, the shield's
// extra time on the agent request, the gateway's memory, start-up, and the targets met or
// missed. Prints it; with DOC.md, also puts it between the relay benchmark's markers in
// that file (adding the section when it is missing) and leaves the rest of the file as it
// was. Exits 0 whether or not the targets are met.
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace json = boost::json;

namespace {

// Looked up byte for byte in the document, so a change to this text leaves the block of an earlier
// run unrecognized: the next run would then take the heading branch in main() and add a second
// block beside the old one.
const char* kBegin = "<!-- relay-benchmark:begin (written by bench/run.sh) -->";
const char* kEnd = "<!-- relay-benchmark:end -->";
// The fallback anchor when the markers are not found. It is also the heading written when the
// section is created, so both uses must stay the same text.
const char* kHeading = "## Relay benchmark";

// Holds one loadgen line while the input is read, and later the medians of a whole group of rounds
// once merged() has run. Figures that default to -1 use negative as "not measured"; rps and window
// use 0 for it.
struct Cell {
  std::string target, answer;
  int conns = 0;
  // otherCpu is in CPU seconds over `window` as read from the file, and in cores with a window of
  // 1 after merged(). Dividing it by the window gives cores in both states.
  double p50 = -1, p99 = -1, rps = 0, window = 0, otherCpu = -1;
  double proxyCpuUs = -1, upstreamCpuUs = -1;  // per answer; -1: not measured
  int rounds = 1;
  uint64_t ok = 0, errors = 0;
  json::object errorKinds;
  // The memory figures are in KiB, which mib() divides by 1024. They stay 0 when the line has no
  // "proxy" object, so hasProxy is what tells a missing measurement from a real one.
  long peakRssKb = 0, finalHwmKb = 0, peakThreads = 0;
  bool hasProxy = false;
};

// Boost.JSON keeps a number in one of three kinds, so 12 and 12.0 arrive differently and each kind
// needs its own test. A null pointer, a JSON null, a string or a boolean gives `dflt`.
double num(const json::value* v, double dflt = -1) {
  if (!v) return dflt;
  if (v->is_double()) return v->as_double();
  if (v->is_int64()) return double(v->as_int64());
  if (v->is_uint64()) return double(v->as_uint64());
  return dflt;
}
double num(const json::object& o, const char* key, double dflt = -1) { return num(o.if_contains(key), dflt); }

// The format must consume exactly one double. Text beyond 63 characters is cut off by snprintf,
// which still terminates the buffer.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A negative latency here stands for "not measured". signedMs() below has no such test because it
// prints differences, where a negative number is a legitimate result.
std::string ms(double v) { return v < 0 ? "n/a" : fmt("%.3f", v); }
std::string signedMs(double v) { return fmt("%+.3f", v); }
std::string mib(long kb) { return fmt("%.1f", double(kb) / 1024.0); }
std::string us(double v) { return v < 0 ? "n/a" : fmt("%.0f", v); }

// A target without a display name is returned as it stands, so a new one can be shown before it is
// added here.
std::string targetName(const std::string& t) {
  if (t == "direct") return "direct";
  if (t == "corvane") return "Corvane";
  if (t == "corvane-passive-off") return "Corvane, passive off";
  if (t == "corvane-shield") return "Corvane, shield on";
  if (t == "corvane-hung-first") return "Corvane, hung first channel";
  if (t == "nginx") return "nginx";
  return t;
}

std::string kinds(const json::object& o) {
  std::string out;
  for (const auto& [k, v] : o) {
    // Kinds with a zero count are left out, so counts of 3, 0 and 2 give two entries joined by a
    // comma.
    if (num(&v, 0) == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(k) + " " + fmt("%.0f", num(&v, 0));
  }
  return out;
}

// Ratio of two added latencies, as text; meaningless unless nginx adds something.
std::string ratio(double a, double b) {
  // The divisor is tested first, so when both sides are ≤ 0 the answer is the n/a text. With a =
  // 0.3 and b = 0.2 the result is "1.50×"; with a = -0.05 and b = 0.2 it is "≤ 0".
  if (b <= 0) return "n/a (nginx ≤ 0)";
  if (a <= 0) return "≤ 0";
  return fmt("%.2f×", a / b);
}
// For absolute figures rather than differences: a numerator of 0 is valid and gives "0.00", while
// -1 (not measured) or a divisor of 0 gives "n/a".
std::string plainRatio(double a, double b) { return a >= 0 && b > 0 ? fmt("%.2f", a / b) : "n/a"; }

// The numbers of a JSON array, joined with ", " in the format `f`.
std::string joined(const json::object& o, const char* key, const char* f) {
  // A missing key or a value that is not an array gives an empty string, and an element that is
  // not a number is shown as 0. The list [41.2, 39] with "%.1f" becomes "41.2, 39.0".
  std::string out;
  if (auto* v = o.if_contains(key); v && v->is_array())
    for (const auto& x : v->as_array()) out += (out.empty() ? "" : ", ") + fmt(f, num(&x, 0));
  return out;
}

// The median of the measured values (those ≥ 0); -1 when none was measured.
double median(std::vector<double> v) {
  // Unmeasured rounds must go before the sort, or their -1 would pull the median down: 12, -1, 14
  // gives 13 from the two real values, where keeping the -1 would give 12.
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // With an even count there is no middle element, so the two around the middle are averaged;
  // after the sort they sit at n/2 - 1 and n/2.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One cell out of its rounds: medians of the figures, errors added up, memory the highest.
Cell merged(const std::vector<Cell>& rounds) {
  // Needs at least one round. The copy supplies target, answer and conns, which are equal across a
  // group; the figures copied with them are recomputed or combined with the other rounds' below.
  Cell out = rounds.front();
  out.rounds = int(rounds.size());
  // Takes a pointer to a member, so the same code collects whichever figure is named from each
  // round and passes it to median(), which ignores the -1 entries.
  auto med = [&](double Cell::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    return median(std::move(v));
  };
  out.p50 = med(&Cell::p50);
  out.p99 = med(&Cell::p99);
  // median() returns -1 when it has nothing to work on; the clamp turns that into 0, the value rps
  // uses for "none".
  out.rps = std::max(0.0, med(&Cell::rps));
  out.proxyCpuUs = med(&Cell::proxyCpuUs);
  out.upstreamCpuUs = med(&Cell::upstreamCpuUs);
  std::vector<double> others;
  // Each round is divided by its own window before the median is taken, so rounds of different
  // length compare fairly: 3 CPU seconds in 10 s and 4 in 20 s count as 0.3 and 0.2 cores.
  for (const auto& r : rounds)
    if (r.otherCpu >= 0 && r.window > 0) others.push_back(r.otherCpu / r.window);
  out.otherCpu = median(others);
  // The table divides otherCpu by window without knowing whether the cell was merged; a window of
  // 1 leaves the value unchanged there. An otherCpu of -1 still fails the table's test for ≥ 0 and
  // prints as n/a.
  out.window = 1;  // otherCpu is now in cores
  // `out` began as a copy of the first round, so its counts must be cleared or the loop below
  // would add that round twice.
  out.ok = out.errors = 0;
  out.errorKinds = {};
  for (const auto& r : rounds) {
    out.ok += r.ok;
    out.errors += r.errors;
    // A kind seen for the first time starts from 0. The sums are stored as doubles, which num()
    // reads as readily as the integers they came from.
    for (const auto& [k, v] : r.errorKinds) out.errorKinds[k] = num(out.errorKinds.if_contains(k), 0) + num(&v, 0);
    out.peakRssKb = std::max(out.peakRssKb, r.peakRssKb);
    out.finalHwmKb = std::max(out.finalHwmKb, r.finalHwmKb);
    out.peakThreads = std::max(out.peakThreads, r.peakThreads);
    out.hasProxy |= r.hasProxy;
  }
  return out;
}

// One row of the final table: the requirement in words, the figures behind the verdict, and the
// verdict itself.
struct Target {
  std::string what, measured;
  std::optional<bool> met;  // absent: the run did not measure it
};

}  // namespace

// The exit status is 2 for wrong arguments and 1 when the input cannot be opened or the document
// cannot be written; missed targets do not change it.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_report RAW.jsonl [DOC.md]\n");
    return 2;
  }
  std::ifstream raw(argv[1]);
  if (!raw) {
    std::fprintf(stderr, "bench_report: cannot read %s\n", argv[1]);
    return 1;
  }
  // Each stays empty when its line does not appear in the input, and later code uses that to leave
  // out the start-up section or mark its targets as not measured. A repeated line replaces the
  // earlier object.
  json::object meta, agent, startup, end;
  double maskingBytesPerS = -1;  // median over the repetitions
  std::vector<Cell> cells;
  std::string line;
  while (std::getline(raw, line)) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    // A damaged line, such as one cut short when a run was interrupted, costs just that line: the
    // warning goes to stderr, apart from the report on stdout.
    if (ec || !v.is_object()) {
      std::fprintf(stderr, "bench_report: skipping a line that is not a JSON object\n");
      continue;
    }
    auto& o = v.as_object();
    // Copies the object under `key` and returns true when it is there. Returning false leaves
    // `into` as it was, so an absent section does not erase one already read.
    auto section = [&](const char* key, json::object& into) {
      if (auto* m = o.if_contains(key); m && m->is_object()) {
        into = m->as_object();
        return true;
      }
      return false;
    };
    // The || stops at the first key found, so a line feeds one section at most, and the continue
    // keeps it from being read as a cell.
    if (section("meta", meta) || section("agent_request", agent) || section("startup", startup) ||
        section("end", end))
      continue;
    if (auto* m = o.if_contains("masking"); m && m->is_object()) {
      if (auto* list = m->as_object().if_contains("benchmarks"); list && list->is_array()) {
        double sum = 0;
        int n = 0;
        for (const auto& b : list->as_array()) {
          if (!b.is_object()) continue;
          const auto& bo = b.as_object();
          auto* agg = bo.if_contains("aggregate_name");
          double bps = num(bo, "bytes_per_second");
          // With repetitions, Google Benchmark writes aggregates such as mean, median and stddev
          // beside the single runs. The median is used directly, single runs are summed as a
          // fallback, and the other aggregates are ignored so that they are not mistaken for runs.
          if (agg && agg->is_string() && agg->as_string() == "median") maskingBytesPerS = bps;
          else if (!agg && bps > 0) sum += bps, ++n;
        }
        // Used when the results hold no median: two runs at 200 and 210 MB/s then give 205 MB/s.
        if (maskingBytesPerS < 0 && n > 0) maskingBytesPerS = sum / n;
      }
      continue;
    }
    Cell c;
    // Whatever reaches this point is taken for a loadgen line. "target" and "answer" must be
    // strings and "lat_ms" and "error_kinds" objects, because as_string() and as_object() throw on
    // another kind, including the null that operator[] creates for a missing key. The figures read
    // through num() may be absent.
    c.target = std::string(o["target"].as_string());
    c.answer = std::string(o["answer"].as_string());
    c.conns = int(num(o, "conns", 0));
    auto& lat = o["lat_ms"].as_object();
    c.p50 = num(lat, "p50");
    c.p99 = num(lat, "p99");
    c.rps = num(o, "rps", 0);
    c.ok = uint64_t(num(o, "ok_window", 0));
    c.errors = uint64_t(num(o, "errors", 0));
    c.errorKinds = o["error_kinds"].as_object();
    c.window = num(o, "window_s", 0);
    c.otherCpu = num(o, "other_cpu_s_window");
    if (auto* p = o.if_contains("proxy")) {
      auto& po = p->as_object();
      c.hasProxy = true;
      c.peakRssKb = long(num(po, "peak_rss_kb", 0));
      c.finalHwmKb = long(num(po, "final_hwm_kb", 0));
      c.peakThreads = long(num(po, "peak_threads", 0));
    }
    // The per-answer figures are preferred when the line has them. For the upstream, "fake" is
    // read as the default for "upstream", so either key works and -1 remains when both are
    // missing.
    if (auto* cpu = o.if_contains("cpu_us_per_answer"); cpu && cpu->is_object()) {
      c.proxyCpuUs = num(cpu->as_object(), "proxy");
      c.upstreamCpuUs = num(cpu->as_object(), "upstream", num(cpu->as_object(), "fake"));
    } else if (c.ok > 0) {  // results of an older loadgen: CPU seconds in the window
      // CPU seconds become µs per answer: 1.5 s over 30,000 answers is 50 µs. A missing
      // "cpu_s_window" comes in as -1 and stays negative through the arithmetic, so it still reads
      // as not measured.
      if (auto* p = o.if_contains("proxy")) c.proxyCpuUs = num(p->as_object(), "cpu_s_window") / double(c.ok) * 1e6;
      if (double f = num(o, "fake_cpu_s_window"); f >= 0) c.upstreamCpuUs = f / double(c.ok) * 1e6;
    }
    cells.push_back(std::move(c));
  }
  {
    // The rounds of each cell, in the order of their first appearance, merged into one.
    std::vector<std::vector<Cell>> groups;
    // Rounds belong together when target, answer and concurrency all match. Comparing with front()
    // is enough because a group is created with its first cell and accepts just equal keys.
    for (auto& c : cells) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const std::vector<Cell>& x) {
        return x.front().target == c.target && x.front().answer == c.answer && x.front().conns == c.conns;
      });
      if (g == groups.end()) groups.push_back({std::move(c)});
      else g->push_back(std::move(c));
    }
    // The cells were moved into the groups, so the old elements no longer hold usable values and
    // must go before the merged ones are added.
    cells.clear();
    for (const auto& g : groups) cells.push_back(merged(g));
  }
  // After the merge a key has at most one cell. The pointer refers into `cells`, which must not
  // change from here on, and it is null when the run did not include that combination, so callers
  // test it before use.
  auto find = [&](const std::string& t, const std::string& a, int c) -> const Cell* {
    for (const auto& x : cells)
      if (x.target == t && x.answer == a && x.conns == c) return &x;
    return nullptr;
  };
  // Strings are returned without quotes and other kinds as their JSON text, so 5 and "5" both
  // print as 5. A missing key prints as "?" and does not stop the report.
  auto metaStr = [](const json::object& o, const char* k) -> std::string {
    if (auto* v = o.if_contains(k)) {
      if (v->is_string()) return std::string(v->as_string());
      return json::serialize(*v);
    }
    return "?";
  };

  // -1 when the raw file has no description of the agent request; the name below then says "~600".
  // The size is in units of 1000 bytes, so 614,400 bytes appear as 614 KB.
  const double agentBytes = num(agent, "bytes");
  const std::string agentName =
      "agent, " + (agentBytes > 0 ? fmt("%.0f", agentBytes / 1000) : std::string("~600")) + " KB → 200 events";
  auto answerName = [&](const std::string& a) -> std::string {
    if (a == "stream") return "stream, 200 events";
    if (a == "agent") return agentName;
    return "small JSON";
  };
  // These three lists fix which cells are reported and in what order. A cell whose answer,
  // concurrency or target is not listed is read and merged but gets no table row, so a new one in
  // the benchmark must be added here too.
  const std::vector<std::string> answers = {"json", "stream", "agent"};
  const std::vector<int> levels = {1, 8, 64, 1000};
  const std::vector<std::string> targets = {"direct", "corvane", "corvane-passive-off", "corvane-shield",
                                            "corvane-hung-first", "nginx"};

  std::ostringstream md;
  md << "Command: `" << metaStr(meta, "command") << "`. Run of " << metaStr(meta, "date") << " at commit `"
     << metaStr(meta, "commit") << "`, " << metaStr(meta, "warmup_s") << " s warm-up then " << metaStr(meta, "duration_s")
     << " s measured per cell; raw numbers: `" << metaStr(meta, "raw_file") << "`.";
  if (meta.contains("loadavg"))
    md << " Load average (1, 5, 15 min) at the start " << metaStr(meta, "loadavg") << ", at the end "
       << metaStr(end, "loadavg") << ".";
  md << "\n\n";

  md << "#### Every cell\n\n"
     << "Each figure is the median of the cell's " << metaStr(meta, "rounds")
     << " rounds, run interleaved with the other targets'; errors are added up over the rounds. Latency is the time to the complete answer (ms, nearest-rank percentiles over the answers completed in the "
        "measured window). *Added* is the target minus the direct path at the same answer and concurrency. *CPU* is "
        "CPU time (user + system) per answer completed in the window, in µs: *relay* for the target's process "
        "(nginx: master and workers), *upstream* for the upstream behind it (small answers and streams: nginx serving "
        "files; the agent: the fake provider). *Others* is the CPU that other programs "
        "on the machine used during the window, in cores (the benchmark's processes excluded); above a few "
        "hundredths, the cell shared its cores.\n\n"
     << "| answer | conc. | target | p50 | p99 | req/s | errors | added p50 | added p99 | CPU relay | CPU upstream | others |\n"
     << "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& a : answers)
    for (int c : levels) {
      // The baseline for the "added" columns must have the same answer and concurrency. Without it
      // the row is still printed, with n/a in those columns.
      const Cell* d = find("direct", a, c);
      for (const auto& t : targets) {
        const Cell* x = find(t, a, c);
        if (!x) continue;
        std::string addP50 = "—", addP99 = "—";
        if (t != "direct") {
          addP50 = d ? signedMs(x->p50 - d->p50) : "n/a";
          addP99 = d ? signedMs(x->p99 - d->p99) : "n/a";
        }
        std::string err = std::to_string(x->errors);
        // The breakdown is added just for a nonzero total, so a clean cell shows a plain 0 and
        // three failures of one kind show the total followed by that kind in parentheses.
        if (x->errors) err += " (" + kinds(x->errorKinds) + ")";
        md << "| " << answerName(a) << " | " << c << " | " << targetName(t) << " | " << ms(x->p50) << " | "
           << ms(x->p99) << " | " << fmt("%.0f", x->rps) << " | " << err << " | " << addP50 << " | " << addP99
           << " | " << (t == "direct" ? "—" : us(x->proxyCpuUs)) << " | " << us(x->upstreamCpuUs) << " | "
           << (x->otherCpu >= 0 && x->window > 0 ? fmt("%.2f", x->otherCpu / x->window) : "n/a") << " |\n";
      }
    }

  md << "\n#### Corvane against nginx\n\n"
     << "| answer | conc. | added p50 Corvane / nginx | ratio | added p99 Corvane / nginx | ratio | req/s Corvane / "
        "nginx | ratio | CPU µs/answer Corvane / nginx | ratio | upstream CPU µs/answer behind Corvane / nginx | ratio |\n"
     << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& a : answers)
    for (int c : levels) {
      const Cell *d = find("direct", a, c), *cv = find("corvane", a, c), *ng = find("nginx", a, c);
      // A comparison needs all three cells, since the direct one is subtracted from both sides;
      // otherwise the row is left out.
      if (!d || !cv || !ng) continue;
      // With a p50 of 1.0 ms direct, 1.3 for Corvane and 1.2 for nginx, the added times are 0.3
      // and 0.2 and the ratio is 1.50×. These differences can be ≤ 0 through noise, so they go
      // through ratio(), while the absolute figures use plainRatio().
      double c50 = cv->p50 - d->p50, n50 = ng->p50 - d->p50, c99 = cv->p99 - d->p99, n99 = ng->p99 - d->p99;
      md << "| " << answerName(a) << " | " << c << " | " << signedMs(c50) << " / " << signedMs(n50) << " | "
         << ratio(c50, n50) << " | " << signedMs(c99) << " / " << signedMs(n99) << " | " << ratio(c99, n99) << " | "
         << fmt("%.0f", cv->rps) << " / " << fmt("%.0f", ng->rps) << " | " << plainRatio(cv->rps, ng->rps) << " | "
         << us(cv->proxyCpuUs) << " / " << us(ng->proxyCpuUs) << " | " << plainRatio(cv->proxyCpuUs, ng->proxyCpuUs)
         << " | " << us(cv->upstreamCpuUs) << " / " << us(ng->upstreamCpuUs) << " | "
         << plainRatio(cv->upstreamCpuUs, ng->upstreamCpuUs) << " |\n";
    }

  // The privacy shield's cost on the relay: masking, the hint and restoration of every
  // answer, against the same gateway with the shield off, in the same run.
  std::ostringstream shieldRows;
  // Rows are collected apart from the report so that the heading and table header are written just
  // when at least one pair of cells exists.
  for (const auto& a : answers)
    for (int c : levels) {
      // The plain "corvane" target is the "off" side here. In the passive verification table
      // further down the same target is the "on" side.
      const Cell *off = find("corvane", a, c), *on = find("corvane-shield", a, c);
      if (!off || !on) continue;
      shieldRows << "| " << answerName(a) << " | " << c << " | " << fmt("%.0f", on->rps) << " / " << fmt("%.0f", off->rps)
         << " | " << plainRatio(on->rps, off->rps) << " | " << ms(on->p50) << " / " << ms(off->p50) << " | "
         << ms(on->p99) << " / " << ms(off->p99) << " | " << us(on->proxyCpuUs) << " / " << us(off->proxyCpuUs) << " |\n";
    }
  if (!shieldRows.str().empty())
    md << "\n#### Privacy shield on against off\n\n"
       << "| answer | conc. | req/s shield on / off | ratio | p50 shield on / off | p99 shield on / off | CPU µs/answer "
          "on / off |\n|---|---:|---:|---:|---:|---:|---:|\n"
       << shieldRows.str();

  // The agent request: what it is, and what the shield adds to it against the time the
  // privacy benchmark's masking speed allows for its bytes.
  const double maskMs = agentBytes > 0 && maskingBytesPerS > 0 ? agentBytes / maskingBytesPerS * 1e3 : -1;
  bool agentCells = false;
  for (const auto& x : cells) agentCells |= x.answer == "agent";
  if (agentCells) {
    md << "\n#### The agent request\n\n";
    if (!agent.empty())
      md << "One streamed chat request of " << fmt("%.0f", agentBytes) << " bytes (" << metaStr(agent, "messages")
         << " messages: a system prompt, the user's task, " << metaStr(agent, "files_read")
         << " files read through tool calls, the next instruction; " << metaStr(agent, "tools")
         << " tool definitions), answered by a stream of 200 events. The shield holds "
         << metaStr(agent, "registered_values") << " registered values, " << metaStr(agent, "registered_values_in_request")
         << " of them in the request, and every detector is on.";
    // The expected time is the request's bytes divided by this speed: 600,000 bytes at 200 MB/s
    // take 3 ms. maskMs is -1 when either number is unknown, which later turns the shield's
    // targets into "not measured".
    if (maskingBytesPerS > 0)
      md << " Masking speed of the privacy benchmark (1 MB mixed body, 50 values, every detector; median of 3): "
         << fmt("%.0f", maskingBytesPerS / 1e6) << " MB/s, so masking this request should take " << fmt("%.2f", maskMs)
         << " ms of CPU.";
    md << "\n\n| conc. | shield's extra p50 | extra CPU µs/answer | masking time at that speed |\n|---:|---:|---:|---:|\n";
    for (int c : levels) {
      const Cell *off = find("corvane", "agent", c), *on = find("corvane-shield", "agent", c);
      if (!off || !on) continue;
      // Both CPU figures must be measured before they are subtracted; a -1 on one side would
      // otherwise pass for a real difference.
      md << "| " << c << " | " << signedMs(on->p50 - off->p50) << " ms | "
         << (on->proxyCpuUs >= 0 && off->proxyCpuUs >= 0 ? fmt("%+.0f", on->proxyCpuUs - off->proxyCpuUs) : "n/a")
         << " | " << (maskMs >= 0 ? fmt("%.2f", maskMs) + " ms" : "n/a") << " |\n";
    }
  }

  // Passive verification on (the default) against off, when the run had both.
  bool passiveCells = false;
  for (const auto& x : cells) passiveCells |= x.target == "corvane-passive-off";
  if (passiveCells) {
    md << "\n#### Passive verification on and off\n\n"
       << "| answer | conc. | req/s on / off | ratio | p50 on / off | p99 on / off | CPU µs/answer on / off |\n"
       << "|---|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& a : answers)
      for (int c : levels) {
        // Plain "corvane" runs with passive verification on, so the variant target supplies the
        // "off" column, and a ratio below 1 means that verification costs throughput.
        const Cell *on = find("corvane", a, c), *off = find("corvane-passive-off", a, c);
        if (!on || !off) continue;
        md << "| " << answerName(a) << " | " << c << " | " << fmt("%.0f", on->rps) << " / " << fmt("%.0f", off->rps)
           << " | " << plainRatio(on->rps, off->rps) << " | " << ms(on->p50) << " / " << ms(off->p50) << " | "
           << ms(on->p99) << " / " << ms(off->p99) << " | " << us(on->proxyCpuUs) << " / " << us(off->proxyCpuUs)
           << " |\n";
      }
  }

  // A hung first channel (first_byte_sec 1) against the same gateway without it.
  bool hungCells = false;
  for (const auto& x : cells) hungCells |= x.target == "corvane-hung-first";
  if (hungCells) {
    md << "\n#### A hung first channel\n\n"
       << "Two channels, the first accepting connections and never answering (`first_byte_sec` 1), against one "
          "healthy channel alone. Target: at least 0.9× its requests per second.\n\n"
       << "| answer | conc. | req/s hung first / alone | ratio | p50 hung first / alone | p99 hung first / alone |\n"
       << "|---|---:|---:|---:|---:|---:|\n";
    for (const auto& a : answers)
      for (int c : levels) {
        // The baseline is the plain "corvane" cell at the same answer and concurrency; a ratio of
        // 0.90 or more in this table reaches the stated target.
        const Cell *hung = find("corvane-hung-first", a, c), *alone = find("corvane", a, c);
        if (!hung || !alone) continue;
        md << "| " << answerName(a) << " | " << c << " | " << fmt("%.0f", hung->rps) << " / " << fmt("%.0f", alone->rps)
           << " | " << plainRatio(hung->rps, alone->rps) << " | " << ms(hung->p50) << " / " << ms(alone->p50) << " | "
           << ms(hung->p99) << " / " << ms(alone->p99) << " |\n";
      }
  }

  md << "\n#### Gateway memory\n\n"
     << "A fresh gateway process serves each Corvane cell, so its final VmHWM is the peak of that cell alone "
        "(VmRSS sampled every 100 ms as well).\n\n"
     << "| answer | conc. | VmHWM MiB | highest VmRSS sampled MiB | peak threads |\n|---|---:|---:|---:|---:|\n";
  for (const auto& a : answers)
    for (int c : levels)
      if (const Cell* x = find("corvane", a, c); x && x->hasProxy)
        md << "| " << answerName(a) << " | " << c << " | " << mib(x->finalHwmKb) << " | " << mib(x->peakRssKb) << " | "
           << x->peakThreads << " |\n";

  // Read outside the block below because the start-up targets at the end use the same two values.
  const double startMs = num(startup, "median_ms"), idleMiB = num(startup, "median_idle_rss_mib");
  if (!startup.empty()) {
    md << "\n#### Start-up and idle memory\n\n"
       << "`bench/startup.sh` on the same binary: " << metaStr(startup, "runs")
       << " starts of the headless gateway, each timed from the fork to the first answer 200 to `GET /api/status`; "
          "resident memory and threads after "
       << metaStr(startup, "idle_s") << " s of idling.\n\n"
       << "| figure | median | every run |\n|---|---:|---|\n"
       << "| start-up to a served `/api/status` | " << fmt("%.1f", startMs) << " ms | " << joined(startup, "ms", "%.1f")
       << " |\n"
       << "| idle resident memory (VmRSS) | " << fmt("%.1f", idleMiB) << " MiB | "
       << joined(startup, "idle_rss_mib", "%.1f") << " |\n"
       << "| idle threads | | " << joined(startup, "idle_threads", "%.0f") << " |\n";
  }

  // ---- the targets of the relay core, each against this run's figures ----
  std::vector<Target> out;
  // Adds a row without a verdict, so a partial run still lists the target. It returns void, which
  // lets the lambdas below leave with `return notMeasured(...)`.
  auto notMeasured = [&](std::string what) { out.push_back({std::move(what), "not in this run", std::nullopt}); };
  // Corvane's added p50 at most `factor` times nginx's; when nginx adds nothing measurable
  // (≤ 0) there is no ratio, and Corvane must then not add more than nginx.
  auto addedP50 = [&](const std::string& a, int c, double factor) {
    std::string what = "Added p50 ≤ " + fmt("%g", factor) + "× nginx's: " + answerName(a) + ", concurrency " +
                       std::to_string(c) + (a == "agent" ? ", shield off" : "");
    const Cell *d = find("direct", a, c), *cv = find("corvane", a, c), *ng = find("nginx", a, c);
    if (!d || !cv || !ng) return notMeasured(what);
    // With a factor of 2, an nginx that adds 0.20 ms allows Corvane up to 0.40, so an added 0.35
    // meets the target. If nginx adds -0.05, multiplying would make the limit stricter as the
    // factor grows, so Corvane is compared with -0.05 itself.
    double cor = cv->p50 - d->p50, ngx = ng->p50 - d->p50;
    out.push_back({what,
                   signedMs(cor) + " vs " + signedMs(ngx) + " ms: " + (ngx > 0 ? ratio(cor, ngx) : "nginx adds ≤ 0"),
                   ngx > 0 ? cor <= factor * ngx : cor <= ngx});
  };
  // `figure` selects requests per second ("rps"), the upstream's CPU ("upstream") or, for other
  // text, the relay's CPU. `atLeast` sets the direction: true for figures where more is better,
  // false for costs.
  auto versusNginx = [&](const std::string& a, int c, const char* figure, double factor, bool atLeast) {
    std::string f = figure;
    std::string what = (f == "rps" ? "Throughput " : f == "upstream" ? "Upstream CPU per answer " : "CPU per answer ") + std::string(atLeast ? "≥ " : "≤ ") +
                       (factor == 1 ? std::string("nginx's") : fmt("%g", factor) + "× nginx's") + ": " + answerName(a) +
                       ", concurrency " + std::to_string(c);
    const Cell *cv = find("corvane", a, c), *ng = find("nginx", a, c);
    if (!cv || !ng) return notMeasured(what);
    auto figureOf = [&](const Cell* x) { return f == "rps" ? x->rps : f == "upstream" ? x->upstreamCpuUs : x->proxyCpuUs; };
    double x = figureOf(cv), y = figureOf(ng);
    // A negative x is an unmeasured figure, and a y of 0 cannot be divided by. The row is kept
    // without a verdict and so counts as not measured, not as missed.
    if (x < 0 || y <= 0) return out.push_back({what, "n/a", std::nullopt});
    std::string unit = f == "rps" ? " req/s" : " µs";
    out.push_back({what, fmt("%.0f", x) + " vs " + fmt("%.0f", y) + unit + ": " + fmt("%.2f×", x / y),
                   atLeast ? x >= factor * y : x <= factor * y});
  };

  // The order of these calls is the order of the rows in the targets table. This one allows three
  // times nginx's CPU per answer: 60 µs against nginx's 20 still meets it.
  versusNginx("json", 64, "cpu", 3, false);
  versusNginx("json", 64, "rps", 0.5, true);
  addedP50("json", 1, 2);
  versusNginx("stream", 64, "rps", 1, true);
  {
    // Just the p99 target needs the nginx cell; the failure and memory targets are absolute and
    // are judged from Corvane's cell alone.
    const Cell *cv = find("corvane", "stream", 1000), *ng = find("nginx", "stream", 1000);
    if (!cv) {
      notMeasured("No failed request: 1,000 concurrent streams");
      notMeasured("p99 ≤ 1.5× nginx's: 1,000 concurrent streams");
      notMeasured("Peak resident memory ≤ 100 MiB: 1,000 concurrent streams");
    } else {
      std::string err = std::to_string(cv->errors) + " failed, " + std::to_string(cv->ok) + " good in the window";
      if (cv->errors) err += " (" + kinds(cv->errorKinds) + ")";
      // The errors are a sum over the rounds, so a single failure in one round misses the target
      // even when the other rounds had none.
      out.push_back({"No failed request: 1,000 concurrent streams", err, cv->errors == 0});
      if (ng)
        out.push_back({"p99 ≤ 1.5× nginx's: 1,000 concurrent streams",
                       ms(cv->p99) + " vs " + ms(ng->p99) + " ms: " + plainRatio(cv->p99, ng->p99) + "×",
                       cv->p99 >= 0 && ng->p99 > 0 && cv->p99 <= 1.5 * ng->p99});
      else
        notMeasured("p99 ≤ 1.5× nginx's: 1,000 concurrent streams");
      // The verdict takes the larger of the kernel's high-water mark and the highest sample,
      // although the text quotes the former. The limit of 100 MiB is 102,400 in the KiB stored
      // here.
      long peakKb = std::max(cv->finalHwmKb, cv->peakRssKb);
      out.push_back({"Peak resident memory ≤ 100 MiB: 1,000 concurrent streams",
                     "VmHWM " + mib(cv->finalHwmKb) + " MiB, " + std::to_string(cv->peakThreads) + " threads at most",
                     double(peakKb) <= 100 * 1024.0});
    }
  }
  for (int c : {1, 64}) versusNginx("json", c, "upstream", 1.5, false);
  versusNginx("stream", 64, "upstream", 1.5, false);
  for (int c : {1, 8}) addedP50("agent", c, 2);
  {
    // At concurrency 1 the extra time is the shield's own; with 8 calls on 2 cores it is
    // mostly queueing behind other calls' work, so there the extra CPU per answer counts.
    const Cell *off = find("corvane", "agent", 1), *on = find("corvane-shield", "agent", 1);
    std::string what = "Shield's extra p50 ≤ masking time of the request: " + answerName("agent") + ", concurrency 1";
    if (!off || !on || maskMs < 0) notMeasured(what);
    else
      out.push_back({what, signedMs(on->p50 - off->p50) + " vs " + fmt("%.2f", maskMs) + " ms", on->p50 - off->p50 <= maskMs});
    // The two pointers are reused for concurrency 8, so the concurrency 1 row has to be finished
    // before this line.
    off = find("corvane", "agent", 8), on = find("corvane-shield", "agent", 8);
    what = "Shield's extra CPU per answer ≤ masking time of the request: " + answerName("agent") + ", concurrency 8";
    if (!off || !on || maskMs < 0 || on->proxyCpuUs < 0 || off->proxyCpuUs < 0) notMeasured(what);
    else {
      // CPU per answer is in µs and the masking time in ms: 2,500 µs extra becomes 2.50 ms before
      // the two are compared.
      double extraMs = (on->proxyCpuUs - off->proxyCpuUs) / 1e3;
      out.push_back({what, fmt("%+.2f", extraMs) + " vs " + fmt("%.2f", maskMs) + " ms", extraMs <= maskMs});
    }
  }
  if (startup.empty()) {
    notMeasured("Start-up to a served /api/status ≤ 100 ms");
    notMeasured("Idle resident memory ≤ 15 MiB");
  } else {
    out.push_back({"Start-up to a served /api/status ≤ 100 ms", fmt("%.1f", startMs) + " ms (median)", startMs <= 100});
    out.push_back({"Idle resident memory ≤ 15 MiB", fmt("%.1f", idleMiB) + " MiB (median)", idleMiB <= 15});
  }

  // Only rows with a verdict enter `judged`, and an absent verdict adds nothing to `met`. Of 17
  // rows with 3 unmeasured and 12 met, the summary reads "12 of 14 met, 3 not measured".
  size_t met = 0, judged = 0;
  for (const auto& t : out) {
    judged += t.met.has_value();
    met += t.met.value_or(false);
  }
  md << "\n#### Targets\n\n"
     << met << " of " << judged << " met" << (judged < out.size() ? ", " + std::to_string(out.size() - judged) + " not measured" : "")
     << ".\n\n| target | measured | result |\n|---|---|---|\n";
  for (const auto& t : out)
    md << "| " << t.what << " | " << t.measured << " | "
       << (!t.met ? "not measured" : *t.met ? "met" : "**missed**") << " |\n";

  std::string block = md.str();
  // Printed before the document is touched, so the report is still on stdout when the file cannot
  // be written.
  std::cout << block;

  if (argc == 3) {
    std::string path = argv[2], doc;
    {
      // A file that cannot be opened leaves `doc` empty, which leads to the branch that starts a
      // new document. The enclosing scope closes this stream before the same path is opened for
      // writing.
      std::ifstream in(path);
      if (in) doc.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string fenced = std::string(kBegin) + "\n" + block + kEnd;
    auto b = doc.find(kBegin);
    auto e = doc.find(kEnd);
    // Both markers must be present and in order; with the end before the beginning, the unsigned
    // length below would wrap around.
    if (b != std::string::npos && e != std::string::npos && e > b) {
      // The replaced range includes both markers, since `fenced` brings its own. With the markers
      // at 100 and 900 and an end marker of 28 bytes, 828 bytes are replaced, and the text on
      // either side is kept.
      doc.replace(b, e + std::string(kEnd).size() - b, fenced);
    } else if (auto h = doc.find(kHeading); h != std::string::npos) {
      // The section exists without markers: the block goes at its end.
      auto next = doc.find("\n## ", h + 1);
      std::string insert = "\n" + fenced + "\n";
      // No later "## " heading means that the section runs to the end of the file, so the block is
      // appended, after a newline if the last line lacks one.
      if (next == std::string::npos) {
        if (!doc.empty() && doc.back() != '\n') doc += "\n";
        doc += insert;
      } else {
        // `next` is the newline before the following heading, so next + 1 is the start of that
        // heading's line. The extra newline leaves a blank line between the block and the heading.
        doc.insert(next + 1, insert + "\n");
      }
    } else {
      // A new or empty document gets a title first, which also guarantees that back() on the next
      // line has a character to read.
      if (doc.empty()) doc = "# Performance\n";
      if (doc.back() != '\n') doc += "\n";
      doc += "\n" + std::string(kHeading) + "\n\n" + fenced + "\n";
    }
    // Opening with trunc discards the old content, so the whole file is written again from `doc`,
    // including the parts outside the markers.
    std::ofstream outFile(path, std::ios::trunc);
    outFile << doc;
    // A failed open puts the stream in a failed state and the insertion then does nothing, so this
    // one test covers the open as well.
    if (!outFile) {
      std::fprintf(stderr, "bench_report: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
