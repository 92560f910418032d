/*
 * Loads, normalises and saves the configuration document, and summarises which models its channels
 * offer. Loading goes from file text to parsed JSON to a Config that starts with its defaults,
 * then through normalisation and a migration of older items. Normalising runs in a fixed order,
 * since the derived privacy items are computed from resources that have already been cleaned.
 * Saving encodes the document as given, so normalisation has to happen before it.
 */
#include "config/config.h"

#include <algorithm>
#include <set>

#include "common/crypto.h"
#include "common/fileio.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace corvane::config {

std::string NewID() { return common::randomHex(6); }

std::string nowStr() { return common::rfc3339(common::Clock::now()); }

ModelSummary Config::UniqueModels() const {
  ModelSummary out;
  // The set removes duplicates and sorts in one go, which gives Models its promised order.
  std::set<std::string> names;
  for (const auto& ch : Channels) {
    if (!ch.Enabled) continue;
    if (ch.CatchAll) {
      out.CatchAll.push_back(ch);
      // A catch-all channel's own Models are left out of the name list; they remain visible in the
      // copied channel.
      continue;
    }
    for (const auto& m : ch.Models) names.insert(common::toLower(m));
  }
  out.Models.assign(names.begin(), names.end());
  // Stability keeps channels of equal priority in document order.
  std::stable_sort(out.CatchAll.begin(), out.CatchAll.end(),
                   [](const Channel& a, const Channel& b) { return a.Priority < b.Priority; });
  return out;
}

void normalize(Config& cfg) {
  if (cfg.Port < 1 || cfg.Port > 65535) cfg.Port = kDefaultPort;
  if (cfg.MaxBody <= 0) cfg.MaxBody = kDefaultMaxBody;
  if (cfg.AutoFetchMinutes < 0) cfg.AutoFetchMinutes = 0;
  if (cfg.LogDetailKeep <= 0) cfg.LogDetailKeep = kDefaultLogDetailKeep;
  // The default is applied before the cap, so 0 becomes 100 and 900 becomes 500.
  if (cfg.LogDetailKeep > kMaxLogDetailKeep) cfg.LogDetailKeep = kMaxLogDetailKeep;
  std::vector<std::string> origins;
  for (const auto& o : cfg.AllowedOrigins) {
    std::string n = common::toLower(common::trimSpace(o));
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    // The comparison uses the cleaned form, so "App.Local/" and "app.local" count as one and the
    // first position is kept. A lone "/" survives, because the slash loop stops at one character.
    if (!n.empty() && std::find(origins.begin(), origins.end(), n) == origins.end()) origins.push_back(std::move(n));
  }
  cfg.AllowedOrigins = std::move(origins);

  normVerify(cfg.Verify);

  std::vector<Resource> resources;
  resources.reserve(cfg.Resources.size());
  for (auto r : cfg.Resources) {
    // An existing id is kept, so it stays the same across loads; only a blank one gets a new
    // random value.
    if (r.ID.empty()) r.ID = NewID();
    if (r.CreatedAt.empty()) r.CreatedAt = nowStr();
    r.UpdatedAt = nowStr();
    resources.push_back(r.Normalize());
  }
  cfg.Resources = std::move(resources);

  // This must follow the resource loop, because it reads the normalised list, and precede
  // normPrivacy, which then sees the fresh derived items.
  cfg.Privacy.Derived = ExpandResources(cfg.Resources);
  normPrivacy(cfg.Privacy);

  std::vector<Channel> channels;
  channels.reserve(cfg.Channels.size());
  for (auto ch : cfg.Channels) {
    if (ch.ID.empty()) ch.ID = NewID();
    if (ch.CreatedAt.empty()) ch.CreatedAt = nowStr();
    ch.UpdatedAt = nowStr();
    channels.push_back(ch.Normalize());
  }
  cfg.Channels = std::move(channels);
}

void describeFields(FieldSet& f, Config& c) {
  f.add("port", c.Port);
  f.add("access_key", c.AccessKey);
  f.add("max_body", c.MaxBody);
  f.add("channels", c.Channels);
  f.add("privacy", c.Privacy);
  f.add("verify", c.Verify);
  f.add("resources", c.Resources);
  f.add("auto_fetch_models", c.AutoFetchModels);
  f.add("auto_fetch_minutes", c.AutoFetchMinutes);
  f.add("log_detail_persist", c.LogDetailPersist);
  f.add("log_detail_keep", c.LogDetailKeep);
  f.add("allowed_origins", c.AllowedOrigins);
}

json::object encode(const Config& c) {
  json::object o;
  o["port"] = c.Port;
  o["access_key"] = c.AccessKey;
  o["max_body"] = c.MaxBody;
  json::array channels;
  for (const auto& ch : c.Channels) channels.emplace_back(encode(ch));
  o["channels"] = std::move(channels);
  o["privacy"] = encode(c.Privacy);
  o["verify"] = encode(c.Verify);
  // An empty list is omitted from the file; on loading, the absent member keeps its default, which
  // is also empty.
  if (!c.Resources.empty()) {
    json::array resources;
    for (const auto& r : c.Resources) resources.emplace_back(encode(r));
    o["resources"] = std::move(resources);
  }
  o["auto_fetch_models"] = c.AutoFetchModels;
  o["auto_fetch_minutes"] = c.AutoFetchMinutes;
  o["log_detail_persist"] = c.LogDetailPersist;
  o["log_detail_keep"] = c.LogDetailKeep;
  json::array origins;
  for (const auto& origin : c.AllowedOrigins) origins.emplace_back(origin);
  o["allowed_origins"] = std::move(origins);
  return o;
}

std::string encodeConfig(const Config& cfg) {
  return common::toJSON(encode(cfg), common::JsonStyle{.indent = true});
}

common::Result<Config> Load(const std::string& path) {
  Config cfg;
  bool missing = false;
  auto text = common::readFile(path, &missing);
  if (!text) {
    // Only a missing file yields the defaults. A file that exists but cannot be read is an error,
    // so its settings are not silently replaced.
    if (missing) return cfg;
    return text.error();
  }
  auto parseFailed = [&](const common::Error& e) {
    return common::Error{"解析配置 " + path + " 失败: " + e.message};
  };
  auto parsed = common::parseJSON(text.value());
  if (!parsed) return parseFailed(parsed.error());
  // A failed decode may leave cfg half filled, but it is local and is dropped with the error
  // return.
  if (auto err = decodeInto(parsed.value(), cfg)) return parseFailed(*err);

  // Files written before the verification settings existed get passive checks switched on.
  if (!common::contains(text.value(), "\"verify\"")) cfg.Verify = Verify{};

  normalize(cfg);
  // The first pass ran before the migration, so when that reports a positive count a second pass
  // bounds the settings and recomputes the derived items.
  if (MigrateLegacyItems(&cfg) > 0) normalize(cfg);
  return cfg;
}

common::Status SaveAtomic(const std::string& path, const Config& cfg) {
  return common::writeFileAtomic(path, encodeConfig(cfg), 0600);
}

}  // namespace corvane::config
