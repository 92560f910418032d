/*
 * Restores an answer held whole by walking its JSON once and splicing replacements into a copy of
 * the text. The visitor only records edits as byte ranges of the source, so everything outside
 * them comes out byte for byte. Whether an edit applies can depend on a member met later, so edits
 * are marked as dropped when their object closes and skipped in the final copy.
 */
#include "privacy/answer_restore.h"

#include <algorithm>
#include <vector>

#include "privacy/json_forms.h"
#include "privacy/json_walk.h"

namespace corvane::privacy {

namespace {

// Members that carry binary or signed data: never restored.
bool binaryMember(std::string_view name) {
  return name == "signature" || name == "encrypted_content" || name == "data" || name == "b64_json" ||
         name == "partial_image_b64";
}

class Restorer : public JsonVisitor {
 public:
  Restorer(const std::shared_ptr<const RestoreTable>& table, std::string_view text) : table_(table), text_(text) {}

  struct Edit {
    size_t b, e;
    std::string text;
    bool dropped = false;
  };
  std::vector<Edit> edits;

  void open(const JsonKey& key, JsonType type, size_t) override {
    restoreKey(key);
    frames_.push_back({type == JsonType::object, false, {}});
  }
  void close(JsonType, size_t) override {
    Frame& f = frames_.back();
    // Decided only at the close because "signature" may stand before or after "thinking" in the
    // object.
    if (f.signedBlock)
      for (size_t i : f.thinking) edits[i].dropped = true;
    frames_.pop_back();
  }
  void scalar(const JsonKey& key, JsonType type, size_t b, size_t e) override {
    restoreKey(key);
    if (type != JsonType::string) return;
    std::string_view raw = text_.substr(b, e - b);
    if (!frames_.empty() && frames_.back().object) {
      // An empty signature does not count, so such a block's thinking text is still restored.
      if (key.name == "signature" && !raw.empty()) frames_.back().signedBlock = true;
      if (binaryMember(key.name)) return;
    }
    if (!mayHold(raw)) return;
    std::string out;
    if (key.member && key.name == "arguments") {
      // JSON text inside a string: restored as JSON, then escaped as the string's content.
      std::string decoded = jsonUnescape(raw);
      std::string restored = restoreWhole(table_, decoded);
      // Compared in decoded form: if nothing was replaced, the string keeps its original escapes.
      if (restored == decoded) return;
      out = jsonEscape(restored);
    } else {
      out = restoreWhole(table_, raw);
      if (out == raw) return;
    }
    // Holds the index the edit is about to get, so this must come before the push_back.
    if (key.member && key.name == "thinking" && !frames_.empty()) frames_.back().thinking.push_back(edits.size());
    edits.push_back({b, e, std::move(out)});
  }

 private:
  struct Frame {
    bool object;
    bool signedBlock;
    std::vector<size_t> thinking;  // edits inside its "thinking" text
  };

  // Member names restored too: tool inputs may quote stand-ins as keys.
  void restoreKey(const JsonKey& key) {
    if (!key.member) return;
    std::string_view raw = text_.substr(key.b, key.e - key.b);
    if (!mayHold(raw)) return;
    std::string out = restoreWhole(table_, raw);
    if (out != raw) edits.push_back({key.b, key.e, std::move(out)});
  }

  // Whether some stand-in can begin in `raw` (two bytes checked at each place).
  bool mayHold(std::string_view raw) const {
    for (size_t i = 0; i < raw.size(); ++i) {
      unsigned char c = raw[i];
      if (!table_->canLead(c)) continue;
      // A possible first byte at the very end counts as a hit; a false hit costs only a
      // restoreWhole call.
      if (i + 1 == raw.size() || table_->canLead(c, static_cast<unsigned char>(raw[i + 1]))) return true;
    }
    return false;
  }

  // A reference to the caller's pointer, which must outlive the visitor.
  const std::shared_ptr<const RestoreTable>& table_;
  std::string_view text_;
  std::vector<Frame> frames_;
};

}  // namespace

std::string restoreJSON(const std::shared_ptr<const RestoreTable>& table, std::string_view text) {
  if (table->empty()) return std::string(text);
  Restorer r(table, text);
  // Edits gathered before the walk failed are discarded, and the text is restored as one piece.
  if (!walkJSON(text, r)) return restoreWhole(table, text);
  std::vector<Restorer::Edit>& edits = r.edits;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t at = 0;
  // The copy below only moves forward: an edit starting before `at` would make `ed.b - at` wrap
  // around.
  std::stable_sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.b < b.b; });
  for (const auto& ed : edits) {
    if (ed.dropped) continue;
    // For {"a":"X"} with an edit at 6 to 7, bytes 0 to 5 are copied, then the new text, and the
    // tail starts at 7.
    out.append(text.substr(at, ed.b - at));
    out.append(ed.text);
    at = ed.e;
  }
  out.append(text.substr(at));
  return out;
}

std::string restoreAnswer(Filter& filter, std::string_view body) {
  if (const auto* withPairs = dynamic_cast<const FilterPairs*>(&filter)) {
    if (withPairs->Pairs().empty()) return std::string(body);
    return restoreJSON(restoreTable(withPairs->Pairs(), RestoreForm::json), body);
  }
  std::string out = filter.Write(body);
  out += filter.Flush();
  return out;
}

}  // namespace corvane::privacy
