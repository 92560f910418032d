#include "privacy/chat_rewriter.h"

#include <cmath>

#include "common/strings.h"

namespace corvane::privacy {

namespace {

// A tool-call index as an integer: whole numbers as they are, others truncated.
int64_t indexOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return int64_t(v.get_uint64());
  if (v.is_double() && std::abs(v.get_double()) < 9e18) return int64_t(v.get_double());
  return 0;
}

void appendEvent(std::string& out, const json::value& v) {
  out += "data: ";
  common::appendJSON(out, v, common::JsonStyle{.sortKeys = true});
  out += "\n\n";
}

}  // namespace

SseChatRewriter::SseChatRewriter(const PairMap& pairs)
    : EventStreamFilter(pairs),
      text_(std::make_shared<const RestoreTable>(pairs, RestoreForm::text)),
      content_(newFilter(text_)),
      reason_(newFilter(text_)) {}

std::unique_ptr<Filter> SseChatRewriter::newFilter(const std::shared_ptr<const RestoreTable>& table) const {
  return std::make_unique<RuneFilter>(std::make_unique<LiteralFilter>(table));
}

void SseChatRewriter::finishEvents() {
  flushAll();
  // An answer that broke off mid-line: what arrived of it goes out as it came, restored.
  out_ += raw_.Write(lines_.rest());
}

void SseChatRewriter::passThrough(std::string_view bytes, bool lineEnds) {
  out_ += raw_.Write(bytes);
  if (!lineEnds) return;
  // Blank lines are not forwarded: the line gets one of its own to stand as an event.
  out_ += raw_.Flush();
  out_ += "\n";
}

void SseChatRewriter::readLine(std::string_view raw) {
  std::string line = common::trimSpace(raw);
  std::string_view s = line;
  std::string payload;
  if (s.starts_with("data:")) {
    payload = common::trimSpace(s.substr(5));
    s = payload;
  }
  if (s.empty()) return;
  if (s == "[DONE]") {
    out_ += "data: [DONE]\n\n";
    return;
  }
  auto v = common::parseJSON(s);
  if (!v || !v->is_object()) return;  // event names, comments and the like are not forwarded
  process(v->get_object());
}

void SseChatRewriter::process(json::object& event) {
  if (auto* id = event.if_contains("id"); id && id->is_string() && !id->get_string().empty()) {
    id_ = id->get_string();
    const auto* model = event.if_contains("model");
    model_ = model && model->is_string() ? std::string(model->get_string()) : std::string();
    const auto* created = event.if_contains("created");
    created_ = created ? *created : json::value(nullptr);
  }
  const auto* choices = event.if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) {
    flushAll();
    emitRaw(event);
    return;
  }
  const auto& first = choices->get_array()[0];
  if (!first.is_object()) return;
  const auto& choice = first.get_object();
  json::value finish = nullptr;
  if (const auto* f = choice.if_contains("finish_reason"); f && !f->is_null()) finish = *f;
  static const json::object kNone;
  const auto* d = choice.if_contains("delta");
  const json::object& delta = d && d->is_object() ? d->get_object() : kNone;

  json::object out;
  if (const auto* role = delta.if_contains("role"); role && role->is_string() && !role->get_string().empty())
    out["role"] = *role;
  auto feedText = [&](const char* field, Filter& filter) {
    const auto* v = delta.if_contains(field);
    if (!v || !v->is_string() || v->get_string().empty()) return;
    std::string released = filter.Write(v->get_string());
    if (!released.empty()) out[field] = released;
  };
  feedText("content", *content_);
  feedText("reasoning_content", *reason_);
  if (const auto* calls = delta.if_contains("tool_calls"); calls && calls->is_array()) {
    json::array entries;
    for (const auto& el : calls->get_array()) {
      if (!el.is_object()) continue;
      json::value entry = toolCall(el.get_object());
      if (!entry.is_null()) entries.push_back(std::move(entry));
    }
    if (!entries.empty()) out["tool_calls"] = std::move(entries);
  }

  if (!finish.is_null()) {
    if (!out.empty()) emitEvent(std::move(out), nullptr);
    flushAll();
    emitEvent({}, std::move(finish));
  } else if (!out.empty()) {
    emitEvent(std::move(out), nullptr);
  }
}

json::value SseChatRewriter::toolCall(const json::object& el) {
  const auto* index = el.if_contains("index");
  int64_t idx = index && index->is_number() ? indexOf(*index) : 0;
  const auto* id = el.if_contains("id");
  bool opens = id && !id->is_null();
  const auto* fn = el.if_contains("function");
  const json::object* function = fn && fn->is_object() ? &fn->get_object() : nullptr;

  ToolCall& call = tools_[idx];
  if (!call.args) call.args = newFilter(json_);
  if (opens) {
    flushArgs(idx);  // bytes still held for an earlier call under this index
    call.id = *id;
    const auto* type = el.if_contains("type");
    call.type = type ? *type : json::value(nullptr);
    if (function) {
      const auto* name = function->if_contains("name");
      call.fn = name ? *name : json::value(nullptr);
    }
    toolIdx_ = idx;
  }
  std::string args;
  if (function)
    if (const auto* a = function->if_contains("arguments"); a && a->is_string() && !a->get_string().empty())
      args = call.args->Write(a->get_string());

  if (opens) {
    json::object f;
    if (!call.fn.is_null()) f["name"] = call.fn;
    f["arguments"] = args;
    json::object entry{{"index", idx}, {"id", call.id}};
    if (!call.type.is_null()) entry["type"] = call.type;
    entry["function"] = std::move(f);
    return entry;
  }
  if (args.empty() && idx == toolIdx_) return nullptr;
  return json::object{{"index", idx}, {"function", json::object{{"arguments", args}}}};
}

void SseChatRewriter::flushFeed(Filter& filter, const char* field) {
  std::string rest = filter.Flush();
  if (!rest.empty()) emitEvent(json::object{{field, rest}}, nullptr);
}

void SseChatRewriter::flushArgs(int64_t index) {
  ToolCall& call = tools_[index];
  if (!call.args) return;
  std::string rest = call.args->Flush();
  if (rest.empty()) return;
  json::object entry{{"index", index}, {"function", json::object{{"arguments", rest}}}};
  if (!call.id.is_null()) entry["id"] = call.id;
  emitEvent(json::object{{"tool_calls", json::array{std::move(entry)}}}, nullptr);
}

void SseChatRewriter::flushAll() {
  flushFeed(*content_, "content");
  flushFeed(*reason_, "reasoning_content");
  for (auto& [index, call] : tools_) flushArgs(index);
}

void SseChatRewriter::emitRaw(const json::value& event) { appendEvent(out_, event); }

void SseChatRewriter::emitEvent(json::object delta, json::value finish) {
  json::object chunk;
  chunk["id"] = id_.empty() ? "chatcmpl-relay" : id_;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = created_;
  chunk["model"] = model_;
  chunk["choices"] = json::array{
      json::object{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}};
  appendEvent(out_, chunk);
}

}  // namespace corvane::privacy
