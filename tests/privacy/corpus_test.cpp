// The detection corpus (tests/privacy/corpus): labelled realistic texts sent through the
// gateway with every detector on and the registered values as an asset. Secrets of a
// detectable form and registered values must not reach the upstream; look-alikes that the
// rules exempt must arrive unchanged. The figures per kind are printed for docs/PRIVACY.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/fileio.h"
#include "config/config.h"
#include "fakes/fake_upstream.h"
#include "support/http_client.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct Label {
  char type;  // R, S, U, L or F (see corpus/README.md)
  std::string kind, text, file;
};

struct Sample {
  std::string file, text;
  std::vector<Label> labels;
};

// Strips the {{T kind|text}} labels.
Sample parseSample(const std::string& file, const std::string& raw) {
  Sample s;
  s.file = file;
  size_t at = 0;
  while (true) {
    size_t open = raw.find("{{", at);
    if (open == std::string::npos) break;
    size_t close = raw.find("}}", open);
    size_t bar = raw.find('|', open);
    if (close == std::string::npos || bar == std::string::npos || bar > close) break;
    s.text += raw.substr(at, open - at);
    Label l;
    l.type = raw[open + 2];
    l.kind = raw.substr(open + 4, bar - open - 4);
    l.text = raw.substr(bar + 1, close - bar - 1);
    l.file = file;
    s.text += l.text;
    s.labels.push_back(std::move(l));
    at = close + 2;
  }
  s.text += raw.substr(at);
  return s;
}

std::vector<Sample> loadCorpus() {
  std::vector<Sample> out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(CORVANE_TEST_DIR) / "privacy" / "corpus"))
    if (e.path().extension() == ".txt") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto raw = common::readFile(f.string());
    if (raw) out.push_back(parseSample(f.filename().string(), raw.value()));
  }
  return out;
}

size_t occurrences(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(DetectionCorpus, SecretsStayHomeAndLookAlikesPass) {
  auto corpus = loadCorpus();
  ASSERT_GE(corpus.size(), 5u);

  fakes::FakeUpstream up;
  config::Config cfg;
  config::Channel ch;
  ch.Name = "up";
  ch.BaseURL = up.baseURL();
  ch.APIKey = "k";
  ch.Models = {"m"};
  ch.Enabled = true;
  cfg.Channels = {ch.Normalize()};
  // Every registered value of the corpus becomes one custom asset.
  std::set<std::string> registered;
  for (const auto& s : corpus)
    for (const auto& l : s.labels)
      if (l.type == 'R' && registered.insert(l.text).second) {
        config::Resource r;
        r.Kind = "custom";
        r.Name = "asset " + std::to_string(registered.size());
        r.Fields = {{"value", l.text}};
        r.Enabled = true;
        cfg.Resources.push_back(r);
      }
  cfg.Privacy.Enabled = true;
  cfg.Privacy.Auto = config::PrivacyAuto{true, true, true, true, true, true, true, true};
  config::normalize(cfg);
  testing::TempDir dir;
  testing::RunningGateway gw(cfg, dir.file("config.json"));

  // Per kind: labelled count and how many reached the upstream unchanged, per label type.
  std::map<std::string, std::map<char, std::pair<int, int>>> figures;
  for (const auto& s : corpus) {
    SCOPED_TRACE(s.file);
    json::object body{{"model", "m"}, {"messages", json::array{json::object{{"role", "user"}, {"content", s.text}}}}};
    up.clearReceived();
    auto r = testing::httpRequest("POST", gw.url("/v1/chat/completions"), json::serialize(body),
                                  {"Content-Type: application/json"});
    ASSERT_EQ(r.status, 200) << r.body;
    auto got = up.lastRequest();
    ASSERT_TRUE(got);
    auto sent = got->bodyJSON();
    ASSERT_TRUE(sent.is_object());
    // The user's message: the hint's system message goes in front of it.
    std::string content(sent.at("messages").as_array().back().at("content").as_string());

    for (const auto& l : s.labels) {
      size_t before = occurrences(s.text, l.text), after = occurrences(content, l.text);
      bool intact = after == before;
      auto& cell = figures[l.kind][l.type];
      ++cell.first;
      if (after > 0) ++cell.second;
      switch (l.type) {
        case 'R':
        case 'S':
          EXPECT_EQ(after, 0u) << l.kind << " secret reached the upstream: " << l.text;
          break;
        case 'L':
          EXPECT_TRUE(intact) << l.kind << " look-alike was altered: " << l.text;
          break;
        default:
          break;
      }
    }
  }

  std::printf("kind       | secrets (masked/labelled) | left unmasked on purpose (passed/labelled) | "
              "exempt look-alikes (unchanged/labelled) | masked look-alikes (masked/labelled)\n");
  for (const auto& [kind, cells] : figures) {
    auto cell = [&](char t) {
      auto it = cells.find(t);
      return it == cells.end() ? std::pair<int, int>{0, 0} : it->second;
    };
    auto r = cell('R'), s = cell('S'), u = cell('U'), l = cell('L'), f = cell('F');
    std::printf("%-10s | %d/%d | %d/%d | %d/%d | %d/%d\n", kind.c_str(), (r.first - r.second) + (s.first - s.second),
                r.first + s.first, u.second, u.first, l.second, l.first, f.first - f.second, f.first);
  }
}

}  // namespace
}  // namespace corvane
