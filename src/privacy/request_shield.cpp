/*
 * Turns a client's request body into one that can be masked, masks it, and gathers the outcome in
 * a single ShieldedRequest. shieldRequest calls decodeRequestBody first, because masking has to
 * see plain text, then masks header values, then calls shieldBody. A body that cannot be decoded
 * sets refusal and reason, and the request ends before any masking.
 */
#include "privacy/request_shield.h"

#include <algorithm>
#include <unordered_set>

#include "privacy/body_encoding.h"
#include "privacy/hint.h"
#include "privacy/literal_filter.h"

namespace corvane::privacy {

bool protocolHeader(std::string_view name) {
  for (std::string_view p : {"content-type", "content-encoding", "content-length", "accept", "anthropic-version",
                             "anthropic-beta", "openai-beta"})
    if (common::equalFold(name, p)) return true;
  return false;
}

// Into an empty list `more` moves unchecked, so repeats within it would stay. Otherwise the
// earlier hit wins: {a, b} merged with {b, c} gives {a, b, c}.
void addHits(std::vector<Hit>& into, std::vector<Hit> more) {
  if (into.empty()) {
    into = std::move(more);
    return;
  }
  std::unordered_set<std::string> seen;
  for (const auto& h : into) seen.insert(h.Value);
  for (auto& h : more)
    if (seen.insert(h.Value).second) into.push_back(std::move(h));
}

bool decodeRequestBody(const std::vector<std::string>& contentEncodings, std::string& received, size_t maxBody,
                       ShieldedRequest& out) {
  DecodedBody d = decodeBody(contentEncodings, received, maxBody);
  switch (d.status) {
    case DecodedBody::Status::plain: return true;
    case DecodedBody::Status::decoded:
      received = std::move(d.body);
      out.decoded = true;
      return true;
    case DecodedBody::Status::tooLarge:
      out.refusal = 413;
      out.reason = "请求体超过大小限制";
      return false;
    case DecodedBody::Status::unsupported:
      out.refusal = 415;
      out.reason = "隐私保护无法读取编码为 " + d.coding + " 的请求体,请求未发送(支持 gzip 与 deflate)";
      return false;
    case DecodedBody::Status::broken:
      out.refusal = 415;
      out.reason = "请求体无法按 " + d.coding + " 解码,请求未发送";
      return false;
  }
  return false;
}

void shieldBody(ShieldedRequest& out, Redactor& red, const config::Config& cfg, std::string_view path,
                const std::string& received) {
  bool json = false;
  if (red.Enabled()) {
    auto res = red.Redact(received);
    json = res.json;
    // With no replacements `rewritten` stays false and the received body goes upstream, but `json`
    // is kept for the hint below.
    if (res.count > 0) {
      out.count += res.count;
      addHits(out.hits, std::move(res.hits));
      out.body = std::move(res.body);
      out.rewritten = true;
    }
  }
  out.filter = ResponseFilter(&red);
  red.Reset();
  if (red.Enabled() && cfg.Privacy.HintOn() && takesHint(path)) {
    // The hint must build on the masked body when there is one; starting from `received` would
    // send the real values.
    out.body = injectPrivacyHint(out.rewritten ? std::move(out.body) : received, path, json);
    out.rewritten = true;
  }
}

}  // namespace corvane::privacy
