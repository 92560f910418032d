#include "config/channel.h"

#include <curl/curl.h>

#include <memory>
#include <set>
#include <unordered_map>

#include "common/strings.h"

namespace corvane::config {

namespace {

struct ParsedURL {
  std::string scheme;
  std::string host;
};

// Parses with curl's URL parser. Unknown schemes are accepted here so that the caller's
// own scheme check decides, with its own message.
common::Result<ParsedURL> parseURL(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return common::Error{"out of memory"};
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return common::Error{curl_url_strerror(rc)};
  ParsedURL out;
  auto part = [&](CURLUPart which, std::string& dst) {
    char* s = nullptr;
    // A part the URL lacks leaves dst empty, which is how Validate notices a missing host. The
    // text is copied before curl's buffer is freed.
    if (curl_url_get(url.get(), which, &s, 0) == CURLUE_OK && s) dst = s;
    curl_free(s);
  };
  part(CURLUPART_SCHEME, out.scheme);
  part(CURLUPART_HOST, out.host);
  return out;
}

}  // namespace

Channel Channel::Normalize() const {
  Channel c = *this;
  c.Name = common::trimSpace(Name);
  // Spaces go first, because a trailing space would otherwise shield the slash from the second
  // trim.
  c.BaseURL = common::trimRightChars(common::trimSpace(BaseURL), "/");
  c.APIKey = common::trimSpace(APIKey);
  c.Kind = common::toLower(common::trimSpace(Kind));
  if (c.Kind != "openai" && c.Kind != "anthropic") c.Kind = "openai";
  c.AuthMode = common::toLower(common::trimSpace(AuthMode));
  // An unknown mode is cleared rather than given a fixed value, so EffectiveAuthMode picks one
  // from Kind.
  if (c.AuthMode != "bearer" && c.AuthMode != "x-api-key") c.AuthMode.clear();
  c.Models.clear();
  std::set<std::string> seen;
  for (const auto& m : Models) {
    std::string name = common::trimSpace(m);
    // The set holds lower-case names but the list keeps the first spelling: "Model-A", " model-a"
    // and "" leave just "Model-A".
    if (name.empty() || !seen.insert(common::toLower(name)).second) continue;
    c.Models.push_back(std::move(name));
  }
  if (c.Priority <= 0) c.Priority = 10;
  if (c.TimeoutSec <= 0) c.TimeoutSec = 900;
  if (c.FirstByteSec <= 0) c.FirstByteSec = kDefaultFirstByteSec;
  if (c.StreamIdleSec <= 0) c.StreamIdleSec = kDefaultStreamIdleSec;
  return c;
}

common::Status Channel::Validate() const {
  if (Name.empty()) return common::fail("渠道名称不能为空");
  if (BaseURL.empty()) return common::fail("Base URL 不能为空");
  auto url = parseURL(BaseURL);
  bool ok = url.ok() && (common::equalFold(url->scheme, "http") || common::equalFold(url->scheme, "https")) &&
            !url->host.empty();
  // curl reads "http:///host" as host "host"; the text itself names no host.
  if (ok) {
    auto sep = BaseURL.find("://");
    ok = sep != std::string::npos && sep + 3 < BaseURL.size() && BaseURL[sep + 3] != '/';
  }
  if (!ok) return common::fail("Base URL 不合法: " + BaseURL);
  if (APIKey.empty()) return common::fail("API Key 不能为空");
  return {};
}

bool Channel::HasModel(std::string_view model) const {
  // Only the wanted name is trimmed here; the stored names are compared as they stand, which
  // relies on Normalize having trimmed them.
  std::string want = common::toLower(common::trimSpace(model));
  for (const auto& m : Models)
    if (common::toLower(m) == want) return true;
  return false;
}

namespace {

// Why curl's URL parser refuses `base` (empty: it takes it), remembered for the few base
// URLs a thread meets, since every relayed call asks.
const std::string& baseURLFault(const std::string& base) {
  thread_local std::unordered_map<std::string, std::string> seen;
  if (auto it = seen.find(base); it != seen.end()) return it->second;
  if (seen.size() >= 64) seen.clear();
  auto url = parseURL(base);
  return seen.emplace(base, url ? std::string() : url.error().message).first->second;
}

}  // namespace

common::Result<std::string> Channel::Endpoint(std::string_view path) const {
  std::string base = common::trimRightChars(BaseURL, "/");
  if (base.empty()) return common::Error{"Base URL 为空"};
  if (const auto& fault = baseURLFault(base); !fault.empty()) return common::Error{fault};
  if (!common::endsWith(base, "/v1")) base += "/v1";
  return base + "/" + common::trimLeftChars(path, "/");
}

std::string Channel::EffectiveAuthMode() const {
  if (!AuthMode.empty()) return AuthMode;
  return Kind == "anthropic" ? "x-api-key" : "bearer";
}

AuthHeader Channel::authHeader() const {
  if (EffectiveAuthMode() == "x-api-key") return {"x-api-key", APIKey};
  return {"Authorization", "Bearer " + APIKey};
}

// The keys must match those in encode below, or a saved member would be ignored on the next load.
// The field set keeps references into c, so c must outlive it.
void describeFields(FieldSet& f, Channel& c) {
  f.add("id", c.ID);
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
  f.add("created_at", c.CreatedAt);
  f.add("updated_at", c.UpdatedAt);
}

json::object encode(const Channel& c) {
  json::object o;
  o["id"] = c.ID;
  o["name"] = c.Name;
  o["kind"] = c.Kind;
  o["base_url"] = c.BaseURL;
  o["api_key"] = c.APIKey;
  o["auth_mode"] = c.AuthMode;
  json::array models;
  for (const auto& m : c.Models) models.emplace_back(m);
  o["models"] = std::move(models);
  o["catch_all"] = c.CatchAll;
  o["enabled"] = c.Enabled;
  o["priority"] = c.Priority;
  o["timeout_sec"] = c.TimeoutSec;
  o["first_byte_sec"] = c.FirstByteSec;
  o["stream_idle_sec"] = c.StreamIdleSec;
  o["note"] = c.Note;
  o["created_at"] = c.CreatedAt;
  o["updated_at"] = c.UpdatedAt;
  return o;
}

}  // namespace corvane::config
