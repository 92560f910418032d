/*
 * Restores a streamed chat completion chunk by chunk, rewriting only the strings whose restored
 * text differs. Each data line's JSON is walked once into byte offsets, the text at those offsets
 * is fed to filters kept per choice and field across chunks, and the results are spliced back
 * between the untouched bytes. Text a filter still holds leaves as extra chunks built on a frame
 * copied from the latest chunk with choices. That frame is therefore stored before any filter
 * runs, and held text is written to the output ahead of the line that forces it out.
 */
#include "privacy/chat_rewriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/strings.h"
#include "privacy/answer_restore.h"
#include "privacy/json_forms.h"
#include "privacy/json_walk.h"

namespace corvane::privacy {

namespace {

// Plain integers take the first path. "1.0" stops from_chars at the dot, so strtod reads it as 1,
// and "1e30" gives 0. The 9e18 bound keeps the cast inside the range of int64_t, since converting
// a larger double would be undefined.
int64_t parseIndex(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) return v;
  double d = std::strtod(std::string(text).c_str(), nullptr);
  return std::isfinite(d) && std::abs(d) < 9e18 ? int64_t(d) : 0;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  out += jsonEscape(text);
  out += '"';
  return out;
}

}  // namespace

// Collects offsets into `text`, not copies, so they hold only while the payload of the last
// reset() lives. Containers off the expected path get Role::other, which keeps a "content" or
// "index" nested deeper from being taken for the chunk's own.
struct SseChatRewriter::Shape : JsonVisitor {
  // Raw content between the quotes, still escaped. `present` tells an empty string from a member
  // that is absent or null.
  struct Field {
    size_t b = 0, e = 0;
    bool present = false;
  };
  struct Tool {
    int64_t index = 0;
    Field id;
    Field args;
  };
  struct Choice {
    int64_t index = 0;
    bool finish = false;
    Field content, reasoningContent, reasoning;
    std::vector<Tool> tools;
  };
  // From the opening quote of the key to one past the value, so that a member can be cut out by
  // offsets alone.
  struct Member {
    size_t keyB = 0, valueE = 0;
    bool usage = false;
  };

  std::string_view text;
  bool object = false;
  bool hasChoices = false;
  size_t choicesB = 0, choicesE = 0;
  std::vector<Member> members;  // top level
  std::vector<Choice> choices;
  size_t nChoices = 0;  // choices in use (the vector is kept between chunks)

  enum class Role : uint8_t { root, choices, choice, delta, toolCalls, tool, function, other };
  // One role per open container: open() pushes exactly one on every path and close() pops it.
  std::vector<Role> stack;

  void reset(std::string_view t) {
    text = t;
    object = hasChoices = false;
    choicesB = choicesE = 0;
    members.clear();
    nChoices = 0;
    stack.clear();
  }
  // Needs nChoices > 0, which holds under every role from `choice` inward.
  Choice& current() { return choices[nChoices - 1]; }

  Role parent() const { return stack.empty() ? Role::other : stack.back(); }

  void member(const JsonKey& key, size_t valueE) {
    members.push_back({key.b - 1, valueE, key.name == "usage"});
  }

  void open(const JsonKey& key, JsonType type, size_t at) override {
    bool obj = type == JsonType::object;
    Role role = Role::other;
    if (stack.empty()) {
      object = obj;
      role = obj ? Role::root : Role::other;
    } else {
      switch (parent()) {
        case Role::root:
          // The end of a container is not known yet; close() fills it in.
          member(key, 0);
          if (key.name == "choices" && !obj) {
            role = Role::choices;
            hasChoices = true;
            choicesB = at;
          }
          break;
        case Role::choices:
          if (obj) {
            role = Role::choice;
            // Slots are reused between chunks, so the assignment below must clear what an earlier
            // chunk left in this one.
            if (nChoices == choices.size()) choices.emplace_back();
            Choice& c = choices[nChoices++];
            c = Choice{};
            // A choice without an `index` counts by position: the second one gets 1.
            c.index = int64_t(nChoices - 1);
          }
          break;
        case Role::choice:
          if (key.name == "delta" && obj) role = Role::delta;
          break;
        case Role::delta:
          if (key.name == "tool_calls" && !obj) role = Role::toolCalls;
          break;
        case Role::toolCalls:
          if (obj) {
            role = Role::tool;
            current().tools.emplace_back();
          }
          break;
        case Role::tool:
          if (key.name == "function" && obj) role = Role::function;
          break;
        default: break;
      }
    }
    stack.push_back(role);
  }

  void close(JsonType, size_t end) override {
    Role role = stack.back();
    stack.pop_back();
    // With only the root left open, the container just closed was a direct member of it, and
    // nested values add no members, so the last entry is the right one.
    if (stack.size() == 1 && parent() == Role::root) members.back().valueE = end;
    if (role == Role::choices) choicesE = end;
  }

  void scalar(const JsonKey& key, JsonType type, size_t b, size_t e) override {
    bool str = type == JsonType::string;
    switch (parent()) {
      // A string's `e` is at its closing quote, so one more byte is needed to pass it; other
      // scalars already end at `e`.
      case Role::root: member(key, str ? e + 1 : e); break;
      case Role::choice:
        if (key.name == "index" && type == JsonType::number) current().index = parseIndex(text.substr(b, e - b));
        else if (key.name == "finish_reason") current().finish = !(type == JsonType::literal && text.substr(b, e - b) == "null");
        break;
      case Role::delta:
        // A null field stays absent here, so it is neither filtered nor edited.
        if (!str) break;
        if (key.name == "content") current().content = {b, e, true};
        else if (key.name == "reasoning_content") current().reasoningContent = {b, e, true};
        else if (key.name == "reasoning") current().reasoning = {b, e, true};
        break;
      case Role::tool: {
        Tool& t = current().tools.back();
        if (key.name == "index" && type == JsonType::number) t.index = parseIndex(text.substr(b, e - b));
        else if (key.name == "id" && str) t.id = {b, e, true};
        break;
      }
      case Role::function:
        if (key.name == "arguments" && str) current().tools.back().args = {b, e, true};
        break;
      default: break;
    }
  }
};

SseChatRewriter::SseChatRewriter(const PairMap& pairs)
    : EventStreamFilter(pairs), text_(restoreTable(pairs, RestoreForm::text)), shape_(std::make_unique<Shape>()) {}

// Defined here because the header only declares Shape, and unique_ptr needs the complete type to
// delete it.
SseChatRewriter::~SseChatRewriter() = default;

std::unique_ptr<Filter> SseChatRewriter::textFilter() const {
  return std::make_unique<RuneFilter>(std::make_unique<LiteralFilter>(text_));
}

SseChatRewriter::ChoiceState& SseChatRewriter::choice(int64_t index) {
  ChoiceState& c = choices_[index];
  if (!c.content) {
    c.content = textFilter();
    c.reasoningContent = textFilter();
    c.reasoning = textFilter();
  }
  return c;
}

void SseChatRewriter::finishEvents() {
  flushAll(out_);
  // An answer that broke off mid-line: what arrived of it goes out as it came, restored.
  out_ += raw_.Write(lines_.rest());
}

void SseChatRewriter::passThrough(std::string_view bytes, bool lineEnds) {
  out_ += raw_.Write(bytes);
  // Other lines are written straight to out_, so text still held past the line's end would come
  // out after them.
  if (lineEnds) out_ += raw_.Flush();
}

void SseChatRewriter::readLine(std::string_view line) {
  size_t b = 0;
  while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
  if (line.substr(b, 5) != "data:") {
    out_ += line;  // event names, comments, blank lines
    return;
  }
  b += 5;
  // The payload is trimmed but the line is not: for "data: {}\r\n" b is 6 and e is 8, and the
  // bytes outside that range are written back as they came.
  size_t e = line.size();
  while (e > b && (line[e - 1] == '\n' || line[e - 1] == '\r' || line[e - 1] == ' ' || line[e - 1] == '\t')) --e;
  while (b < e && (line[b] == ' ' || line[b] == '\t')) ++b;
  std::string_view payload = line.substr(b, e - b);
  if (payload == "[DONE]") {
    flushAll(out_);
    out_ += line;
    return;
  }
  process(line, b, e);
}

void SseChatRewriter::process(std::string_view line, size_t payloadB, size_t payloadE) {
  std::string_view payload = line.substr(payloadB, payloadE - payloadB);
  Shape& sh = *shape_;
  sh.reset(payload);
  if (payload.empty() || !walkJSON(payload, sh) || !sh.object) {
    out_ += restoreWhole(json_, line);
    return;
  }
  if (!sh.hasChoices || sh.nChoices == 0) {
    // A closing usage report, an error: after any held text, restored as JSON.
    flushAll(out_);
    out_ += line.substr(0, payloadB);
    out_ += restoreJSON(json_, payload);
    out_ += line.substr(payloadE);
    return;
  }

  // The frame for extra chunks: this chunk without its usage.
  envelope_.payload.assign(payload);
  envelope_.choicesB = sh.choicesB;
  envelope_.choicesE = sh.choicesE;
  // The cut takes one comma along, so the frame stays valid JSON. In
  // {"id":"a","usage":null,"choices":[...]} it runs from 9, the end of "a", to 22, the end of
  // null. When usage comes first it runs up to the next key instead, taking the comma after it.
  envelope_.cutB = envelope_.cutE = 0;
  for (size_t i = 0; i < sh.members.size(); ++i) {
    if (!sh.members[i].usage) continue;
    if (i > 0) envelope_.cutB = sh.members[i - 1].valueE, envelope_.cutE = sh.members[i].valueE;
    else if (i + 1 < sh.members.size()) envelope_.cutB = sh.members[i].keyB, envelope_.cutE = sh.members[i + 1].keyB;
    break;
  }
  haveEnvelope_ = true;

  struct Edit {
    size_t b, e;
    std::string text;
  };
  std::vector<Edit> edits;
  std::string before;  // extra chunks that go out before this one
  // Filters work on decoded text, and the comparison is made on decoded text too, so an unchanged
  // string keeps its original escapes. With `flush`, the held tail goes into this field and not
  // into an extra chunk.
  auto restore = [&](const Shape::Field& f, Filter& filter, bool flush) {
    std::string_view raw = payload.substr(f.b, f.e - f.b);
    std::string decoded = raw.find('\\') == std::string_view::npos ? std::string(raw) : jsonUnescape(raw);
    std::string out = filter.Write(decoded);
    if (flush) out += filter.Flush();
    if (out != decoded) edits.push_back({f.b, f.e, jsonEscape(out)});
  };

  for (size_t ci = 0; ci < sh.nChoices; ++ci) {
    const Shape::Choice& ch = sh.choices[ci];
    ChoiceState& state = choice(ch.index);
    for (const auto& t : ch.tools) {
      std::string_view id = t.id.present ? payload.substr(t.id.b, t.id.e - t.id.b) : std::string_view();
      auto it = state.tools.find(t.index);
      // Ids are compared as raw text. A delta without an id, or repeating the known one, continues
      // the call; a new id at a known index opens another.
      bool opens = it == state.tools.end() || (t.id.present && id != it->second.id);
      if (opens) {
        // Arguments held for the calls opened before come out before this one opens.
        for (int64_t k : state.opened) flushTool(ch.index, k, state.tools[k], before);
        // A known index keeps its filter, which the loop above has just flushed.
        if (it == state.tools.end()) {
          it = state.tools.emplace(t.index, ToolState{}).first;
          it->second.args = std::make_unique<RuneFilter>(std::make_unique<LiteralFilter>(json_));
        }
        if (t.id.present) it->second.id = std::string(id);
        // A reopened index moves to the end, so each index is listed once, by its latest opening.
        std::erase(state.opened, t.index);
        state.opened.push_back(t.index);
      }
      if (t.args.present) restore(t.args, *it->second.args, ch.finish);
    }
    if (ch.content.present) restore(ch.content, *state.content, ch.finish);
    if (ch.reasoningContent.present) restore(ch.reasoningContent, *state.reasoningContent, ch.finish);
    if (ch.reasoning.present) restore(ch.reasoning, *state.reasoning, ch.finish);
    if (ch.finish) {
      // What this chunk did not carry comes out just before it.
      flushChoice(ch.index, state, before, true, true);
      state.tools.clear();
      state.opened.clear();
    }
  }

  out_ += before;
  if (edits.empty()) {
    out_ += line;
    return;
  }
  // Edits were collected by field, not by position: `reasoning` may precede `content` in the
  // bytes, while the splice below only moves forward.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.b < b.b; });
  out_ += line.substr(0, payloadB);
  size_t at = 0;
  for (const auto& ed : edits) {
    out_ += payload.substr(at, ed.b - at);
    out_ += ed.text;
    at = ed.e;
  }
  out_ += payload.substr(at);
  out_ += line.substr(payloadE);
}

// `rest` is the argument text with one level of escaping removed, and jsonString() puts that level
// back: {"a":1} is sent as "{\"a\":1}".
void SseChatRewriter::flushTool(int64_t choiceIndex, int64_t callIndex, ToolState& t, std::string& out) {
  if (!t.args) return;
  std::string rest = t.args->Flush();
  if (rest.empty()) return;
  std::string delta = "{\"tool_calls\":[{\"index\":" + std::to_string(callIndex) +
                      ",\"function\":{\"arguments\":" + jsonString(rest) + "}}]}";
  emitExtra(out, choiceIndex, delta);
}

void SseChatRewriter::flushChoice(int64_t index, ChoiceState& c, std::string& out, bool content, bool tools) {
  if (content) {
    const std::pair<Filter*, const char*> fields[] = {
        {c.content.get(), "content"}, {c.reasoningContent.get(), "reasoning_content"}, {c.reasoning.get(), "reasoning"}};
    for (auto [filter, name] : fields) {
      if (!filter) continue;
      std::string rest = filter->Flush();
      if (rest.empty()) continue;
      emitExtra(out, index, "{\"" + std::string(name) + "\":" + jsonString(rest) + "}");
    }
  }
  if (tools)
    for (int64_t k : c.opened) flushTool(index, k, c.tools[k], out);
}

void SseChatRewriter::flushAll(std::string& out) {
  for (auto& [index, c] : choices_) flushChoice(index, c, out, true, true);
}

void SseChatRewriter::emitExtra(std::string& out, int64_t choiceIndex, std::string_view delta) const {
  // Nothing is lost here: choice() is first called after the frame is set, so no filter can hold
  // text without one.
  if (!haveEnvelope_) return;
  const Envelope& env = envelope_;
  std::string_view p = env.payload;
  // The null finish_reason keeps the choice open for the chunk that really ends it.
  std::string choices = "[{\"index\":" + std::to_string(choiceIndex) + ",\"delta\":" + std::string(delta) +
                        ",\"finish_reason\":null}]";
  out += "data: ";
  // With the cut from 9 to 22 in the example in process(), the `choices` value starts at 33, and
  // piece(0, 33) writes bytes 0 to 9 and then 22 to 33. The cut never overlaps that value, so it
  // falls within one of the two calls.
  auto piece = [&](size_t from, size_t to) {
    // The envelope's bytes in [from, to) without the cut usage member.
    if (env.cutE > env.cutB && env.cutB < to && env.cutE > from) {
      if (from < env.cutB) out += p.substr(from, env.cutB - from);
      if (env.cutE < to) out += p.substr(env.cutE, to - env.cutE);
    } else {
      out += p.substr(from, to - from);
    }
  };
  piece(0, env.choicesB);
  out += choices;
  piece(env.choicesE, p.size());
  // The blank line ends the event, so the chunk that follows is read as a separate one.
  out += "\n\n";
}

}  // namespace corvane::privacy
