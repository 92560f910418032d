#include "privacy/event_restorer.h"

#include "privacy/answer_restore.h"

namespace corvane::privacy {

namespace {

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// A member as text for a stream's key: its JSON, or nothing when absent.
std::string keyPart(const json::object& o, const char* name) {
  const auto* v = o.if_contains(name);
  return v ? common::toJSON(*v) : std::string();
}

// The stream of a responses event: its kind (the type without ".delta" or ".done") and
// the item, output, content part and summary part it belongs to.
std::string responsesKey(std::string_view kind, const json::object& event) {
  std::string key = "r|";
  key += kind;
  for (const char* m : {"item_id", "output_index", "content_index", "summary_index"}) {
    key += '|';
    key += keyPart(event, m);
  }
  return key;
}

// Events after which no delta of the message or response is to come.
bool endsAll(std::string_view type) {
  return type == "message_delta" || type == "message_stop" || type == "error" || type == "response.completed" ||
         type == "response.failed" || type == "response.incomplete";
}

}  // namespace

SseEventRestorer::SseEventRestorer(const PairMap& pairs)
    : EventStreamFilter(pairs), text_(restoreTable(pairs, RestoreForm::text)) {}

void SseEventRestorer::finishEvents() {
  flushWhere("");
  // An event that broke off: what arrived of it goes out restored, as it came.
  std::string rest;
  for (const auto& l : event_) rest += l;
  rest += lines_.rest();
  event_.clear();
  emitRestored(rest);
}

void SseEventRestorer::passThrough(std::string_view bytes, bool lineEnds) {
  if (!event_.empty()) {
    std::string held;
    for (const auto& l : event_) held += l;
    event_.clear();
    eventSize_ = 0;
    emitRestored(held);
  }
  eventTooLong_ = true;  // the rest of this event follows as it comes
  out_ += raw_.Write(bytes);
  if (lineEnds) out_ += raw_.Flush();
}

void SseEventRestorer::readLine(std::string_view line) {
  bool blank = withoutLineEnd(line).empty();
  if (eventTooLong_) {
    emitRestored(line);
    if (blank) eventTooLong_ = false;
    return;
  }
  if (!blank && eventSize_ + line.size() > kMaxHeldEvent) {
    std::string held;
    for (const auto& l : event_) held += l;
    event_.clear();
    eventSize_ = 0;
    eventTooLong_ = true;
    emitRestored(held + std::string(line));
    return;
  }
  event_.emplace_back(line);
  eventSize_ += line.size();
  if (blank) endEvent();
}

void SseEventRestorer::endEvent() {
  const std::string* data = nullptr;
  int dataLines = 0;
  for (const auto& l : event_)
    if (l.starts_with("data:")) {
      data = &l;
      ++dataLines;
    }
  bool written = false;
  if (dataLines == 1) {
    std::string_view payload = withoutLineEnd(*data).substr(5);
    if (payload.starts_with(' ')) payload.remove_prefix(1);
    if (payload.find("\"type\"") != std::string_view::npos) {
      auto v = common::parseJSON(payload);
      if (v && v->is_object()) {
        json::object& event = v->get_object();
        const auto* t = event.if_contains("type");
        std::string type = t && t->is_string() ? std::string(t->get_string()) : std::string();
        // The text still held for a stream goes out before the event that ends it.
        if (type == "content_block_stop") {
          flushWhere("a|" + keyPart(event, "index") + "|");
        } else if (type.size() > 5 && type.ends_with(".done")) {
          flushWhere(responsesKey(std::string_view(type).substr(0, type.size() - 5), event));
        } else if (endsAll(type)) {
          flushWhere("");
        } else {
          written = rewriteDelta(event);
        }
      }
    }
  }
  if (!written) {
    std::string whole;
    for (const auto& l : event_) whole += l;
    emitRestored(whole);
  }
  event_.clear();
  eventSize_ = 0;
}

bool SseEventRestorer::rewriteDelta(json::object& event) {
  const auto* t = event.if_contains("type");
  std::string_view type = t->get_string();
  std::string key, field;
  json::string* text = nullptr;
  bool jsonText = false;
  if (type == "content_block_delta") {
    auto* d = event.if_contains("delta");
    if (!d || !d->is_object()) return false;
    for (const char* f : {"text", "partial_json", "thinking"})
      if (auto* v = d->get_object().if_contains(f); v && v->is_string()) {
        field = f;
        text = &v->get_string();
        break;
      }
    if (!text) return false;
    if (field == "thinking") {
      // A thinking block is signed: the upstream checks its text when the client sends it
      // back, so it stays as the model wrote it.
      for (const auto& l : event_) out_ += l;
      return true;
    }
    key = "a|" + keyPart(event, "index") + "|" + field;
    jsonText = field == "partial_json";
  } else if (type.size() > 6 && type.ends_with(".delta")) {
    auto* v = event.if_contains("delta");
    if (!v || !v->is_string()) return false;
    field = "delta";
    text = &v->get_string();
    key = responsesKey(type.substr(0, type.size() - 6), event);
    jsonText = type.find("arguments") != std::string_view::npos;
  } else {
    return false;
  }

  Stream& s = streams_[key];
  if (!s.filter) {
    s.filter = std::make_unique<RuneFilter>(std::make_unique<LiteralFilter>(jsonText ? json_ : text_));
    s.field = field;
  }
  s.otherLines.clear();
  for (const auto& l : event_)
    if (!l.starts_with("data:") && !withoutLineEnd(l).empty()) s.otherLines += l;
  std::string original(*text);
  std::string released = s.filter->Write(original);
  bool same = released == original;
  if (!same) *text = released;
  s.last = event;
  if (same) {
    for (const auto& l : event_) out_ += l;
  } else {
    out_ += s.otherLines;
    out_ += "data: ";
    common::appendJSON(out_, event);
    out_ += "\n\n";
  }
  return true;
}

void SseEventRestorer::flushStream(const std::string& key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  std::string rest = s.filter->Flush();
  if (rest.empty()) return;
  json::object event = s.last;
  if (s.field == "delta")
    event["delta"] = rest;
  else
    event["delta"].as_object()[s.field] = rest;
  out_ += s.otherLines;
  out_ += "data: ";
  common::appendJSON(out_, event);
  out_ += "\n\n";
}

void SseEventRestorer::flushWhere(const std::string& prefix) {
  for (auto it = streams_.lower_bound(prefix); it != streams_.end() && it->first.starts_with(prefix);) {
    flushStream(it->first);
    it = streams_.erase(it);
  }
}

void SseEventRestorer::emitRestored(std::string_view bytes) {
  // Line by line: a data line holding JSON by its structure (tool-call arguments, signed
  // thinking), any other line as text.
  for (size_t at = 0; at < bytes.size();) {
    size_t nl = bytes.find('\n', at);
    size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
    std::string_view line = bytes.substr(at, end - at);
    at = end;
    std::string_view content = withoutLineEnd(line);
    if (nl == std::string_view::npos || !content.starts_with("data:")) {  // unfinished, or no data
      out_ += restoreWhole(json_, line);
      continue;
    }
    size_t b = 5;
    if (b < content.size() && content[b] == ' ') ++b;
    out_ += line.substr(0, b);
    out_ += restoreJSON(json_, content.substr(b));
    out_ += line.substr(content.size());
  }
}

}  // namespace corvane::privacy
