// The model catalogue and the on-demand model-list fetch of one channel.
#include "admin/models.h"

#include <set>

#include "admin/handlers.h"
#include "admin/input.h"
#include "common/strings.h"
#include "config/decode.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

// Only the `id` of each entry is described to the decoder, and modelList below describes only
// `data`; fetchChannelModels needs nothing else of the reply.
struct modelItem {
  std::string ID;
};
void describeFields(config::FieldSet& f, modelItem& m) { f.add("id", m.ID); }

struct modelList {
  std::vector<modelItem> Data;
};
void describeFields(config::FieldSet& f, modelList& l) { f.add("data", l.Data); }

// Picks four members by hand, so the channel's key and base URL never reach the catalogue answer.
json::object channelRef(const config::Channel& ch) {
  return json::object{{"id", ch.ID}, {"kind", ch.Kind}, {"name", ch.Name}, {"priority", ch.Priority}};
}

}  // namespace

common::Result<std::vector<std::string>> fetchChannelModels(gateway::UpstreamClient& client,
                                                            const config::Channel& ch,
                                                            std::function<bool()> gone) {
  auto url = ch.Endpoint("models");
  if (!url) return url.error();
  gateway::UpstreamCall call;
  call.method = "GET";
  call.url = url.value();
  // A URL that already carries a query is left as it is, since a second "?" would not start a new
  // parameter.
  if (ch.Kind == "anthropic" && !common::contains(call.url, "?")) call.url += "?limit=100";
  // A zero or negative TimeoutSec becomes 900 seconds.
  call.timeout = std::chrono::seconds(ch.TimeoutSec <= 0 ? 900 : ch.TimeoutSec);
  auto auth = ch.authHeader();
  call.headers = {{"Accept", "application/json"}, {gateway::canonicalHeaderName(auth.name), auth.value}};
  auto sent = client.sendBlocking(std::move(call), std::move(gone));
  if (!sent) return sent.error();
  // `resp` refers to the response held by `sent`, which must stay in scope until reading is over.
  auto& resp = *sent.value();

  // A longer body is cut here; it then fails to decode.
  std::string body, piece;
  while (body.size() < kMaxModelListBytes && resp.read(piece, kMaxModelListBytes - body.size())) body += piece;
  // The read loop ends the same way on a finished body and on a broken one; only this check tells
  // them apart.
  if (!resp.error().empty()) return common::Error{resp.error()};

  // Tested before decoding, so an upstream error page is reported with its status and first 160
  // bytes and not as a format error.
  if (resp.status() >= 400) {
    std::string shown = body.size() > 160 ? body.substr(0, 160) + "…" : body;
    return common::Error{common::format("上游 HTTP %d: %s", resp.status(), shown.c_str())};
  }
  modelList list;
  if (auto err = config::decodeJSON(body, list))
    return common::Error{"响应不是 OpenAI /v1/models 格式: " + err->message};

  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& item : list.Data) {
    std::string name = common::trimSpace(item.ID);
    // The lower-cased name is only the key for spotting repeats: "GPT-4" followed by " gpt-4 "
    // yields the single name "GPT-4".
    if (name.empty() || !seen.insert(common::toLower(name)).second) continue;
    names.push_back(std::move(name));
    if (names.size() >= kMaxFetchedModels) break;
  }
  return names;
}

// The first spelling seen wins, so the upstream's replaces the stored one: existing {"a", "B"}
// with fetched {"b", "c"} gives {"b", "c", "a"}.
std::vector<std::string> mergeModels(const std::vector<std::string>& existing,
                                     const std::vector<std::string>& fetched) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& raw) {
    std::string name = common::trimSpace(raw);
    if (name.empty() || !seen.insert(common::toLower(name)).second) return;
    out.push_back(std::move(name));
  };
  for (const auto& m : fetched) add(m);
  for (const auto& m : existing) add(m);
  return out;
}

// Because order and case do not count, a merge that merely reorders or respells names makes
// RefreshModelsAuto skip the save.
bool modelsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::set<std::string> inB;
  for (const auto& m : b) inB.insert(common::toLower(m));
  for (const auto& m : a)
    if (!inB.count(common::toLower(m))) return false;
  return true;
}

void handleModelsView(App& app, Request&, ResponseWriter& w) {
  auto cfg = app.Config();
  json::array models;
  for (const auto& name : cfg->UniqueModels().Models) {
    json::array refs;
    // Catch-all channels are left out here and listed once under `catch_all`, not repeated under
    // every model.
    for (const auto& ch : cfg->Channels)
      if (ch.Enabled && !ch.CatchAll && ch.HasModel(name)) refs.emplace_back(channelRef(ch));
    models.emplace_back(json::object{{"channels", std::move(refs)}, {"id", name}});
  }
  json::array catchAll;
  for (const auto& ch : cfg->Channels)
    if (ch.Enabled && ch.CatchAll) catchAll.emplace_back(channelRef(ch));
  json::object out;
  // With no enabled catch-all channel the member is null, whereas `models` is an array even when
  // empty.
  out["catch_all"] = catchAll.empty() ? json::value(nullptr) : json::value(std::move(catchAll));
  out["models"] = std::move(models);
  gateway::writeJSON(w, 200, out);
}

void handleFetchModels(App& app, Request& req, ResponseWriter& w) {
  auto cfg = app.Config();
  std::string id = req.param("id");
  // Points into the document held by `cfg`, which therefore has to outlive the blocking fetch
  // below.
  const config::Channel* ch = nullptr;
  for (const auto& c : cfg->Channels)
    if (c.ID == id) {
      ch = &c;
      break;
    }
  if (!ch) {
    writeInvalid(w, 404, "渠道不存在");
    return;
  }
  // Passing clientGone lets the upstream request be given up once the console has disconnected.
  auto names = fetchChannelModels(app.client(), *ch, [&w] { return w.clientGone(); });
  if (!names) {
    writeInvalid(w, 502, "拉取失败: " + names.error().message);
    return;
  }
  json::array list;
  for (const auto& n : names.value()) list.emplace_back(n);
  json::object out;
  // Counts the names left after trimming, removal of repeats and the cap; they are only returned,
  // and the channel's stored list stays unchanged.
  out["count"] = int64_t(names.value().size());
  out["models"] = std::move(list);
  out["ok"] = true;
  gateway::writeJSON(w, 200, out);
}

}  // namespace corvane::admin
