// Channel endpoints: list, create, update, delete and a one-shot upstream test.
#include <algorithm>
#include <chrono>
#include <optional>

#include "admin/handlers.h"
#include "admin/edit.h"
#include "admin/input.h"
#include "common/strings.h"
#include "gateway/relay.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

constexpr const char* kNoChannel = "渠道不存在";

// Body of a create or update request. The optional members tell a field that was left out from one
// sent as false, 0 or an empty list: create fills a missing one with a default, update keeps the
// stored value. The plain strings can't make that difference, so missing and empty look the same
// there.
struct channelInput {
  std::string Name;
  std::string Kind;
  std::string BaseURL;
  std::string APIKey;
  std::string AuthMode;
  std::optional<std::vector<std::string>> Models;
  std::optional<bool> CatchAll;
  std::optional<bool> Enabled;
  std::optional<int64_t> Priority;
  std::optional<int64_t> TimeoutSec;
  std::optional<int64_t> FirstByteSec;
  std::optional<int64_t> StreamIdleSec;
  std::string Note;
};

// Ties the JSON names of the request body to the members. They match the names channelView writes,
// except that the key comes in as api_key and goes out only as key_mask and key_set.
void describeFields(config::FieldSet& f, channelInput& c) {
  f.add("name", c.Name);
  f.add("kind", c.Kind);
  f.add("base_url", c.BaseURL);
  f.add("api_key", c.APIKey);
  f.add("auth_mode", c.AuthMode);
  f.add("models", c.Models);
  f.add("catch_all", c.CatchAll);
  f.add("enabled", c.Enabled);
  f.add("priority", c.Priority);
  f.add("timeout_sec", c.TimeoutSec);
  f.add("first_byte_sec", c.FirstByteSec);
  f.add("stream_idle_sec", c.StreamIdleSec);
  f.add("note", c.Note);
}

struct testInput {
  std::string Model;
  std::string Prompt;
};

void describeFields(config::FieldSet& f, testInput& t) {
  f.add("model", t.Model);
  f.add("prompt", t.Prompt);
}

// Linear search by ID; null when none matches. The pointer leads into cfg.Channels, so it holds
// only while that config lives and its vector is unchanged.
const config::Channel* findChannel(const config::Config& cfg, const std::string& id) {
  for (const auto& ch : cfg.Channels)
    if (ch.ID == id) return &ch;
  return nullptr;
}

// Applies an update body to a stored channel.
void applyUpdate(const channelInput& in, config::Channel& ch) {
  // An empty name, kind or base URL means "keep", so an update can't blank these three.
  if (!in.Name.empty()) ch.Name = in.Name;
  if (!in.Kind.empty()) ch.Kind = in.Kind;
  if (!in.BaseURL.empty()) ch.BaseURL = in.BaseURL;
  // The console sends the mask back (or nothing) when the key was not retyped.
  if (!in.APIKey.empty() && !common::contains(in.APIKey, "****")) ch.APIKey = in.APIKey;
  // Copied even when empty, as is Note below: an empty string here replaces the stored value
  // instead of keeping it.
  ch.AuthMode = in.AuthMode;
  // A list that was sent replaces the stored one whole, and an empty list clears it; nothing is
  // merged.
  if (in.Models) ch.Models = *in.Models;
  if (in.CatchAll) ch.CatchAll = *in.CatchAll;
  if (in.Enabled) ch.Enabled = *in.Enabled;
  if (in.Priority) ch.Priority = *in.Priority;
  if (in.TimeoutSec) ch.TimeoutSec = *in.TimeoutSec;
  if (in.FirstByteSec) ch.FirstByteSec = *in.FirstByteSec;
  if (in.StreamIdleSec) ch.StreamIdleSec = *in.StreamIdleSec;
  ch.Note = in.Note;
}

}  // namespace

// Keys of up to 8 characters show only the asterisks; longer ones keep 6 characters in front and 4
// at the end, so "sk-abcdef123456" becomes "sk-abc****3456". The run of four asterisks is also
// what applyUpdate looks for to tell a returned mask from a new key, so both must change together.
std::string keyMask(std::string_view key) {
  if (key.empty()) return {};
  if (key.size() <= 8) return "****";
  return std::string(key.substr(0, 6)) + "****" + std::string(key.substr(key.size() - 4));
}

// The JSON form of a channel shared by the list, create and update answers. The key itself is left
// out; key_set tells whether one is stored.
json::object channelView(const config::Channel& ch) {
  json::object o;
  o["id"] = ch.ID;
  o["name"] = ch.Name;
  o["kind"] = ch.Kind;
  o["base_url"] = ch.BaseURL;
  o["auth_mode"] = ch.AuthMode;
  json::array models;
  for (const auto& m : ch.Models) models.emplace_back(m);
  o["models"] = std::move(models);
  o["catch_all"] = ch.CatchAll;
  o["enabled"] = ch.Enabled;
  o["priority"] = ch.Priority;
  o["timeout_sec"] = ch.TimeoutSec;
  o["first_byte_sec"] = ch.FirstByteSec;
  o["stream_idle_sec"] = ch.StreamIdleSec;
  o["note"] = ch.Note;
  o["key_mask"] = keyMask(ch.APIKey);
  o["key_set"] = !ch.APIKey.empty();
  o["created_at"] = ch.CreatedAt;
  o["updated_at"] = ch.UpdatedAt;
  return o;
}

void handleListChannels(App& app, Request&, ResponseWriter& w) {
  auto cfg = app.Config();
  // Sorts pointers, which leaves the config's own order alone and copies no channel. They point
  // into cfg, which therefore has to stay in scope until the answer is built.
  std::vector<const config::Channel*> list;
  for (const auto& ch : cfg->Channels) list.push_back(&ch);
  std::stable_sort(list.begin(), list.end(), [](const config::Channel* a, const config::Channel* b) {
    // Lower numbers come first, so priority 1 precedes 10; equal priorities go by name, and equal
    // names keep their config order.
    if (a->Priority != b->Priority) return a->Priority < b->Priority;
    return a->Name < b->Name;
  });
  json::array out;
  for (const auto* ch : list) {
    json::object view = channelView(*ch);
    // Cool-downs of the channel (the whole channel first, then per model); left out when none.
    json::array cooling;
    for (const auto& c : app.health().view(ch->Name))
      cooling.emplace_back(json::object{{"model", c.model},
                                        {"remaining_sec", c.remainingSec},
                                        {"last_error", c.lastError},
                                        {"failures", c.failures}});
    if (!cooling.empty()) view["cooldown"] = std::move(cooling);
    out.emplace_back(std::move(view));
  }
  gateway::writeJSON(w, 200, json::object{{"channels", std::move(out)}});
}

// Cool-downs are kept under the channel's name, while the request carries its ID, hence the lookup
// first. The config is not changed, and the answer is ok even if nothing was cooling.
void handleClearCooldown(App& app, Request& req, ResponseWriter& w) {
  auto cfg = app.Config();
  const config::Channel* found = findChannel(*cfg, req.param("id"));
  if (!found) {
    writeInvalid(w, 404, kNoChannel);
    return;
  }
  app.health().clear(found->Name);
  gateway::writeJSON(w, 200, json::object{{"ok", true}});
}

void handleCreateChannel(App& app, Request& req, ResponseWriter& w) {
  channelInput in;
  if (!readInput(req, w, in)) return;
  config::Channel ch;
  ch.ID = config::NewID();
  ch.Name = in.Name;
  ch.Kind = in.Kind;
  ch.BaseURL = in.BaseURL;
  ch.APIKey = in.APIKey;
  ch.AuthMode = in.AuthMode;
  ch.Models = in.Models.value_or(std::vector<std::string>{});
  ch.Note = in.Note;
  // Defaults apply only to fields left out: no priority gives 10, while a priority of 0 goes on as
  // 0 to Normalize and Validate.
  ch.CatchAll = in.CatchAll.value_or(false);
  ch.Enabled = in.Enabled.value_or(true);
  ch.Priority = in.Priority.value_or(10);
  ch.TimeoutSec = in.TimeoutSec.value_or(900);
  ch.FirstByteSec = in.FirstByteSec.value_or(config::kDefaultFirstByteSec);
  ch.StreamIdleSec = in.StreamIdleSec.value_or(config::kDefaultStreamIdleSec);
  ch.CreatedAt = config::nowStr();
  // Normalized before validation, so that the values checked are the ones stored and sent back.
  ch = ch.Normalize();
  if (auto err = ch.Validate()) {
    writeInvalid(w, 400, err->message);
    return;
  }
  bool saved = commit(app, w, [&](config::Config& cfg) -> std::optional<refusal> {
    cfg.Channels.push_back(ch);
    return std::nullopt;
  });
  if (saved) gateway::writeJSON(w, 200, channelView(ch));
}

void handleUpdateChannel(App& app, Request& req, ResponseWriter& w) {
  std::string id = req.param("id");
  // Answers 404 for an unknown ID before the body is read. The pointer is only tested, not kept,
  // because the config it leads into is held just for this expression.
  if (!findChannel(*app.Config(), id)) {
    writeInvalid(w, 404, kNoChannel);
    return;
  }
  channelInput in;
  if (!readInput(req, w, in)) return;
  config::Channel updated;
  // Applied to the channel as stored when the edit runs, so that a concurrent change of
  // another member is kept.
  bool saved = commit(app, w, [&](config::Config& cfg) -> std::optional<refusal> {
    auto it = std::find_if(cfg.Channels.begin(), cfg.Channels.end(),
                           [&](const config::Channel& c) { return c.ID == id; });
    // Looked up again, since the channel may have been deleted after the first check.
    if (it == cfg.Channels.end()) return refusal{404, kNoChannel};
    // The edit works on a copy, so a refusal by Validate leaves the stored channel as it was.
    config::Channel ch = *it;
    applyUpdate(in, ch);
    ch = ch.Normalize();
    if (auto err = ch.Validate()) return refusal{400, err->message};
    ch.UpdatedAt = config::nowStr();
    *it = ch;
    // Carries the stored result out of the edit for the answer below.
    updated = ch;
    return std::nullopt;
  });
  if (saved) gateway::writeJSON(w, 200, channelView(updated));
}

void handleDeleteChannel(App& app, Request& req, ResponseWriter& w) {
  std::string id = req.param("id");
  std::string name;
  bool saved = commit(app, w, [&](config::Config& cfg) -> std::optional<refusal> {
    auto removed = std::erase_if(cfg.Channels, [&](const config::Channel& c) {
      // The name is noted before the element goes, because the cool-downs are cleared by name once
      // the edit is saved; a refused delete leaves them in place.
      if (c.ID == id) name = c.Name;
      return c.ID == id;
    });
    if (removed == 0) return refusal{404, kNoChannel};
    return std::nullopt;
  });
  if (saved) app.health().clear(name);
  if (saved) gateway::writeJSON(w, 200, json::object{{"ok", true}});
}

void handleTestChannel(App& app, Request& req, ResponseWriter& w) {
  auto cfg = app.Config();
  const config::Channel* found = findChannel(*cfg, req.param("id"));
  if (!found) {
    writeInvalid(w, 404, kNoChannel);
    return;
  }
  // A copy, so that the shorter time limit set below applies to this test alone. A limit of 900 or
  // 0 becomes 60; 30 stays 30.
  config::Channel ch = *found;
  testInput in;
  if (!readInput(req, w, in)) return;

  std::string model = common::trimSpace(in.Model);
  // The model is the one asked for, else the channel's first, else a fixed one by kind.
  if (model.empty() && !ch.Models.empty()) model = ch.Models.front();
  if (model.empty()) model = ch.Kind == "anthropic" ? "claude-3-5-haiku-latest" : "gpt-4o-mini";
  std::string prompt = common::trimSpace(in.Prompt);
  if (prompt.empty()) prompt = "ping";

  json::array messages;
  messages.emplace_back(json::object{{"content", prompt}, {"role", "user"}});
  json::object body;
  std::string path = "chat/completions";
  if (ch.Kind == "anthropic") {
    body["max_tokens"] = 32;
    path = "messages";
  }
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["stream"] = false;
  std::string text = common::toJSON(body);

  // At most 60 seconds, fewer when the channel's own limit is shorter.
  if (ch.TimeoutSec < 1 || ch.TimeoutSec > 60) ch.TimeoutSec = 60;
  auto gone = [&w] { return w.clientGone(); };
  auto started = std::chrono::steady_clock::now();
  auto resp = gateway::doOne(app.client(), ch, path, text, {{"Content-Type", "application/json"}}, gone);
  // Taken before the reply body is read below, so the time of that loop is not counted.
  int64_t durMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!resp) {
    // A failed upstream call is still a completed test: the HTTP status is 200, and the failure
    // shows in ok and error.
    gateway::writeJSON(w, 200,
                       json::object{{"dur_ms", durMS}, {"error", resp.error().message}, {"ok", false}});
    return;
  }
  auto& up = *resp.value();
  std::string reply, piece;
  while (reply.size() < 4096 && up.read(piece, 4096 - reply.size())) reply += piece;
  // Up to 4096 bytes are read, but at most 400 are shown, with an ellipsis marking the cut.
  if (reply.size() > 400) reply = reply.substr(0, 400) + "…";
  int status = up.status();
  json::object out;
  out["channel"] = ch.Name;
  out["dur_ms"] = durMS;
  out["model"] = model;
  // Follows the upstream's own status: a 429 gives ok false with status 429 and the upstream's
  // text in reply.
  out["ok"] = status >= 200 && status <= 299;
  out["reply"] = reply;
  out["status"] = status;
  gateway::writeJSON(w, 200, out);
}

}  // namespace corvane::admin
