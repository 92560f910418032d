// Privacy endpoints: the privacy settings, a preview of the masking of a text, and the
// intercept log.
#include "admin/edit.h"
#include "admin/handlers.h"
#include "admin/input.h"
#include "common/log.h"
#include "privacy/shield.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

struct previewInput {
  std::string Text;
};

void describeFields(config::FieldSet& f, previewInput& p) { f.add("text", p.Text); }

}  // namespace

void handleGetPrivacy(App& app, Request&, ResponseWriter& w) {
  json::object out = config::encode(app.Config()->Privacy);
  // How the shield stands with these settings: registered values whose replacement is
  // shared or unusable (masked all the same), and why the rules cannot be built (then
  // every request is refused while privacy is on).
  json::array collisions;
  std::string rulesError;
  auto rules = app.privacyRules();
  if (rules) {
    for (const auto& c : rules.value()->collisions()) {
      json::array values;
      for (const auto& v : c.values) values.emplace_back(v);
      collisions.emplace_back(
          json::object{{"message", c.message}, {"replacement", c.replacement}, {"values", std::move(values)}});
    }
  } else {
    rulesError = rules.error().message;
  }
  out["collisions"] = std::move(collisions);
  out["rules_error"] = rulesError;
  gateway::writeJSON(w, 200, out);
}

void handlePutPrivacy(App& app, Request& req, ResponseWriter& w) {
  config::Privacy in;
  if (!readInput(req, w, in)) return;
  if (in.Enabled) {
    if (auto err = config::ValidatePrivacy(in)) {
      writeInvalid(w, 400, err->message);
      return;
    }
  }
  bool saved = commit(app, w, [&](config::Config& cfg) -> std::optional<refusal> {
    config::Config before = cfg;
    // Saving an empty list never loses stored items: they become resources first.
    if (in.Items.empty() && !cfg.Privacy.Items.empty()) {
      config::Config migrated = cfg;
      if (int n = config::MigrateLegacyItems(&migrated); n > 0) {
        cfg.Resources = std::move(migrated.Resources);
        common::logf("[privacy] 收到空清单,已保护性迁移 %d 条旧清单条目为隐私资产", n);
      }
    }
    cfg.Privacy = in;
    // Submitted items become resources; the save expands them into derived items again.
    config::MigrateLegacyItems(&cfg);
    return refuseNewCollision(before, cfg);
  });
  if (!saved) return;
  json::array resources;
  for (const auto& r : app.Config()->Resources) resources.emplace_back(config::encode(r));
  gateway::writeJSON(w, 200, json::object{{"ok", true}, {"resources", std::move(resources)}});
}

void handlePrivacyPreview(App& app, Request& req, ResponseWriter& w) {
  previewInput in;
  if (!readInput(req, w, in)) return;
  auto cfg = app.Config();
  auto red = privacy::Redactor::New(privacy::privacyOptions(cfg->Privacy));
  if (!red) {
    writeInvalid(w, 400, "规则编译失败: " + red.error().message);
    return;
  }
  if (!cfg->Privacy.Enabled || !red.value()->Enabled()) {
    gateway::writeJSON(w, 200, json::object{{"count", 0}, {"enabled", false}, {"masked", in.Text}});
    return;
  }
  auto res = red.value()->Redact(in.Text);
  gateway::writeJSON(w, 200,
                     json::object{{"auto_count", res.newAuto},
                                  {"count", res.count},
                                  {"enabled", true},
                                  {"masked", std::move(res.body)}});
}

void handleGetIntercepts(App& app, Request&, ResponseWriter& w) {
  auto items = app.intercepts().view();
  int64_t total = 0;
  json::array out;
  for (const auto& s : items) {
    total += s.Count;
    out.emplace_back(privacy::encode(s));
  }
  gateway::writeJSON(w, 200,
                     json::object{{"count", int64_t(items.size())}, {"items", std::move(out)}, {"total", total}});
}

void handleClearIntercepts(App& app, Request&, ResponseWriter& w) {
  app.intercepts().clear();
  gateway::writeJSON(w, 200, json::object{{"ok", true}});
}

}  // namespace corvane::admin
