#include "verify/meta.h"

#include <algorithm>

#include "common/strings.h"

namespace corvane::verify {

namespace json = boost::json;

namespace {

// Adds a text's characters to an answer count, which stops growing past the cap.
void addChars(int64_t& total, int64_t chars) {
  if (chars <= 0 || total > kMaxContentChars - 1) return;
  total = std::min(total + chars, kMaxContentChars);
}

void addText(int64_t& total, std::string_view text) {
  if (text.empty() || total > kMaxContentChars - 1) return;
  addChars(total, common::countChars(text));
}

bool isAny(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void visitMeta(const json::value& v, RespMeta& m) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) visitMeta(e, m);
    return;
  }
  if (!v.is_object()) return;
  const auto& o = v.get_object();
  std::string_view type;
  if (auto* t = o.if_contains("type"); t && t->is_string()) type = t->get_string();
  if (auto* s = o.if_contains("model"); s && s->is_string() && !s->get_string().empty() && m.Model.empty())
    m.Model = s->get_string();
  if (auto* s = o.if_contains("system_fingerprint");
      s && s->is_string() && !s->get_string().empty() && m.Fingerprint.empty())
    m.Fingerprint = s->get_string();
  if (o.contains("reasoning_content") || o.contains("reasoning") || o.contains("thinking_content") ||
      type == "thinking" || type == "thinking_delta")
    m.Reasoning = true;
  if (auto* c = o.if_contains("content"); c && c->is_string()) addText(m.ContentChars, c->get_string());
  if (auto* t = o.if_contains("text"); t && t->is_string() && (type == "text" || type == "text_delta"))
    addText(m.ContentChars, t->get_string());
  for (const auto& kv : o)
    if (isAny(kv.key(), {"data", "delta", "input", "output", "system", "choices", "content", "message",
                         "instructions"}))
      visitMeta(kv.value(), m);
}

// Names whose string values count as prompt text, and the parents under which they count.
bool promptTextName(std::string_view n) {
  return isAny(n, {"text", "query", "prompt", "system", "content", "instructions"});
}
bool promptTextParent(std::string_view n) {
  return n.empty() || isAny(n, {"input", "system", "content", "messages", "instructions"});
}
bool promptContainer(std::string_view n) {
  return isAny(n, {"input", "tools", "system", "content", "messages", "tool_use", "instructions"});
}

void visitPrompt(const json::value& v, std::string_view parent, int64_t& total) {
  if (total >= kMaxPromptChars) return;
  if (v.is_array()) {
    for (const auto& e : v.get_array()) visitPrompt(e, parent, total);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& kv : v.get_object()) {
    std::string_view name = kv.key();
    const json::value& val = kv.value();
    if (val.is_string() && !val.get_string().empty() && promptTextName(name) && promptTextParent(parent)) {
      total += common::countChars(val.get_string());
      continue;
    }
    if (promptContainer(name)) visitPrompt(val, name, total);
  }
}

}  // namespace

RespMeta collectJSONMeta(const json::value& doc) {
  RespMeta m;
  visitMeta(doc, m);
  return m;
}

RespMeta collectJSONMeta(std::string_view body) {
  auto doc = common::parseJSON(body);
  if (!doc) return {};
  return collectJSONMeta(doc.value());
}

void mergeStreamMeta(RespMeta& total, const RespMeta& event) {
  if (total.Model.empty()) total.Model = event.Model;
  if (total.Fingerprint.empty()) total.Fingerprint = event.Fingerprint;
  total.Reasoning = total.Reasoning || event.Reasoning;
  addChars(total.ContentChars, event.ContentChars);
}

int64_t countPromptChars(std::string_view body) {
  auto doc = common::parseJSON(body);
  if (!doc) return 0;
  int64_t total = 0;
  visitPrompt(doc.value(), "", total);
  return std::min(total, kMaxPromptChars);
}

uint64_t hashRequest(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace corvane::verify
