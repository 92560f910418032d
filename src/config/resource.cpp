/*
 * Turns registered resources into privacy items, which normPrivacy can then give replacements, and
 * turns older stored items into resources. ResourceSchema drives both validation and expansion: a
 * field's Type decides whether its value becomes an item, and its Required flag what
 * ValidateResource insists on. Lookups by kind need the exact lower-case spelling, so Normalize
 * has to come before validation and expansion.
 */
#include "config/resource.h"

#include <set>

#include "common/strings.h"
#include "config/config.h"

namespace corvane::config {

// The tables are function statics, so the returned reference stays valid after the call. A kind
// counts as known when its table is not empty, which Normalize and ValidateResource rely on.
const std::vector<ResField>& ResourceSchema(std::string_view kind) {
  static const std::vector<ResField> server = {
      {"host", "IP / 域名", "server_ip", false, true},
      {"port", "端口", "", false, false},
      {"user", "账号", "other", true, false},
      {"password", "密码", "server_password", true, false},
  };
  static const std::vector<ResField> apikey = {
      {"provider", "提供方", "", false, false},
      {"key", "API Key", "key", true, true},
      {"base_url", "Base URL", "", false, false},
  };
  static const std::vector<ResField> database = {
      {"host", "主机", "server_ip", false, true},
      {"port", "端口", "", false, false},
      {"name", "库名", "other", true, false},
      {"user", "账号", "other", true, false},
      {"password", "密码", "server_password", true, false},
  };
  static const std::vector<ResField> custom = {
      {"key", "名称", "", false, false},
      {"value", "值", "other", true, true},
      {"replacement", "自定义替换值(留空 = MD5)", "", false, false},
  };
  static const std::vector<ResField> none;
  if (kind == "server") return server;
  if (kind == "apikey") return apikey;
  if (kind == "database") return database;
  if (kind == "custom") return custom;
  return none;
}

namespace {

// A missing field and a blank one both come back empty, so callers need a single test.
std::string fieldValue(const Resource& r, const std::string& key) {
  auto it = r.Fields.find(key);
  return it == r.Fields.end() ? std::string() : common::trimSpace(it->second);
}

}  // namespace

Resource Resource::Normalize() const {
  Resource r = *this;
  r.Kind = common::toLower(common::trimSpace(Kind));
  if (ResourceSchema(r.Kind).empty()) r.Kind = "custom";
  r.Name = common::trimSpace(Name);
  r.Note = common::trimSpace(Note);
  // r.Fields can be cleared because the values are read from *this. A resource of unknown kind has
  // become "custom" by now and keeps only "key", "value" and "replacement"; a "host" it carried is
  // dropped.
  r.Fields.clear();
  for (const auto& f : ResourceSchema(r.Kind)) {
    std::string v = fieldValue(*this, f.Key);
    if (!v.empty()) r.Fields[f.Key] = std::move(v);
  }
  return r;
}

common::Status ValidateResource(const Resource& r) {
  std::string name = common::trimSpace(r.Name);
  if (name.empty()) return common::fail("资产名称不能为空");
  const auto& schema = ResourceSchema(r.Kind);
  if (schema.empty()) return common::fail("资产类型不合法: " + r.Kind);
  for (const auto& f : schema)
    if (f.Required && fieldValue(r, f.Key).empty())
      return common::fail("资产 " + common::quote(name) + " 的「" + f.Label + "」为必填");
  return {};
}

std::vector<PrivacyItem> ExpandResources(const std::vector<Resource>& resources) {
  std::vector<PrivacyItem> items;
  std::set<std::string> taken;
  for (const auto& r : resources) {
    // Skipped before its values enter taken, so a disabled resource does not stop a later enabled
    // one from supplying the same value.
    if (!r.Enabled) continue;
    std::string own = r.Kind == "custom" ? fieldValue(r, "replacement") : std::string();
    for (const auto& f : ResourceSchema(r.Kind)) {
      if (f.Type.empty()) continue;
      std::string v = fieldValue(r, f.Key);
      if (v.empty() || !taken.insert(v).second) continue;
      PrivacyItem it;
      it.Name = r.Name + " · " + f.Label;
      it.Value = v;
      it.Type = f.Type;
      it.Enabled = true;
      if (f.Type == "other") it.ReplaceMode = "md5";
      // A replacement equal to the value would mask nothing, so such an item stays on MD5. Only
      // "custom" resources set own, and their one masked field has type "other", the type for
      // which normPrivacy honours "manual".
      if (!own.empty() && own != v) {
        it.ReplaceMode = "manual";
        it.Replacement = own;
      }
      items.push_back(std::move(it));
    }
  }
  return items;
}

int MigrateLegacyItems(Config* cfg) {
  if (!cfg || cfg->Privacy.Items.empty()) return 0;
  std::set<std::string> registered;
  for (const auto& r : cfg->Resources)
    for (const auto& f : ResourceSchema(r.Kind)) {
      std::string v = fieldValue(r, f.Key);
      if (!v.empty()) registered.insert(v);
    }
  int created = 0;
  for (const auto& it : cfg->Privacy.Items) {
    std::string value = common::trimSpace(it.Value);
    if (value.empty() || registered.count(value)) continue;
    Resource r;
    r.Name = common::trimSpace(it.Name);
    if (r.Name.empty()) r.Name = value;
    r.Enabled = it.Enabled;
    if (it.Type == "key") {
      r.Kind = "apikey";
      r.Fields["key"] = value;
    } else if (it.Type == "server_ip") {
      r.Kind = "server";
      r.Fields["host"] = value;
    } else {
      // A "server_password" item ends up here too: a server resource requires a host, which the
      // item does not carry.
      r.Kind = "custom";
      r.Fields["value"] = value;
      std::string rep = common::trimSpace(it.Replacement);
      if (it.ReplaceMode == "manual" && !rep.empty()) r.Fields["replacement"] = rep;
    }
    // Two items with the same value thus create one resource, named after the first.
    registered.insert(value);
    cfg->Resources.push_back(std::move(r));
    ++created;
  }
  // Runs even when nothing was created, so a return of 0 does not mean that cfg is unchanged.
  cfg->Privacy.Items.clear();
  return created;
}

// The keys must match those in encode below, or stored resources would not read back.
void describeFields(FieldSet& f, Resource& r) {
  f.add("id", r.ID);
  f.add("kind", r.Kind);
  f.add("name", r.Name);
  f.add("fields", r.Fields);
  f.add("note", r.Note);
  f.add("enabled", r.Enabled);
  f.add("created_at", r.CreatedAt);
  f.add("updated_at", r.UpdatedAt);
}

json::object encode(const Resource& r) {
  json::object o;
  o["id"] = r.ID;
  o["kind"] = r.Kind;
  o["name"] = r.Name;
  json::object fields;
  for (const auto& [k, v] : r.Fields) fields[k] = v;
  o["fields"] = std::move(fields);
  if (!r.Note.empty()) o["note"] = r.Note;
  o["enabled"] = r.Enabled;
  o["created_at"] = r.CreatedAt;
  o["updated_at"] = r.UpdatedAt;
  return o;
}

}  // namespace corvane::config
