#include "verify/meta.h"

#include <algorithm>

#include "common/strings.h"

namespace corvane::verify {

namespace {

// Adds a text's characters to an answer count, which stops growing past the cap.
void addChars(int64_t& total, int64_t chars) {
  if (chars <= 0 || total > kMaxContentChars - 1) return;
  total = std::min(total + chars, kMaxContentChars);
}

bool isAny(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Members whose values are looked into for traits. Every key of every stream event is
// checked, so the length is looked at first.
bool metaContainer(std::string_view n) {
  switch (n.size()) {
    case 4: return n == "data";
    case 5: return n == "delta" || n == "input";
    case 6: return n == "output" || n == "system";
    case 7: return n == "choices" || n == "content" || n == "message";
    case 12: return n == "instructions";
  }
  return false;
}

bool reasoningMember(std::string_view n) {
  switch (n.size()) {
    case 9: return n == "reasoning";
    case 16: return n == "thinking_content";
    case 17: return n == "reasoning_content";
  }
  return false;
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

// Counts the prompt characters: strings named like prompt text, in objects reached
// through containers named like prompt parts.

}  // namespace

void MetaReader::reset() {
  depth_ = 0;
  meta_ = {};
}

void MetaReader::open(std::string_view key, bool object) {
  member(key);
  bool visited = depth_ == 0 || (stack_[depth_ - 1].visited && (!stack_[depth_ - 1].object || metaContainer(key)));
  if (depth_ == stack_.size()) stack_.emplace_back();
  Frame& f = stack_[depth_++];
  f.object = object;
  f.visited = visited;
  f.type = Type::other;
  f.textChars = 0;
  f.model.clear();
  f.fingerprint.clear();
  f.innerModel.clear();
  f.innerFingerprint.clear();
}

void MetaReader::close() {
  Frame& f = stack_[--depth_];
  if (!f.visited) return;
  if (f.type == Type::thinking) meta_.Reasoning = true;
  if (f.type == Type::text) addChars(meta_.ContentChars, f.textChars);
  // An object's own model comes before anything found inside it; inside, the first found
  // in document order.
  const std::string& model = f.model.empty() ? f.innerModel : f.model;
  const std::string& fingerprint = f.fingerprint.empty() ? f.innerFingerprint : f.fingerprint;
  if (depth_ == 0) {
    meta_.Model = model;
    meta_.Fingerprint = fingerprint;
    return;
  }
  Frame& parent = stack_[depth_ - 1];
  if (parent.innerModel.empty()) parent.innerModel = model;
  if (parent.innerFingerprint.empty()) parent.innerFingerprint = fingerprint;
}

void MetaReader::member(std::string_view key) {
  if (depth_ == 0 || !stack_[depth_ - 1].object || !stack_[depth_ - 1].visited) return;
  if (reasoningMember(key)) meta_.Reasoning = true;
}

void MetaReader::string(std::string_view key, std::string_view value) {
  if (depth_ == 0 || !stack_[depth_ - 1].object || !stack_[depth_ - 1].visited) return;
  Frame& top = stack_[depth_ - 1];
  switch (key.size()) {
    case 4:
      if (key == "type") {
        if (value == "text" || value == "text_delta") top.type = Type::text;
        else if (value == "thinking" || value == "thinking_delta") top.type = Type::thinking;
        else top.type = Type::other;
      } else if (key == "text") {
        top.textChars = common::countChars(value);
      }
      return;
    case 5:
      if (key == "model" && top.model.empty()) top.model = value;
      return;
    case 7:
      if (key == "content" && !value.empty() && meta_.ContentChars <= kMaxContentChars - 1)
        addChars(meta_.ContentChars, common::countChars(value));
      return;
    case 18:
      if (key == "system_fingerprint" && top.fingerprint.empty()) top.fingerprint = value;
      return;
  }
  member(key);
}

RespMeta collectJSONMeta(std::string_view body) {
  MetaReader reader;
  if (!common::scanJSON(body, {&reader})) return {};
  return reader.result();
}

void mergeStreamMeta(RespMeta& total, const RespMeta& event) {
  if (total.Model.empty()) total.Model = event.Model;
  if (total.Fingerprint.empty()) total.Fingerprint = event.Fingerprint;
  total.Reasoning = total.Reasoning || event.Reasoning;
  addChars(total.ContentChars, event.ContentChars);
}

void PromptReader::string(std::string_view key, std::string_view value) {
  if (stack_.empty() || total_ >= kMaxPromptChars) return;
  const Frame& top = stack_.back();
  if (top.object && top.visited && !value.empty() && promptTextName(key) && promptTextParent(top.parent))
    total_ += common::countChars(value);
}

int64_t PromptReader::total() const { return std::min(total_, kMaxPromptChars); }

void PromptReader::open(std::string_view key, bool object) {
  Frame f{object, true, ""};
  if (!stack_.empty()) {
    const Frame& top = stack_.back();
    if (top.object) {
      f.visited = top.visited && promptContainer(key);
      f.parent = key;
    } else {
      f.visited = top.visited;
      f.parent = top.parent;
    }
  }
  stack_.push_back(std::move(f));
}

int64_t countPromptChars(std::string_view body) {
  PromptReader reader;
  if (!common::scanJSON(body, {&reader})) return 0;
  return reader.total();
}

uint64_t hashRequest(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace corvane::verify
