/*
 * Grades an upstream reply against known answers. extractReplyText collects the text of a JSON
 * body; gradeAnswer cuts a reply text down to its final answer, rejects it when it is empty,
 * hedges or names a wrong answer, and then looks for an expected answer that fits. Numbers are
 * compared as values, other answers as lower-cased text. The functions keep no state between
 * calls.
 */
#include "verify/grading.h"

#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "common/strings.h"

namespace corvane::verify {

namespace json = boost::json;

namespace {

// Walks the document depth first. Text blocks add up in document order, while a plain content or
// output_text string is taken only while out is still empty, so
// {"content":"42","output_text":"42"} gives 42 once.
void visitReply(const json::value& v, std::string& out) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) visitReply(e, out);
    return;
  }
  if (!v.is_object()) return;
  const auto& o = v.get_object();
  auto str = [&](const char* name) -> const json::string* {
    auto* m = o.if_contains(name);
    return m && m->is_string() ? &m->get_string() : nullptr;
  };
  if (auto* type = str("type"); type && *type == "text")
    if (auto* text = str("text")) out.append(text->data(), text->size());
  if (auto* content = str("content"); content && out.empty()) out.append(content->data(), content->size());
  if (auto* text = str("output_text"); text && out.empty()) out.append(text->data(), text->size());
  for (const auto& kv : o) visitReply(kv.value(), out);
}

// Blanks and the punctuation that phrasing adds; hyphens, slashes and other symbols stay.
bool dropped(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '!': case '"': case '\'': case '(': case ')':
    case ',': case '.': case ':': case ';': case '?': case '[': case ']': case '{': case '}':
    case 0x2018: case 0x2019: case 0x201C: case 0x201D:   // curly quotes
    case 0x3001: case 0x3002:                             // ideographic comma and full stop
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C:   // full-width ! ( ) ,
    case 0xFF1A: case 0xFF1B: case 0xFF1F:                // full-width : ; ?
      return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Lower case, with every run of the dropped characters (blanks, phrasing punctuation) turned into one
// blank, and no blank at either end.
std::string spacedOut(std::string_view s) {
  std::string lower = common::toLower(s);
  std::string out;
  out.reserve(lower.size());
  bool gap = false;
  // A gap is only noted here and written before the next kept character, so none is left at the
  // end: "Yes, it's 42. " becomes "yes it s 42".
  for (size_t i = 0; i < lower.size();) {
    auto [c, len] = common::decodeRune(lower, i);
    if (len != 0 && dropped(c)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      if (len == 0) len = 1;  // a stray byte is kept as it is
      out.append(lower, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string extractReplyText(std::string_view body, std::string_view) {
  auto doc = common::parseJSON(body);
  if (!doc) return {};
  std::string out;
  visitReply(doc.value(), out);
  return out;
}

std::string normalizeExpect(std::string_view s) {
  std::string out = spacedOut(s);
  std::erase(out, ' ');
  return out;
}

std::optional<double> parseFloatToken(std::string_view s) {
  size_t start = 0;
  while (start < s.size() && !isDigit(s[start])) ++start;
  if (start == s.size()) return std::nullopt;
  // The run may take in several points, and from_chars stops at the second: v1.2.3 gives the run
  // 1.2.3 and the value 1.2. Points at the end are cut first.
  size_t end = start;
  while (end < s.size() && (isDigit(s[end]) || s[end] == '.')) ++end;
  while (end > start && s[end - 1] == '.') --end;
  std::string_view run = s.substr(start, end - start);
  if (run.empty() || run == ".") return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(run.data(), run.data() + run.size(), v);
  if (ec != std::errc() || p == run.data()) return std::nullopt;
  return v;
}

namespace {

// The expected answer as one number, when it is written as nothing else.
std::optional<double> wholeNumber(std::string_view s) {
  std::string t = common::trimSpace(s);
  if (t.empty() || !(isDigit(t[0]) || t[0] == '.')) return std::nullopt;
  // numbersIn joins thousands groups, so 1,000 is one number and qualifies, while 1,2 gives two
  // and is treated as text. So are 5 kg and -3.
  auto nums = numbersIn(t);
  if (nums.size() != 1) return std::nullopt;
  for (char c : t)
    if (!isDigit(c) && c != '.' && c != ',') return std::nullopt;
  return nums[0];
}

bool contains(const std::vector<double>& list, double v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Words with which an answer keeps several candidates open.
bool hedges(std::string_view finalText) {
  // Matching is by substring; the blanks around "or" keep words such as "for" from counting, so
  // this needs text that still has its blanks.
  std::string t = common::toLower(finalText);
  for (const char* w : {"或", "还是", "可能", "也许", "大概", "不确定", " or ", "maybe", "perhaps", "either"})
    if (t.find(w) != std::string::npos) return true;
  return false;
}

bool asciiWordChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }

// `answer` stands in `text` (both spaced out) as a whole, not as a piece of a longer ASCII
// word or number: "p" is not in "upstream", "j" is in "答案j" and in "the letter is j".
bool occursWhole(const std::string& text, const std::string& answer) {
  if (answer.empty()) return false;
  // A hit is rejected only where ASCII word characters stand on both sides of one of its borders,
  // so a Chinese character may touch the answer. The search moves on by one byte, and a rejected
  // hit does not hide a later one: "p" in "up p" fails at 1 and passes at 3.
  for (size_t at = text.find(answer); at != std::string::npos; at = text.find(answer, at + 1)) {
    size_t end = at + answer.size();
    bool before = at == 0 || !asciiWordChar(text[at - 1]) || !asciiWordChar(answer.front());
    bool after = end == text.size() || !asciiWordChar(text[end]) || !asciiWordChar(answer.back());
    if (before && after) return true;
  }
  return false;
}

bool mentions(const std::string& normalised, const std::vector<double>& nums, const std::string& answer) {
  // Looser than the check of expected answers: a wrong number counts even beside the right one,
  // and a wrong text counts anywhere in the blank-free form, where "9.11 比 9.9 大" becomes
  // "911比99大".
  if (auto v = wholeNumber(answer)) return contains(nums, *v);
  std::string a = normalizeExpect(answer);
  return !a.empty() && normalised.find(a) != std::string::npos;
}

// A line that holds nothing but markup: a code fence, emphasis, rules, quotes.
bool markupOnly(std::string_view line) {
  for (char c : line)
    if (!(c == '`' || c == '*' || c == '-' || c == '=' || c == '#' || c == '>' || c == '_' || c == ' ' || c == '\t' ||
          c == '\r'))
      return false;
  return true;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // n line feeds give n + 1 views, and an empty text gives one empty view. The views point into s,
  // which must outlive them.
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

bool meaningful(std::string_view line) {
  return !markupOnly(line) && !normalizeExpect(line).empty() && !common::startsWith(common::trimSpace(line), "```");
}

// Where the last marker of a final answer ends, or npos.
size_t afterMarker(std::string_view reply) {
  size_t best = std::string_view::npos, at = reply.rfind("答案");
  if (at != std::string_view::npos) best = at + std::string_view("答案").size();
  // i is the end of the six bytes compared, and stopping at 6 keeps i - 6 from wrapping below
  // zero. Whichever marker ends later in the reply wins.
  for (size_t i = reply.size(); i >= 6; --i) {
    if (common::equalFold(reply.substr(i - 6, 6), "answer")) {
      if (best == std::string_view::npos || i > best) best = i;
      break;
    }
  }
  return best;
}

std::string_view stripLead(std::string_view s) {
  // Repeats until a pass removes nothing, because the leads come in any order: ": **42**" loses
  // the colon, the blank and both stars in turn and leaves "42**".
  for (bool again = true; again;) {
    again = false;
    for (std::string_view lead : {" ", "\t", "是", "为", ":", "：", "=", "*", "`", "is ", "Is ", "IS "}) {
      if (s.starts_with(lead)) {
        s.remove_prefix(lead.size());
        again = true;
      }
    }
  }
  return s;
}

}  // namespace

std::vector<double> numbersIn(std::string_view s) {
  std::vector<double> out;
  size_t i = 0;
  while (i < s.size()) {
    // A point opens a number only when no digit stands before it. In 1.2.3 the first number is
    // 1.2, the next point is skipped, and 3 is read on its own, not as 0.3.
    bool leadingPoint = s[i] == '.' && i + 1 < s.size() && isDigit(s[i + 1]) && (i == 0 || !isDigit(s[i - 1]));
    if (!isDigit(s[i]) && !leadingPoint) {
      ++i;
      continue;
    }
    // A base prefix (0b, 0o, 0x) is not a number of its own: 0b101 reads 101.
    if (s[i] == '0' && i + 2 < s.size() && std::string_view("bBoOxX").find(s[i + 1]) != std::string_view::npos &&
        isDigit(s[i + 2]) && (i == 0 || !isDigit(s[i - 1])))
      i += 2;
    std::string num = leadingPoint ? "0" : "";
    // num collects the digits without their commas: 1,234,567 becomes 1234567, but 1,0000 gives 1
    // and 0, as four digits follow the comma.
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) num += s[j++];
    // Thousands groups: a comma and exactly three digits.
    while (!leadingPoint && j + 3 < s.size() && s[j] == ',' && isDigit(s[j + 1]) && isDigit(s[j + 2]) &&
           isDigit(s[j + 3]) && (j + 4 >= s.size() || !isDigit(s[j + 4]))) {
      num.append(s.substr(j + 1, 3));
      j += 4;
    }
    if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
      num += s[j++];
      while (j < s.size() && isDigit(s[j])) num += s[j++];
    }
    double v = 0;
    std::from_chars(num.data(), num.data() + num.size(), v);
    out.push_back(v);
    i = j;
  }
  return out;
}

std::string finalAnswer(std::string_view reply) {
  // The marker's own line comes first, then the first later line with content, so 42 in a code
  // fence below "答案：" is found. If nothing follows the marker, the last line with content is used,
  // which may be the marker's own.
  if (size_t at = afterMarker(reply); at != std::string_view::npos) {
    std::string_view rest = reply.substr(at);
    size_t nl = rest.find('\n');
    std::string_view line = stripLead(rest.substr(0, nl));
    if (meaningful(line)) return common::trimSpace(line);
    if (nl != std::string_view::npos)
      for (auto next : splitLines(rest.substr(nl + 1)))
        if (meaningful(next)) return common::trimSpace(next);
  }
  auto lines = splitLines(reply);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (meaningful(*it)) return common::trimSpace(*it);
  return "";
}

bool gradeAnswer(std::string_view reply, const std::vector<std::string>& expected, std::string_view question,
                 const std::vector<std::string>& wrong) {
  std::string f = finalAnswer(reply);
  std::string r = normalizeExpect(f);
  if (r.empty() || hedges(f)) return false;
  std::vector<double> nums = numbersIn(f);
  // Wrong answers are tested before expected ones, so a final answer that names both fails.
  for (const auto& w : wrong)
    if (mentions(r, nums, w)) return false;
  std::vector<double> asked = numbersIn(question);
  for (const auto& answer : expected) {
    if (auto v = wholeNumber(answer)) {
      // Numbers that only repeat the question's own are working, not answers.
      bool any = false, others = false;
      // The expected value is tested first, so it still counts when the question names it too.
      // With 17 and 23 in the question, "17 × 23 = 391" sets any through 391 and ignores the other
      // two.
      for (double n : nums) {
        if (n == *v) any = true;
        else if (!contains(asked, n)) others = true;
      }
      if (any && !others) return true;
      continue;
    }
    std::string e = normalizeExpect(answer);
    // The blanks have to stay in for this test: without them "the letter is j" would run together
    // and "j" would no longer stand as a whole.
    if (e.empty() || !occursWhole(spacedOut(f), spacedOut(answer))) continue;
    if ((e == "true" && r.find("false") != std::string::npos) || (e == "false" && r.find("true") != std::string::npos))
      continue;
    return true;
  }
  return false;
}

bool gradeReply(std::string_view reply, const std::vector<std::string>& expected) {
  // With no question, every number has to equal the expected one: "17 × 23 = 391" fails here
  // against 391.
  return gradeAnswer(reply, expected);
}

}  // namespace corvane::verify
