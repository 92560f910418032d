// bench_report RAW.jsonl [DOC.md]
//
// Turns the raw results of bench/run.sh (a "meta" line, then one loadgen line per cell
// with "target" and "answer" added) into Markdown: the table of every cell, the added
// latency of each proxy over the direct path, Corvane against nginx, the gateway's memory
// in the 1,000-stream cell and the goals. Prints it; with DOC.md, also puts it between the
// relay benchmark's markers in that file (adding the section when it is missing) and
// leaves the rest of the file as it was. Exits 0 whether or not the goals are met.
#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace json = boost::json;

namespace {

const char* kBegin = "<!-- relay-benchmark:begin (written by bench/run.sh) -->";
const char* kEnd = "<!-- relay-benchmark:end -->";
const char* kHeading = "## Relay benchmark";

struct Cell {
  std::string target, answer;
  int conns = 0;
  double p50 = -1, p99 = -1, rps = 0, proxyCpu = -1, fakeCpu = -1, window = 0, otherCpu = -1;
  uint64_t ok = 0, errors = 0, reconnects = 0;
  json::object errorKinds;
  long peakRssKb = 0, finalHwmKb = 0, peakThreads = 0;
  bool hasProxy = false;
};

double num(const json::value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_int64()) return double(v.as_int64());
  if (v.is_uint64()) return double(v.as_uint64());
  return 0;
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

std::string ms(double v) { return v < 0 ? "n/a" : fmt("%.3f", v); }
std::string signedMs(double v) { return fmt("%+.3f", v); }
std::string mib(long kb) { return fmt("%.1f", double(kb) / 1024.0); }

std::string answerName(const std::string& a) {
  return a == "stream" ? "stream, 200 events" : "small JSON";
}

std::string targetName(const std::string& t) {
  if (t == "direct") return "direct";
  if (t == "corvane") return "Corvane";
  if (t == "corvane-passive-off") return "Corvane, passive off";
  if (t == "corvane-shield") return "Corvane, shield on";
  if (t == "nginx") return "nginx";
  return t;
}

std::string kinds(const json::object& o) {
  std::string out;
  for (const auto& [k, v] : o) {
    if (num(v) == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(k) + " " + fmt("%.0f", num(v));
  }
  return out;
}

// Ratio of two added latencies, as text; meaningless unless nginx adds something.
std::string ratio(double a, double b) {
  if (b <= 0) return "n/a (nginx ≤ 0)";
  if (a <= 0) return "≤ 0";
  return fmt("%.2f×", a / b);
}

}  // namespace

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
  json::object meta;
  std::vector<Cell> cells;
  std::string line;
  while (std::getline(raw, line)) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) {
      std::fprintf(stderr, "bench_report: skipping a line that is not a JSON object\n");
      continue;
    }
    auto& o = v.as_object();
    if (o.contains("meta")) {
      meta = o["meta"].as_object();
      continue;
    }
    Cell c;
    c.target = std::string(o["target"].as_string());
    c.answer = std::string(o["answer"].as_string());
    c.conns = int(num(o["conns"]));
    c.p50 = num(o["lat_ms"].as_object()["p50"]);
    c.p99 = num(o["lat_ms"].as_object()["p99"]);
    c.rps = num(o["rps"]);
    c.ok = uint64_t(num(o["ok_window"]));
    c.errors = uint64_t(num(o["errors"]));
    c.reconnects = uint64_t(num(o["reconnects"]));
    c.errorKinds = o["error_kinds"].as_object();
    if (auto* p = o.if_contains("proxy")) {
      auto& po = p->as_object();
      c.hasProxy = true;
      c.peakRssKb = long(num(po["peak_rss_kb"]));
      c.finalHwmKb = long(num(po["final_hwm_kb"]));
      c.peakThreads = long(num(po["peak_threads"]));
      c.proxyCpu = num(po["cpu_s_window"]);
    }
    if (auto* f = o.if_contains("fake_cpu_s_window")) c.fakeCpu = num(*f);
    if (auto* f = o.if_contains("other_cpu_s_window")) c.otherCpu = num(*f);
    c.window = num(o["window_s"]);
    cells.push_back(std::move(c));
  }
  auto find = [&](const std::string& t, const std::string& a, int c) -> const Cell* {
    for (const auto& x : cells)
      if (x.target == t && x.answer == a && x.conns == c) return &x;
    return nullptr;
  };
  auto metaStr = [&](const char* k) -> std::string {
    if (auto* v = meta.if_contains(k)) {
      if (v->is_string()) return std::string(v->as_string());
      return json::serialize(*v);
    }
    return "?";
  };

  const std::vector<std::string> answers = {"json", "stream"};
  const std::vector<int> levels = {1, 64, 1000};
  const std::vector<std::string> targets = {"direct", "corvane", "corvane-passive-off", "corvane-shield", "nginx"};

  std::ostringstream md;
  md << "Command: `" << metaStr("command") << "`. Run of " << metaStr("date") << " at commit `" << metaStr("commit") << "`, " << metaStr("warmup_s")
     << " s warm-up then " << metaStr("duration_s") << " s measured per cell; raw numbers: `" << metaStr("raw_file")
     << "`.\n\n";

  md << "#### Every cell\n\n"
     << "Latency is the time to the complete answer (ms, nearest-rank percentiles over the answers completed in the "
        "measured window). *Added* is the target minus the direct path at the same answer and concurrency. CPU is "
        "the proxy's own CPU time per answer in the window (µs; for the direct path, the fake's). *Others* is the CPU that other programs on the machine used during the window, in cores (the "
        "benchmark's processes excluded); above a few hundredths, the cell shared its cores.\n\n"
     << "| answer | conc. | target | p50 | p99 | req/s | errors | added p50 | added p99 | CPU µs/req | others |\n"
     << "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const auto& a : answers)
    for (int c : levels) {
      const Cell* d = find("direct", a, c);
      for (const auto& t : targets) {
        const Cell* x = find(t, a, c);
        if (!x) continue;
        std::string addP50 = "", addP99 = "";
        if (t != "direct" && d) {
          addP50 = signedMs(x->p50 - d->p50);
          addP99 = signedMs(x->p99 - d->p99);
        } else if (t == "direct") {
          addP50 = addP99 = "—";
        }
        double cpu = t == "direct" ? x->fakeCpu : x->proxyCpu;
        std::string cpuText = cpu >= 0 && x->ok > 0 ? fmt("%.0f", cpu / double(x->ok) * 1e6) : "n/a";
        std::string err = std::to_string(x->errors);
        if (x->errors) err += " (" + kinds(x->errorKinds) + ")";
        md << "| " << answerName(a) << " | " << c << " | " << targetName(t) << " | " << ms(x->p50) << " | "
           << ms(x->p99) << " | " << fmt("%.0f", x->rps) << " | " << err << " | " << addP50 << " | " << addP99
           << " | " << cpuText << " | "
           << (x->otherCpu >= 0 && x->window > 0 ? fmt("%.2f", x->otherCpu / x->window) : "n/a") << " |\n";
      }
    }

  md << "\n#### Corvane against nginx\n\n"
     << "| answer | conc. | added p50 Corvane / nginx | ratio | added p99 Corvane / nginx | ratio | req/s Corvane / "
        "nginx | ratio |\n"
     << "|---|---:|---:|---:|---:|---:|---:|---:|\n";
  struct GoalRow {
    std::string what, measured;
    bool pass;
  };
  std::vector<GoalRow> goals;
  for (const auto& a : answers)
    for (int c : levels) {
      const Cell *d = find("direct", a, c), *cv = find("corvane", a, c), *ng = find("nginx", a, c);
      if (!d || !cv || !ng) continue;
      double c50 = cv->p50 - d->p50, n50 = ng->p50 - d->p50, c99 = cv->p99 - d->p99, n99 = ng->p99 - d->p99;
      md << "| " << answerName(a) << " | " << c << " | " << signedMs(c50) << " / " << signedMs(n50) << " | "
         << ratio(c50, n50) << " | " << signedMs(c99) << " / " << signedMs(n99) << " | " << ratio(c99, n99)
         << " | " << fmt("%.0f", cv->rps) << " / "
         << fmt("%.0f", ng->rps) << " | " << (ng->rps > 0 ? fmt("%.2f", cv->rps / ng->rps) : "n/a") << " |\n";
      if (c != 1 && c != 64) continue;
      // At most 1.5 times what nginx adds. When nginx adds nothing measurable (≤ 0, its
      // answers as fast as the direct ones or faster) there is no ratio: Corvane then must
      // not be slower than nginx.
      for (auto [name, cor, ngx] : {std::tuple{"p50", c50, n50}, std::tuple{"p99", c99, n99}}) {
        bool pass = ngx > 0 ? cor <= 1.5 * ngx : cor <= ngx;
        std::string measured = signedMs(cor) + " vs nginx " + signedMs(ngx) + " ms: " +
                               (ngx > 0 ? ratio(cor, ngx) : "no ratio, nginx adds ≤ 0");
        goals.push_back({"Added latency ≤ 1.5× nginx's: " + answerName(a) + ", concurrency " + std::to_string(c) +
                             ", " + name,
                         measured, pass});
      }
    }

  // The privacy shield's cost on the relay: masking, the hint and restoration of every
  // answer, against the same gateway with the shield off, in the same run.
  md << "\n#### Privacy shield on against off\n\n"
     << "| answer | conc. | req/s shield on / off | ratio | p99 shield on / off |\n|---|---:|---:|---:|---:|\n";
  for (const auto& a : answers)
    for (int c : levels) {
      const Cell *off = find("corvane", a, c), *on = find("corvane-shield", a, c);
      if (!off || !on) continue;
      double r = off->rps > 0 ? on->rps / off->rps : 0;
      md << "| " << answerName(a) << " | " << c << " | " << fmt("%.0f", on->rps) << " / " << fmt("%.0f", off->rps)
         << " | " << fmt("%.2f", r) << " | " << ms(on->p99) << " / " << ms(off->p99) << " |\n";
      if (a == "stream")
        goals.push_back({"Streamed throughput with the shield on ≥ 80 % of off: concurrency " + std::to_string(c),
                         fmt("%.0f", r * 100) + " %", r >= 0.8});
    }

  const Cell* big = find("corvane", "stream", 1000);
  if (big) {
    std::string err = std::to_string(big->errors) + " failed of " + std::to_string(big->ok) + " good in the window";
    if (big->errors) err += " (" + kinds(big->errorKinds) + ")";
    goals.push_back({"No failed request at 1,000 concurrent streams through Corvane", err, big->errors == 0});
    long peakKb = std::max(big->peakRssKb, big->finalHwmKb);
    bool memOk = double(peakKb) * 1024.0 < 300e6;
    goals.push_back({"Gateway peak memory < 300 MB at 1,000 concurrent streams",
                     "VmHWM " + mib(big->finalHwmKb) + " MiB (" + fmt("%.0f", double(big->finalHwmKb) * 1024 / 1e6) +
                         " MB), highest sampled VmRSS " + mib(big->peakRssKb) + " MiB, up to " +
                         std::to_string(big->peakThreads) + " threads",
                     memOk});
  }

  // Passive verification on (the default) against off, when the run had both.
  bool passiveCells = false;
  for (const auto& x : cells) passiveCells |= x.target == "corvane-passive-off";
  if (passiveCells) {
    md << "\n#### Passive verification on and off\n\n"
       << "| answer | conc. | req/s on / off | ratio | p50 on / off | p99 on / off | CPU µs/req on / off |\n"
       << "|---|---:|---:|---:|---:|---:|---:|\n";
    auto cpu = [](const Cell* x) {
      return x->proxyCpu >= 0 && x->ok > 0 ? fmt("%.0f", x->proxyCpu / double(x->ok) * 1e6) : std::string("n/a");
    };
    for (const auto& a : answers)
      for (int c : levels) {
        const Cell *on = find("corvane", a, c), *off = find("corvane-passive-off", a, c);
        if (!on || !off) continue;
        md << "| " << answerName(a) << " | " << c << " | " << fmt("%.0f", on->rps) << " / " << fmt("%.0f", off->rps)
           << " | " << (off->rps > 0 ? fmt("%.3f", on->rps / off->rps) : "n/a") << " | " << ms(on->p50) << " / "
           << ms(off->p50) << " | " << ms(on->p99) << " / " << ms(off->p99) << " | " << cpu(on) << " / " << cpu(off)
           << " |\n";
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

  size_t met = 0;
  for (const auto& g : goals) met += g.pass;
  md << "\n#### Goals\n\n" << met << " of " << goals.size() << " met.\n\n| goal | measured | result |\n|---|---|---|\n";
  for (const auto& g : goals) md << "| " << g.what << " | " << g.measured << " | " << (g.pass ? "pass" : "**FAIL**") << " |\n";

  std::string block = md.str();
  std::cout << block;

  if (argc == 3) {
    std::string path = argv[2], doc;
    {
      std::ifstream in(path);
      if (in) doc.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string fenced = std::string(kBegin) + "\n" + block + kEnd;
    auto b = doc.find(kBegin);
    auto e = doc.find(kEnd);
    if (b != std::string::npos && e != std::string::npos && e > b) {
      doc.replace(b, e + std::string(kEnd).size() - b, fenced);
    } else if (auto h = doc.find(kHeading); h != std::string::npos) {
      // The section exists without markers: the block goes at its end.
      auto next = doc.find("\n## ", h + 1);
      std::string insert = "\n" + fenced + "\n";
      if (next == std::string::npos) {
        if (!doc.empty() && doc.back() != '\n') doc += "\n";
        doc += insert;
      } else {
        doc.insert(next + 1, insert + "\n");
      }
    } else {
      if (doc.empty()) doc = "# Performance\n";
      if (doc.back() != '\n') doc += "\n";
      doc += "\n" + std::string(kHeading) + "\n\n" + fenced + "\n";
    }
    std::ofstream out(path, std::ios::trunc);
    out << doc;
    if (!out) {
      std::fprintf(stderr, "bench_report: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
