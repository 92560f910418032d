#include "privacy/chat_rewriter.h"

#include <cmath>

#include "common/json_scan.h"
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

constexpr common::JsonStyle kSorted{.sortKeys = true};

void appendEvent(std::string& out, const json::value& v) {
  out += "data: ";
  common::appendJSON(out, v, kSorted);
  out += "\n\n";
}

std::string_view stringOr(const json::value* v) {
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

}  // namespace

// Reads a chunk in one pass and says whether it has the common form that `Chunk` describes
// whole: an object whose `choices` is a list with an object first, a `delta` object (or
// none) without tool calls, no member the rewriter reads given twice, and `created` and
// `finish_reason` not containers. Anything else is left to the full parse.
class SseChatRewriter::ChunkReader : public common::JsonReader {
 public:
  bool read(std::string_view text, Chunk& c) {
    stack_.clear();
    seen_ = 0;
    choices_ = 0;
    plain_ = true;
    firstChoice_ = false;
    idString_ = modelString_ = false;
    created_ = nullptr;
    finish_ = nullptr;
    role_.clear();
    content_.clear();
    reasoning_.clear();
    if (!common::scanJSON(text, {this}) || !plain_ || !firstChoice_) return false;
    c.hasId = idString_ && !id_.empty();
    c.id = id_;
    c.model = modelString_ ? std::string_view(model_) : std::string_view();
    c.created = created_;
    c.role = role_;
    c.content = content_;
    c.reasoning = reasoning_;
    c.finish = finish_;
    c.toolCalls = nullptr;
    return true;
  }

  void beginObject(std::string_view key) override { open(key, true); }
  void beginArray(std::string_view key) override { open(key, false); }
  void endObject() override { stack_.pop_back(); }
  void endArray() override { stack_.pop_back(); }
  void string(std::string_view key, std::string_view v) override {
    switch (scalar(key)) {
      case Field::id: idString_ = true; id_.assign(v); break;
      case Field::model: modelString_ = true; model_.assign(v); break;
      case Field::created: created_ = json::string(v); break;
      case Field::finish: finish_ = json::string(v); break;
      case Field::role: role_.assign(v); break;
      case Field::content: content_.assign(v); break;
      case Field::reasoning: reasoning_.assign(v); break;
      default: break;
    }
  }
  void number(std::string_view key, const json::value& v) override { other(key, v); }
  void literal(std::string_view key, const json::value& v) override { other(key, v); }

 private:
  enum class At : uint8_t { other, root, choices, choice, delta };
  enum class Field : uint8_t { none, id, model, created, choices, delta, finish, role, content, reasoning, tools };

  // The member `key` of the innermost container, as one the rewriter reads.
  Field fieldOf(std::string_view key) const {
    if (stack_.empty()) return Field::none;
    switch (stack_.back()) {
      case At::root:
        if (key == "id") return Field::id;
        if (key == "model") return Field::model;
        if (key == "created") return Field::created;
        if (key == "choices") return Field::choices;
        return Field::none;
      case At::choice:
        if (key == "delta") return Field::delta;
        if (key == "finish_reason") return Field::finish;
        return Field::none;
      case At::delta:
        if (key == "role") return Field::role;
        if (key == "content") return Field::content;
        if (key == "reasoning_content") return Field::reasoning;
        if (key == "tool_calls") return Field::tools;
        return Field::none;
      default: return Field::none;
    }
  }
  // Notes a value met: which field it is (none for the rest), once only.
  Field member(std::string_view key) {
    Field f = fieldOf(key);
    if (f == Field::none) return f;
    unsigned bit = 1u << unsigned(f);
    if (seen_ & bit) plain_ = false;
    seen_ |= bit;
    return f;
  }
  // The first element of `choices` is the only one read.
  bool firstElement() { return !stack_.empty() && stack_.back() == At::choices && choices_++ == 0; }

  void open(std::string_view key, bool object) {
    At at = At::other;
    if (stack_.empty()) {
      if (object) at = At::root;
      else plain_ = false;
    } else if (firstElement()) {
      if (object) at = At::choice, firstChoice_ = true;
      else plain_ = false;
    } else {
      switch (member(key)) {
        case Field::choices: if (object) plain_ = false; else at = At::choices; break;
        case Field::delta: if (object) at = At::delta; else plain_ = false; break;
        case Field::created: case Field::finish: case Field::tools: plain_ = false; break;
        default: break;  // an id, model or text that is not a string is not read
      }
    }
    stack_.push_back(at);
  }
  Field scalar(std::string_view key) {
    if (firstElement()) {
      plain_ = false;
      return Field::none;
    }
    Field f = member(key);
    if (f == Field::choices || f == Field::delta || f == Field::tools) plain_ = false;
    return f;
  }
  void other(std::string_view key, const json::value& v) {
    switch (scalar(key)) {
      case Field::created: created_ = v; break;
      case Field::finish: finish_ = v; break;
      default: break;
    }
  }

  std::vector<At> stack_;
  unsigned seen_ = 0;
  size_t choices_ = 0;
  bool plain_ = true, firstChoice_ = false, idString_ = false, modelString_ = false;
  std::string id_, model_, role_, content_, reasoning_;
  json::value created_, finish_;
};

SseChatRewriter::SseChatRewriter(const PairMap& pairs)
    : EventStreamFilter(pairs),
      text_(restoreTable(pairs, RestoreForm::text)),
      content_(newFilter(text_)),
      reason_(newFilter(text_)),
      reader_(std::make_unique<ChunkReader>()) {
  writeIdentity();
}

SseChatRewriter::~SseChatRewriter() = default;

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
  std::string_view s = common::trimSpaceView(raw);
  if (s.starts_with("data:")) s = common::trimSpaceView(s.substr(5));
  if (s.empty()) return;
  if (s == "[DONE]") {
    out_ += "data: [DONE]\n\n";
    return;
  }
  Chunk chunk;
  if (reader_->read(s, chunk)) return process(chunk);
  auto v = common::parseJSON(s);
  if (!v || !v->is_object()) return;  // event names, comments and the like are not forwarded
  processParsed(v->get_object());
}

void SseChatRewriter::processParsed(const json::object& event) {
  Chunk c;
  if (const auto* id = event.if_contains("id"); id && id->is_string() && !id->get_string().empty()) {
    c.hasId = true;
    c.id = id->get_string();
    c.model = stringOr(event.if_contains("model"));
    if (const auto* created = event.if_contains("created")) c.created = *created;
  }
  const auto* choices = event.if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) {
    setIdentity(c);
    flushAll();
    emitRaw(event);
    return;
  }
  const auto& first = choices->get_array()[0];
  if (!first.is_object()) {
    setIdentity(c);
    return;
  }
  const auto& choice = first.get_object();
  if (const auto* f = choice.if_contains("finish_reason")) c.finish = *f;
  if (const auto* d = choice.if_contains("delta"); d && d->is_object()) {
    const auto& delta = d->get_object();
    c.role = stringOr(delta.if_contains("role"));
    c.content = stringOr(delta.if_contains("content"));
    c.reasoning = stringOr(delta.if_contains("reasoning_content"));
    if (const auto* calls = delta.if_contains("tool_calls"); calls && calls->is_array()) c.toolCalls = &calls->get_array();
  }
  process(c);
}

void SseChatRewriter::setIdentity(const Chunk& c) {
  if (!c.hasId) return;
  if (id_ == c.id && model_ == c.model && created_ == c.created) return;
  id_ = c.id;
  model_ = c.model;
  created_ = c.created;
  writeIdentity();
}

void SseChatRewriter::writeIdentity() {
  identity_ = ",\"created\":";
  common::appendJSON(identity_, created_, kSorted);
  identity_ += ",\"id\":";
  common::appendJSONString(identity_, id_.empty() ? std::string_view("chatcmpl-relay") : std::string_view(id_));
  identity_ += ",\"model\":";
  common::appendJSONString(identity_, model_);
  identity_ += ",\"object\":\"chat.completion.chunk\"}\n\n";
}

void SseChatRewriter::process(const Chunk& c) {
  setIdentity(c);
  Delta out;
  out.role = c.role;
  auto feedText = [](std::string_view text, Filter& filter, std::string& released) {
    if (!text.empty()) released = filter.Write(text);
  };
  feedText(c.content, *content_, out.content);
  feedText(c.reasoning, *reason_, out.reasoning);
  if (c.toolCalls)
    for (const auto& el : *c.toolCalls) {
      if (!el.is_object()) continue;
      json::value entry = toolCall(el.get_object());
      if (!entry.is_null()) out.toolCalls.push_back(std::move(entry));
    }

  bool some = !out.role.empty() || !out.content.empty() || !out.reasoning.empty() || !out.toolCalls.empty();
  if (!c.finish.is_null()) {
    if (some) emitEvent(out, nullptr);
    flushAll();
    emitEvent({}, c.finish);
  } else if (some) {
    emitEvent(out, nullptr);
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

void SseChatRewriter::flushFeed(Filter& filter, std::string Delta::*field) {
  Delta d;
  d.*field = filter.Flush();
  if (!(d.*field).empty()) emitEvent(d, nullptr);
}

void SseChatRewriter::flushArgs(int64_t index) {
  ToolCall& call = tools_[index];
  if (!call.args) return;
  std::string rest = call.args->Flush();
  if (rest.empty()) return;
  json::object entry{{"index", index}, {"function", json::object{{"arguments", rest}}}};
  if (!call.id.is_null()) entry["id"] = call.id;
  Delta d;
  d.toolCalls.push_back(std::move(entry));
  emitEvent(d, nullptr);
}

void SseChatRewriter::flushAll() {
  flushFeed(*content_, &Delta::content);
  flushFeed(*reason_, &Delta::reasoning);
  for (auto& [index, call] : tools_) flushArgs(index);
}

void SseChatRewriter::emitRaw(const json::value& event) { appendEvent(out_, event); }

// The synthesized chunk, written directly in key order: choices, created, id, model, object.
void SseChatRewriter::emitEvent(const Delta& d, const json::value& finish) {
  out_ += "data: {\"choices\":[{\"delta\":{";
  bool first = true;
  auto member = [&](std::string_view key) {
    if (!first) out_ += ',';
    first = false;
    out_ += key;
  };
  if (!d.content.empty()) member("\"content\":"), common::appendJSONString(out_, d.content);
  if (!d.reasoning.empty()) member("\"reasoning_content\":"), common::appendJSONString(out_, d.reasoning);
  if (!d.role.empty()) member("\"role\":"), common::appendJSONString(out_, d.role);
  if (!d.toolCalls.empty()) member("\"tool_calls\":"), common::appendJSON(out_, d.toolCalls, kSorted);
  out_ += "},\"finish_reason\":";
  common::appendJSON(out_, finish, kSorted);
  out_ += ",\"index\":0}]";
  out_ += identity_;
}

}  // namespace corvane::privacy
