#include "support/event_reference.h"

#include <algorithm>
#include <cmath>

#include "common/limits.h"
#include "common/strings.h"

namespace corvane::reference {

using verify::countCharsCJK;
using verify::kMaxContentChars;
using verify::mergeStreamMeta;

namespace {

// Adds a text's characters to an answer count, which stops growing past the cap.
void addChars(int64_t& total, int64_t chars) {
  if (chars <= 0 || total > kMaxContentChars - 1) return;
  total = std::min(total + chars, kMaxContentChars);
}

// Adds text and its CJK characters to a count; the CJK count only grows with the total, so
// that their share stays meaningful once the cap is reached.
void addText(int64_t& total, int64_t& totalCJK, int64_t chars, int64_t cjk) {
  if (chars <= 0 || total > kMaxContentChars - 1) return;
  int64_t room = kMaxContentChars - total;
  addChars(total, chars);
  totalCJK += chars <= room ? cjk : cjk * room / chars;
}
void addAnswer(RespMeta& m, int64_t& total, int64_t chars, int64_t cjk) { addText(total, m.AnswerCJK, chars, cjk); }
void addReasoning(RespMeta& m, int64_t chars, int64_t cjk) { addText(m.ReasoningChars, m.ReasoningCJK, chars, cjk); }

// Members whose values are looked into for traits. Every key of every stream event is
// checked, so the length is looked at first.
bool metaContainer(std::string_view n) {
  switch (n.size()) {
    case 4: return n == "data";
    case 5: return n == "delta" || n == "input";
    case 6: return n == "output" || n == "system";
    case 7: return n == "choices" || n == "content" || n == "message" || n == "summary";
    case 8: return n == "response";
    case 12: return n == "instructions";
    case 13: return n == "content_block";
  }
  return n == "item";
}

bool reasoningMember(std::string_view n) {
  switch (n.size()) {
    case 9: return n == "reasoning";
    case 16: return n == "thinking_content";
    case 17: return n == "reasoning_content";
  }
  return false;
}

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

// An unfinished line whose start already shows that it is no "data:" line (a comment, an
// event name, an id): nothing in it is read, so it need not be held.
bool notDataLine(std::string_view begun) {
  size_t i = 0;
  while (i < begun.size() && (begun[i] == ' ' || begun[i] == '\t' || begun[i] == '\r')) ++i;
  std::string_view start = begun.substr(i, 5);
  return std::string_view("data:").substr(0, start.size()) != start;
}

}  // namespace

void UsageReader::number(std::string_view key, const json::value& value) {
  // The first count of each kind met in document order wins; only numbers are counts.
  if (!prompt_ && (key == "prompt_tokens" || key == "input_tokens")) prompt_ = toInt64(value);
  else if (!completion_ && (key == "completion_tokens" || key == "output_tokens")) completion_ = toInt64(value);
}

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
  f.via = key == "output" ? Via::output : key == "content" ? Via::content : Via::other;
  f.type = Type::other;
  f.textChars = f.textCJK = f.thinkingChars = f.thinkingCJK = f.deltaChars = f.deltaCJK = 0;
  f.model.clear();
  f.fingerprint.clear();
  f.innerModel.clear();
  f.innerFingerprint.clear();
}

void MetaReader::close() {
  Frame& f = stack_[--depth_];
  if (!f.visited) return;
  switch (f.type) {
    case Type::thinking:
      meta_.Reasoning = true;
      addReasoning(meta_, f.thinkingChars, f.thinkingCJK);
      break;
    case Type::text: addAnswer(meta_, meta_.ContentChars, f.textChars, f.textCJK); break;
    case Type::outputText:
      // The parts of a whole responses-style answer (output[].content[]); the same parts
      // repeated inside the events of a stream are not counted again.
      if (depth_ == 4 && stack_[3].via == Via::content && stack_[1].via == Via::output)
        addAnswer(meta_, meta_.OutputChars, f.textChars, f.textCJK);
      break;
    case Type::outputDelta: addAnswer(meta_, meta_.OutputChars, f.deltaChars, f.deltaCJK); break;
    case Type::reasoningText:
      // Summary and reasoning parts of a whole responses-style answer (output[].summary[]
      // or output[].content[]); a stream's events repeat them after their deltas.
      if (depth_ == 4 && stack_[1].via == Via::output) addReasoning(meta_, f.textChars, f.textCJK);
      else meta_.ReasoningSeen = true;
      break;
    case Type::reasoningDelta: addReasoning(meta_, f.deltaChars, f.deltaCJK); break;
    case Type::reasoningItem: meta_.ReasoningSeen = true; break;
    case Type::other: break;
  }
  if (meta_.ReasoningChars > 0) meta_.ReasoningSeen = true;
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

// Token counts sit in "usage", which is not visited: they are read wherever they are.
void MetaReader::numberAnywhere(std::string_view key, const boost::json::value& value) {
  if (key.size() < 16 || !key.ends_with("_tokens")) return;
  int64_t n = 0;
  if (auto i = value.if_int64()) n = *i;
  // Converting a double beyond int64 is undefined; it gave a negative number, no count.
  else if (value.is_double() && value.get_double() >= -0x1p63 && value.get_double() < 0x1p63) n = int64_t(value.get_double());
  if (n <= 0) return;
  if (key == "reasoning_tokens") meta_.ReasoningTok = n, meta_.ReasoningSeen = true;
  else if (key == "cache_read_input_tokens" || key == "cache_creation_input_tokens") meta_.CacheTok = int64_t(uint64_t(meta_.CacheTok) + uint64_t(n));  // the sum wrapped
}

void MetaReader::string(std::string_view key, std::string_view value) {
  if (depth_ == 0 || !stack_[depth_ - 1].object || !stack_[depth_ - 1].visited) return;
  Frame& top = stack_[depth_ - 1];
  switch (key.size()) {
    case 4:
      if (key == "type") {
        if (value == "text" || value == "text_delta") top.type = Type::text;
        else if (value == "thinking" || value == "thinking_delta") top.type = Type::thinking;
        else if (value == "output_text") top.type = Type::outputText;
        else if (value == "response.output_text.delta") top.type = Type::outputDelta;
        else if (value == "summary_text" || value == "reasoning_text") top.type = Type::reasoningText;
        else if (value == "response.reasoning_summary_text.delta" || value == "response.reasoning_text.delta")
          top.type = Type::reasoningDelta;
        else if (value == "reasoning" || value == "redacted_thinking") top.type = Type::reasoningItem;
        else top.type = Type::other;
      } else if (key == "text") {
        top.textChars = countCharsCJK(value, top.textCJK);
      }
      return;
    case 5:
      if (key == "model" && top.model.empty()) top.model = value;
      else if (key == "delta") top.deltaChars = countCharsCJK(value, top.deltaCJK);
      return;
    case 7:
      if (key == "content" && !value.empty() && meta_.ContentChars <= kMaxContentChars - 1) {
        int64_t cjk = 0;
        int64_t chars = countCharsCJK(value, cjk);
        addAnswer(meta_, meta_.ContentChars, chars, cjk);
      }
      return;
    case 8:
      if (key == "thinking") top.thinkingChars = countCharsCJK(value, top.thinkingCJK);
      return;
    case 18:
      if (key == "system_fingerprint" && top.fingerprint.empty()) top.fingerprint = value;
      return;
  }
  if (reasoningMember(key)) {
    int64_t cjk = 0;
    int64_t chars = countCharsCJK(value, cjk);
    addReasoning(meta_, chars, cjk);
  }
  member(key);
}

RespMeta collectJSONMeta(std::string_view body) {
  MetaReader reader;
  if (!common::scanJSON(body, {&reader})) return {};
  return reader.result();
}

Usage parseUsageFromJSON(std::string_view bytes) {
  // Cheap exit for the many stream events that carry no counts at all.
  if (bytes.find("_tokens") == std::string_view::npos) return {};
  UsageReader reader;
  if (!common::scanJSON(bytes, {&reader})) return {};
  return reader.result();
}

void SseScanner::feed(std::string_view chunk) {
  // Scan complete lines straight from the chunk; only an unfinished data line is kept, and
  // only up to the bound: a longer one is dropped and nothing is read from it.
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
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
  std::string_view line = common::trimSpaceView(raw);
  if (!line.starts_with("data:")) return;
  std::string_view payload = common::trimSpaceView(line.substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  Usage u;
  if (traits_) {
    // One pass reads both the usage and the traits.
    eventUsage_.reset();
    eventMeta_.reset();
    if (!common::scanJSON(payload, {&eventUsage_, &eventMeta_})) return;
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

}  // namespace corvane::reference
