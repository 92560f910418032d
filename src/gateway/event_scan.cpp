#include "gateway/event_scan.h"

#include <cmath>

#include "common/limits.h"
#include "common/strings.h"

namespace corvane::gateway {

std::optional<int64_t> toInt64(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return v.get_int64();
    case json::kind::uint64:
      if (v.get_uint64() > uint64_t(INT64_MAX)) return std::nullopt;
      return int64_t(v.get_uint64());
    case json::kind::double_: {
      double d = std::trunc(v.get_double());
      if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
      return int64_t(d);
    }
    default: return std::nullopt;
  }
}

void UsageReader::number(std::string_view key, const common::JsonNumber& value) {
  // The first count of each kind met in document order wins; only numbers are counts.
  if (!prompt_ && (key == "prompt_tokens" || key == "input_tokens")) prompt_ = toInt64(value.value());
  else if (!completion_ && (key == "completion_tokens" || key == "output_tokens")) completion_ = toInt64(value.value());
}

namespace {

// The readers of one event, called by skimJSON without virtual calls; usage is read from
// numbers only.
struct EventReaders {
  UsageReader& usage;
  verify::MetaReader* meta;  // null: usage only
  void beginObject(std::string_view key) {
    if (meta) meta->beginObject(key);
  }
  void endObject() {
    if (meta) meta->endObject();
  }
  void beginArray(std::string_view key) {
    if (meta) meta->beginArray(key);
  }
  void endArray() {
    if (meta) meta->endArray();
  }
  void string(std::string_view key, std::string_view value) {
    if (meta) meta->string(key, value);
  }
  void number(std::string_view key, const common::JsonNumber& value) {
    usage.number(key, value);
    if (meta) meta->number(key, value);
  }
  void literal(std::string_view key, const json::value& value) {
    if (meta) meta->literal(key, value);
  }
  // Values under other names change neither reader.
  bool quiet(std::string_view key) const {
    return meta ? !verify::MetaReader::readsValue(key) : !key.ends_with("_tokens");
  }
};

// Reads one document: as the last one with other values when `shape` holds one like it,
// else with the quick pass, else with the parser (every text that is not JSON comes to it).
// False when it is no JSON text.
bool readEvent(std::string_view text, UsageReader& usage, verify::MetaReader* meta, common::JsonShape* shape) {
  EventReaders readers{usage, meta};
  auto reset = [&] {
    usage.reset();
    if (meta) meta->reset();
  };
  if (shape && shape->replay(text, readers)) return true;
  reset();
  if (common::skimJSON(text, readers, shape)) return true;
  reset();
  if (!meta) return common::scanJSON(text, {&usage});
  return common::scanJSON(text, {&usage, meta});
}

// trimSpaceView without its call for the usual text: spaces, then a visible ASCII
// character, and another at the end.
std::string_view trimmed(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  s.remove_prefix(i);
  auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  return common::trimSpaceView(s);
}

// An unfinished line whose start already shows that it is no "data:" line (a comment, an
// event name, an id): nothing in it is read, so it need not be held.
bool notDataLine(std::string_view begun) {
  size_t i = 0;
  while (i < begun.size() && (begun[i] == ' ' || begun[i] == '\t' || begun[i] == '\r')) ++i;
  std::string_view start = begun.substr(i, 5);
  return std::string_view("data:").substr(0, start.size()) != start;
}

}  // namespace

bool readAnswerJSON(std::string_view body, UsageReader& usage, verify::MetaReader& meta) {
  return readEvent(body, usage, &meta, nullptr);
}

Usage parseUsageFromJSON(std::string_view bytes) {
  // Cheap exit for the many stream events that carry no counts at all.
  if (bytes.find("_tokens") == std::string_view::npos) return {};
  UsageReader reader;
  if (!readEvent(bytes, reader, nullptr, nullptr)) return {};
  return reader.result();
}

void SseScanner::feed(std::string_view chunk) {
  // Scan complete lines straight from the chunk; only an unfinished data line is kept, and
  // only up to the bound: a longer one is dropped and nothing is read from it.
  size_t start = 0;
  for (;;) {
    // (An empty line, between events, is found without a call.)
    size_t nl = start < chunk.size() && chunk[start] == '\n' ? start : chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view rest = chunk.substr(start, nl - start);
    if (!skipping_ && line_.size() + rest.size() <= common::kMaxEventLine) {
      if (line_.empty()) {
        scanLine(rest);
      } else {
        line_.append(rest);
        scanLine(line_);
      }
    }
    line_.clear();
    skipping_ = false;
    start = nl + 1;
  }
  std::string_view tail = chunk.substr(start);
  if (skipping_ || tail.empty()) return;
  bool notData = line_.empty() ? notDataLine(tail) : line_.size() < 16 && notDataLine(line_ + std::string(tail.substr(0, 16)));
  if (notData || line_.size() + tail.size() > common::kMaxEventLine) {
    std::string().swap(line_);  // give the memory back at once
    skipping_ = true;
    return;
  }
  line_.append(tail);
}

void SseScanner::scanLine(std::string_view raw) {
  std::string_view line = trimmed(raw);
  if (!line.starts_with("data:")) return;
  std::string_view payload = trimmed(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  Usage u;
  if (traits_) {
    // One pass reads both the usage and the traits.
    eventUsage_.reset();
    eventMeta_.reset();
    if (!readEvent(payload, eventUsage_, &eventMeta_, &shape_)) return;
    u = eventUsage_.result();
    const auto& m = eventMeta_.result();
    if (m.ContentChars + m.OutputChars + m.ReasoningChars > 0) ++textEvents_;
    verify::mergeStreamMeta(meta_, m);
  } else {
    u = parseUsageFromJSON(payload);
  }
  // A count an event reports replaces the earlier one; a count it leaves out is kept, since
  // Anthropic streams report input tokens at the start and output tokens at the end.
  if (u.Prompt > 0) usage_.Prompt = u.Prompt;
  if (u.Completion > 0) usage_.Completion = u.Completion;
}

}  // namespace corvane::gateway
