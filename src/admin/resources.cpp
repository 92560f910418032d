// Resource endpoints: list, create, change and delete the sensitive assets; every change
// saves a new document, whose normalisation expands the assets into masked values.
#include <algorithm>

#include "admin/edit.h"
#include "admin/handlers.h"
#include "admin/input.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

constexpr const char* kNoResource = "资产不存在";
constexpr const char* kKinds[] = {"server", "apikey", "database", "custom"};

const char* kindLabel(std::string_view kind) {
  if (kind == "server") return "服务器信息";
  if (kind == "apikey") return "密钥管理";
  if (kind == "database") return "数据库";
  return "其他";
}

// A field as the console sees it; the privacy item type stays inside.
json::object fieldView(const config::ResField& f) {
  return {{"key", f.Key}, {"label", f.Label}, {"secret", f.Secret}, {"required", f.Required}};
}

json::array resourceList(const config::Config& cfg) {
  json::array out;
  for (const auto& r : cfg.Resources) out.emplace_back(config::encode(r));
  return out;
}

void writeChanged(App& app, ResponseWriter& w) {
  gateway::writeJSON(w, 200, json::object{{"ok", true}, {"resources", resourceList(*app.Config())}});
}

}  // namespace

void handleListResources(App& app, Request&, ResponseWriter& w) {
  json::object schemas, labels;
  for (const char* kind : kKinds) {
    json::array fields;
    for (const auto& f : config::ResourceSchema(kind)) fields.emplace_back(fieldView(f));
    schemas[kind] = std::move(fields);
    labels[kind] = kindLabel(kind);
  }
  gateway::writeJSON(w, 200,
                     json::object{{"labels", std::move(labels)},
                                  {"resources", resourceList(*app.Config())},
                                  {"schemas", std::move(schemas)}});
}

void handleCreateResource(App& app, Request& req, ResponseWriter& w) {
  config::Resource in;
  if (!readInput(req, w, in)) return;
  in.ID.clear();
  in.UpdatedAt.clear();
  config::Resource r = in.Normalize();
  if (auto err = config::ValidateResource(r)) {
    writeInvalid(w, 400, err->message);
    return;
  }
  // The save gives the resource its id and timestamps.
  if (commit(app, w, [&](config::Config& cfg) -> std::optional<refusal> {
        config::Config before = cfg;
        cfg.Resources.push_back(r);
        return refuseNewCollision(before, cfg);
      }))
    writeChanged(app, w);
}

void handleUpdateResource(App& app, Request& req, ResponseWriter& w) {
  std::string id = req.param("id");
  config::Resource in;
  if (!readInput(req, w, in)) return;
  // Everything but the id and the creation time comes from the body: an absent field is
  // removed, an absent `enabled` disables the resource.
  if (commit(app, w, [&](config::Config& cfg) -> std::optional<refusal> {
        auto it = std::find_if(cfg.Resources.begin(), cfg.Resources.end(),
                               [&](const config::Resource& r) { return r.ID == id; });
        if (it == cfg.Resources.end()) return refusal{404, kNoResource};
        config::Resource r = in;
        r.ID = id;
        r.CreatedAt = it->CreatedAt;
        r.UpdatedAt.clear();
        r = r.Normalize();
        if (auto err = config::ValidateResource(r)) return refusal{400, err->message};
        config::Config before = cfg;
        *it = std::move(r);
        return refuseNewCollision(before, cfg);
      }))
    writeChanged(app, w);
}

void handleDeleteResource(App& app, Request& req, ResponseWriter& w) {
  std::string id = req.param("id");
  if (commit(app, w, [&](config::Config& cfg) -> std::optional<refusal> {
        if (std::erase_if(cfg.Resources, [&](const config::Resource& r) { return r.ID == id; }) == 0)
          return refusal{404, kNoResource};
        return std::nullopt;
      }))
    writeChanged(app, w);
}

}  // namespace corvane::admin
