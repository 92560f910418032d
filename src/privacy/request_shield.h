// The privacy steps of one relayed request, as the relay pipeline takes them in one call:
// the Redactor for the request, the body decoded when the client compressed it, the
// registered values masked in the forwarded header values, the body masked and given the
// hint, and the filter that restores the answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "config/config.h"
#include "privacy/filter.h"
#include "privacy/hit.h"
#include "privacy/redactor.h"
#include "privacy/shield.h"

namespace corvane::privacy {

struct ShieldedRequest {
  // The request must not go on: 413 (the decoded body passes the limit), 415 (a body the
  // shield cannot read) or 503 (the rules cannot be built), with the message.
  int refusal = 0;
  std::string reason;
  bool decoded = false;    // the body arrived compressed; the received body now holds it decoded
  bool rewritten = false;  // `body` is what goes upstream (otherwise the received body)
  std::string body;
  int count = 0;           // replacements, header values included
  std::vector<Hit> hits;   // one per real value
  std::unique_ptr<Filter> filter;  // restores the answer; null when the shield is off
};

// Header fields the protocol owns: never masked.
bool protocolHeader(std::string_view name);

// The steps after the header values: the body masked, the hint added, the answer's filter
// taken, the Redactor reset.
void shieldBody(ShieldedRequest& out, Redactor& red, const config::Config& cfg, std::string_view path,
                const std::string& received);
// Merges hits of one value into the list once.
void addHits(std::vector<Hit>& into, std::vector<Hit> more);

// The privacy steps for a request to `path` ("chat/completions", ...). `headers` (fields
// with `name` and `value`) are the client's, changed in place: the registered values in
// forwarded values masked, Content-Encoding dropped once the body is decoded. `received`
// is the body as read; a compressed one is replaced by its decoded bytes (at most
// `maxBody`). With the shield off nothing changes and no filter is made.
template <class HeaderList>
ShieldedRequest shieldRequest(Shield& shield, const std::shared_ptr<const config::Config>& cfg, std::string_view path,
                              HeaderList& headers, std::string& received, size_t maxBody);

// ---- implementation ----

// Decodes a compressed body in place; false (with the refusal in `out`) when it cannot.
bool decodeRequestBody(const std::vector<std::string>& contentEncodings, std::string& received, size_t maxBody,
                       ShieldedRequest& out);

template <class HeaderList>
ShieldedRequest shieldRequest(Shield& shield, const std::shared_ptr<const config::Config>& cfg, std::string_view path,
                              HeaderList& headers, std::string& received, size_t maxBody) {
  ShieldedRequest out;
  auto red = shield.redactor(cfg);
  if (!red) {
    out.refusal = 503;
    out.reason = "隐私保护规则无法建立,请求未发送: " + red.error().message;
    return out;
  }
  if (!red.value()) return out;  // privacy off
  Redactor& r = *red.value();
  if (r.Enabled()) {
    std::vector<std::string> encodings;
    for (const auto& h : headers)
      if (common::equalFold(h.name, "content-encoding")) encodings.push_back(h.value);
    if (!encodings.empty()) {
      if (!decodeRequestBody(encodings, received, maxBody, out)) return out;
      if (out.decoded)
        std::erase_if(headers, [](const auto& h) { return common::equalFold(h.name, "content-encoding"); });
    }
    for (auto& h : headers) {
      if (protocolHeader(h.name)) continue;
      auto masked = r.RedactHeader(h.value);
      if (masked.count == 0) continue;
      h.value = std::move(masked.body);
      out.count += masked.count;
      addHits(out.hits, std::move(masked.hits));
    }
  }
  shieldBody(out, r, *cfg, path, received);
  return out;
}

}  // namespace corvane::privacy
