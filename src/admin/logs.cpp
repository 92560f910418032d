// Read-only views of the request log ring, the call history and the usage statistics.
#include <algorithm>
#include <charconv>
#include <climits>

#include "admin/handlers.h"
#include "common/strings.h"
#include "gateway/respond.h"
#include "records/detail_store.h"

namespace corvane::admin {

namespace {

namespace json = boost::json;

// A decimal integer, optionally signed, read from the start of the query value `n`
// ("12abc" reads 12); the default when there is none or when it does not fit 64 bits.
// Values past the int range keep their meaning (below 1: everything; large: everything).
int countParam(const Request& req, int def) {
  std::string v = req.query("n");
  std::string trimmed = common::trimLeftChars(v, " \t\r\n");
  std::string_view s = trimmed;
  // One sign at most; from_chars reads a minus itself but no plus.
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (plus && !s.empty() && s[0] == '-') return def;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (p == s.data() || ec != std::errc()) return def;
  return int(std::clamp<int64_t>(n, INT_MIN, INT_MAX));
}

}  // namespace

void handleLogs(App& app, Request& req, ResponseWriter& w) {
  json::array out;
  for (const auto& e : app.logs().List(countParam(req, 100))) out.emplace_back(records::encode(e));
  gateway::writeJSON(w, 200, json::object{{"logs", std::move(out)}});
}

void handleCalls(App& app, Request& req, ResponseWriter& w) {
  auto& calls = app.calls();
  json::array out;
  for (const auto& e : calls.list(countParam(req, 200))) out.emplace_back(records::encode(e));
  json::object body;
  body["calls"] = std::move(out);
  body["total"] = int64_t(calls.count());
  gateway::writeJSON(w, 200, body);
}

void handleLogDetail(App& app, Request& req, ResponseWriter& w) {
  if (auto d = app.getDetail(req.param("id"))) {
    gateway::writeJSON(w, 200, records::encode(*d));
    return;
  }
  gateway::writeError(w, 404,
                      common::format("正文详情已不在内存(仅保留最近 %d 次),调用元数据仍在 call_history.json 中",
                                     int(records::kDetailMemoryCap)),
                      "invalid_request_error");
}

void handleCallDetail(App& app, Request& req, ResponseWriter& w) {
  if (auto d = app.getDetail(req.param("id"))) {
    gateway::writeJSON(w, 200, records::encode(*d));
    return;
  }
  gateway::writeError(w, 404,
                      common::format("正文详情仅保留在内存(最近 %d 次)且已过期,可查看调用记录列表中的元数据",
                                     int(records::kDetailMemoryCap)),
                      "invalid_request_error");
}

void handleStats(App& app, Request& req, ResponseWriter& w) {
  // ?top=N: the N busiest channels and models, the rest summed (the console asks so,
  // since a catch-all channel can see thousands of model names).
  gateway::writeJSON(w, 200, records::encode(app.stats().View(size_t(gateway::queryInt(req, "top", 0)))));
}

}  // namespace corvane::admin
