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

// Adds text and its CJK characters to a count; the CJK count only grows with the total, so
// that their share stays meaningful once the cap is reached.
void addText(int64_t& total, int64_t& totalCJK, int64_t chars, int64_t cjk) {
  if (chars <= 0 || total > kMaxContentChars - 1) return;
  // room must be taken before addChars changes total. A text that fits only in part adds the same
  // part of its CJK count: with room for 10 of 40 characters, 20 CJK characters add 20 * 10 / 40 =
  // 5.
  int64_t room = kMaxContentChars - total;
  addChars(total, chars);
  totalCJK += chars <= room ? cjk : cjk * room / chars;
}
void addAnswer(RespMeta& m, int64_t& total, int64_t chars, int64_t cjk) { addText(total, m.AnswerCJK, chars, cjk); }
void addReasoning(RespMeta& m, int64_t chars, int64_t cjk) { addText(m.ReasoningChars, m.ReasoningCJK, chars, cjk); }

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
    case 7: return n == "choices" || n == "content" || n == "message" || n == "summary";
    case 8: return n == "response";
    case 12: return n == "instructions";
    case 13: return n == "content_block";
  }
  return n == "item";
}

// Names whose string values count as prompt text, and the parents under which they count.
bool promptTextName(std::string_view n) {
  return isAny(n, {"text", "query", "prompt", "system", "content", "instructions"});
}
bool promptTextParent(std::string_view n) {
  return n.empty() || isAny(n, {"input", "system", "content", "messages", "instructions"});
}
// "tools" and "tool_use" are entered but are not text parents, so strings directly in a tool
// definition do not count; only those in a text parent further inside do.
bool promptContainer(std::string_view n) {
  return isAny(n, {"input", "tools", "system", "content", "messages", "tool_use", "instructions"});
}

// Counts the prompt characters: strings named like prompt text, in objects reached
// through containers named like prompt parts.

}  // namespace

void MetaReader::reset() {
  depth_ = 0;
  // Every member as RespMeta{} has it, the names keeping their storage.
  meta_.Model.clear();
  meta_.Fingerprint.clear();
  meta_.Reasoning = meta_.ReasoningSeen = false;
  meta_.ContentChars = meta_.OutputChars = meta_.AnswerCJK = meta_.ReasoningChars = meta_.ReasoningCJK = 0;
  meta_.ReasoningTok = meta_.CacheTok = 0;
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
  f.ownModel = f.ownFingerprint = false;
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
  if (depth_ == 0) {
    if (!f.model.empty()) meta_.Model = f.model;
    if (!f.fingerprint.empty()) meta_.Fingerprint = f.fingerprint;
    return;
  }
  Frame& parent = stack_[depth_ - 1];
  if (parent.model.empty() && !f.model.empty()) parent.model = f.model;
  if (parent.fingerprint.empty() && !f.fingerprint.empty()) parent.fingerprint = f.fingerprint;
}


// Token counts sit in "usage", which is not visited: they are read wherever they are.
void MetaReader::numberAnywhere(std::string_view key, const common::JsonNumber& number) {
  if (key.size() < 16 || !key.ends_with("_tokens")) return;
  boost::json::value value = number.value();
  int64_t n = 0;
  // A double beyond int64, infinite or NaN is no count (converting it is undefined; it
  // gave a negative number on the machines the gateway runs on).
  if (auto i = value.if_int64()) n = *i;
  else if (value.is_double() && value.get_double() >= -0x1p63 && value.get_double() < 0x1p63) n = int64_t(value.get_double());
  if (n <= 0) return;
  if (key == "reasoning_tokens") meta_.ReasoningTok = n, meta_.ReasoningSeen = true;
  else if (key == "cache_read_input_tokens" || key == "cache_creation_input_tokens")
    meta_.CacheTok = int64_t(uint64_t(meta_.CacheTok) + uint64_t(n));  // wraps as it did, without undefined behaviour
}

// Every name read here, in numberAnywhere and in member is one that readsValue (meta.h)
// says a value changes the result under: values under other names are not handed on.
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
      if (key == "model" && !top.ownModel && !value.empty()) top.model = value, top.ownModel = true;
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
      if (key == "system_fingerprint" && !top.ownFingerprint && !value.empty())
        top.fingerprint = value, top.ownFingerprint = true;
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
  // A body that fails to scan gives an empty result, not the part read so far.
  if (!common::scanJSON(body, {&reader})) return {};
  return reader.result();
}

void mergeStreamMeta(RespMeta& total, const RespMeta& event) {
  if (total.Model.empty()) total.Model = event.Model;
  if (total.Fingerprint.empty()) total.Fingerprint = event.Fingerprint;
  total.Reasoning = total.Reasoning || event.Reasoning;
  // AnswerCJK covers both answer counts, so it is scaled by what the two gained together. If an
  // event brings 40 characters with 20 CJK and only 10 still fit, 5 are added.
  int64_t answer = event.ContentChars + event.OutputChars;
  int64_t before = total.ContentChars + total.OutputChars;
  addChars(total.ContentChars, event.ContentChars);
  addChars(total.OutputChars, event.OutputChars);
  int64_t added = total.ContentChars + total.OutputChars - before;
  if (answer > 0 && added > 0) total.AnswerCJK += added >= answer ? event.AnswerCJK : event.AnswerCJK * added / answer;
  int64_t reasoningBefore = total.ReasoningChars;
  addChars(total.ReasoningChars, event.ReasoningChars);
  int64_t reasoningAdded = total.ReasoningChars - reasoningBefore;
  if (event.ReasoningChars > 0 && reasoningAdded > 0)
    total.ReasoningCJK += reasoningAdded >= event.ReasoningChars ? event.ReasoningCJK
                                                                 : event.ReasoningCJK * reasoningAdded / event.ReasoningChars;
  total.ReasoningSeen = total.ReasoningSeen || event.ReasoningSeen;
  // Token counts replace the earlier figure instead of adding to it, so one repeated in several
  // events counts once, and an event without a count does not erase it.
  if (event.ReasoningTok > 0) total.ReasoningTok = event.ReasoningTok;
  if (event.CacheTok > 0) total.CacheTok = event.CacheTok;
}

bool isCJK(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) ||    // radicals, CJK punctuation, kana, Han
         (c >= 0xAC00 && c <= 0xD7AF) ||    // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||    // compatibility ideographs
         (c >= 0xFF00 && c <= 0xFFEF) ||    // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);    // supplementary ideographs
}

int64_t countCharsCJK(std::string_view s, int64_t& cjk) {
  int64_t n = 0;
  cjk = 0;
  // The loop header counts one character per pass, on the early continues too, so a byte that does
  // not decode counts as one non-CJK character. "a中" returns 2 and sets cjk to 1.
  for (size_t i = 0; i < s.size(); ++n) {
    if ((unsigned char)s[i] < 0x80) {
      ++i;
      continue;
    }
    auto [c, len] = common::decodeRune(s, i);
    if (len == 0) {
      ++i;
      continue;
    }
    cjk += isCJK(c);
    i += len;
  }
  return n;
}

// Content parts that are billed as tokens without being text.
bool mediaPart(std::string_view type) {
  return type.starts_with("image") || type.starts_with("input_image") || type.starts_with("input_file") ||
         type.starts_with("input_audio") || type == "document" || type == "file" || type == "audio";
}

void PromptReader::endObject() { stack_.pop_back(); }
void PromptReader::endArray() { stack_.pop_back(); }

void PromptReader::string(std::string_view key, std::string_view value) {
  if (stack_.empty()) return;
  const Frame& top = stack_.back();
  // Comes before the cap check, so that media parts are still noticed after the text count has
  // stopped. It applies in unvisited objects as well.
  if (key == "type" && top.object && mediaPart(value)) media_ = true;
  if (total_ >= kMaxPromptChars) return;
  // Only named members of objects count, so the bare strings of ["a", "b"] under "input" add
  // nothing.
  if (top.object && top.visited && !value.empty() && promptTextName(key) && promptTextParent(top.parent)) {
    int64_t cjk = 0;
    total_ += countCharsCJK(value, cjk);
    cjk_ += cjk;
  }
}

// The last string added may carry total_ past the cap, so the cap is applied again on the way out.
int64_t PromptReader::total() const { return std::min(total_, kMaxPromptChars); }

PromptFacts PromptReader::facts() const {
  return {total(), std::min(cjk_, kMaxPromptChars), messages_, tools_, media_};
}

void PromptReader::open(std::string_view key, bool object) {
  Frame f{object, true, false, false, ""};
  if (!stack_.empty()) {
    const Frame& top = stack_.back();
    if (top.object) {
      // A member takes its own key as parent, while an array element below inherits the array's.
      // In {"messages":[{"content":"hi"}]} the object's parent is therefore "messages", and "hi"
      // counts as 2 characters.
      f.visited = top.visited && promptContainer(key);
      f.parent = key;
      // Stack size 1 limits this to arrays directly in the root object; a "messages" or "input"
      // array deeper down is not a message list.
      f.messageList = !object && stack_.size() == 1 && (key == "messages" || key == "input");
      f.toolList = !object && stack_.size() == 1 && (key == "tools" || key == "functions");
    } else {
      f.visited = top.visited;
      f.parent = top.parent;
      // Only objects count as messages, and tools_ needs at least one element, so an empty "tools"
      // array leaves it false.
      if (top.messageList && object) ++messages_;
      if (top.toolList) tools_ = true;
    }
  }
  stack_.push_back(std::move(f));
}

int64_t countPromptChars(std::string_view body) {
  PromptReader reader;
  if (!common::scanJSON(body, {&reader})) return 0;
  return reader.total();
}

PromptFacts promptFacts(std::string_view body) {
  PromptReader reader;
  if (!common::scanJSON(body, {&reader})) return {};
  return reader.facts();
}

uint64_t hashRequest(std::string_view body) {
  // 64-bit FNV-1a: each byte is mixed in by xor before the multiplication, which wraps modulo
  // 2^64. Reading the bytes as unsigned char keeps those above 0x7F from being sign-extended. The
  // hash covers the raw bytes, so blanks and member order matter, and an empty body returns the
  // starting value.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace corvane::verify
