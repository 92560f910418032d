/*
 * Brings privacy and verification settings into one canonical form, checks a submitted privacy
 * record and ties both to their JSON keys. normPrivacy cleans the items and then assigns
 * replacements in two passes, manual and hashed ones first and numbered addresses second, so the
 * numbers can step round what is already taken. ValidatePrivacy checks the raw items and then runs
 * normPrivacy on a copy, because clashes between replacements show only in its result. Each
 * describeFields uses the same keys as the encode for its type, so the two have to change
 * together.
 */
#include "config/privacy_settings.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/crypto.h"
#include "common/strings.h"

namespace corvane::config {

namespace {

bool isItemType(const std::string& t) {
  return t == "key" || t == "other" || t == "server_ip" || t == "server_password";
}

// Type is settled before ReplaceMode because the mode depends on it: " KEY " with mode "manual"
// becomes "key" with no mode, while an unknown type with no mode becomes "other" with "md5".
// Replacement is left alone here; normPrivacy trims or overwrites it.
void normItem(PrivacyItem& it) {
  it.Name = common::trimSpace(it.Name);
  it.Value = common::trimSpace(it.Value);
  it.Type = common::toLower(common::trimSpace(it.Type));
  it.ReplaceMode = common::toLower(common::trimSpace(it.ReplaceMode));
  if (!isItemType(it.Type)) it.Type = "other";
  if (it.Type != "other")
    it.ReplaceMode.clear();
  else if (it.ReplaceMode != "md5" && it.ReplaceMode != "manual")
    it.ReplaceMode = "md5";
}

// Length is counted in bytes and nothing is trimmed, so "a-1" passes, while "ab" or a value with a
// leading space fails.
bool validManualReplacement(const std::string& r) {
  if (r.size() < 3 || r.size() > 64) return false;
  for (char c : r) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void normPrivacy(Privacy& p) {
  // Tests whether a value is present, so a stored false survives.
  if (!p.Hint) p.Hint = true;
  if (!p.Auto) p.Auto = PrivacyAuto{};

  // Stored items first, then derived ones: the order decides who owns a shared value
  // and how server addresses are numbered.
  std::vector<PrivacyItem*> all;
  for (auto& it : p.Items) all.push_back(&it);
  for (auto& it : p.Derived) all.push_back(&it);
  for (auto* it : all) normItem(*it);

  std::map<std::string, std::string> valueToRep;
  std::set<std::string> repTaken;
  for (auto* it : all) {
    // Addresses wait for the second pass, when repTaken holds the manual and hashed replacements.
    // Items without a value keep whatever Replacement they came with.
    if (it->Value.empty() || it->Type == "server_ip") continue;
    // One value gets one replacement: a later item gives up its own, even a manual one, for that
    // of the first holder.
    if (auto f = valueToRep.find(it->Value); f != valueToRep.end()) {
      it->Replacement = f->second;
      continue;
    }
    if (it->ReplaceMode == "manual") {
      it->Replacement = common::trimSpace(it->Replacement);
      if (!it->Replacement.empty()) repTaken.insert(it->Replacement);
    } else {
      it->Replacement = common::md5Hex(it->Value);
      repTaken.insert(it->Replacement);
    }
    valueToRep[it->Value] = it->Replacement;
  }

  int next = 1;
  for (auto* it : all) {
    if (it->Value.empty() || it->Type != "server_ip") continue;
    // An address also registered under another type keeps the replacement from the first pass and
    // uses up no number.
    if (auto f = valueToRep.find(it->Value); f != valueToRep.end()) {
      it->Replacement = f->second;
      continue;
    }
    std::string addr;
    do addr = common::format("192.0.2.%d", next++);
    while (repTaken.count(addr));
    it->Replacement = addr;
    repTaken.insert(addr);
    valueToRep[it->Value] = addr;
  }
}

void normVerify(Verify& v) {
  v.ProbeMin = std::clamp<int64_t>(v.ProbeMin, 0, kMaxProbeMin);
  std::vector<ProbeQuestion> kept;
  std::set<std::string> prompts;
  for (const auto& q : v.Extra) {
    ProbeQuestion n;
    n.Prompt = common::trimSpace(q.Prompt);
    n.Note = common::trimSpace(q.Note);
    for (const auto& e : q.Expected) {
      std::string t = common::trimSpace(e);
      if (!t.empty()) n.Expected.push_back(std::move(t));
    }
    // Dropping incomplete questions before the prompt is recorded lets a later, complete question
    // with the same prompt be kept.
    if (n.Prompt.empty() || n.Expected.empty()) continue;
    // Prompts are compared without regard to case, and the first spelling is kept: after "Ping?",
    // "ping? " is dropped.
    if (!prompts.insert(common::toLower(n.Prompt)).second) continue;
    kept.push_back(std::move(n));
  }
  v.Extra = std::move(kept);
}

common::Status ValidatePrivacy(const Privacy& p) {
  using common::quote;
  const auto& items = p.Items;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (common::trimSpace(it.Name).empty()) return common::fail("存在未填名称的条目,请检查后重试");
    for (size_t j = 0; j < i; ++j)
      if (items[j].Name == it.Name) return common::fail("条目名称重复: " + quote(it.Name));
    if (common::trimSpace(it.Value).empty()) return common::fail("条目 " + quote(it.Name) + " 未填写敏感值");
    for (size_t j = 0; j < i; ++j)
      if (items[j].Value == it.Value)
        return common::fail("敏感值重复登记:条目 " + quote(items[j].Name) + " 与 " + quote(it.Name) + " 的真实值相同");
    // The type is compared as submitted, so "KEY" is rejected here although normItem would
    // lower-case it.
    if (!isItemType(it.Type)) return common::fail("条目 " + quote(it.Name) + " 的类型不合法: " + it.Type);
    if (it.Type == "other" && it.ReplaceMode == "manual") {
      if (it.Replacement.empty()) return common::fail("条目 " + quote(it.Name) + " 选择了手动替换值,但未填写");
      if (!validManualReplacement(it.Replacement))
        return common::fail("条目 " + quote(it.Name) + " 的手动替换值字符集不合法,只允许字母/数字/._-,长度 3-64");
      if (it.Replacement == it.Value) return common::fail("条目 " + quote(it.Name) + " 的替换值不能与真实值相同");
    }
  }

  // Replacements are only known after normalisation (MD5 values, trimmed manual ones).
  Privacy copy;
  copy.Enabled = p.Enabled;
  copy.Items = p.Items;
  // normPrivacy rewrites what it is given, hence the copy. Derived is left out of it, so only
  // stored items are compared with one another.
  normPrivacy(copy);
  std::map<std::string, std::string> owner;  // replacement -> first item's name
  for (const auto& it : copy.Items) {
    if (it.Replacement.empty()) continue;
    // Values that differ only in outer blanks pass the exact comparison above but share a
    // replacement once trimmed, so "abc" and "abc " are caught here.
    auto [pos, fresh] = owner.emplace(it.Replacement, it.Name);
    if (!fresh)
      return common::fail("替换值冲突:" + quote(it.Replacement) + " 已被条目 " + quote(pos->second) + " 使用,条目 " +
                          quote(it.Name) + " 请调整");
  }
  return {};
}

void describeFields(FieldSet& f, PrivacyItem& i) {
  f.add("name", i.Name);
  f.add("value", i.Value);
  f.add("type", i.Type);
  f.add("replace_mode", i.ReplaceMode);
  f.add("replacement", i.Replacement);
  f.add("enabled", i.Enabled);
}

void describeFields(FieldSet& f, PrivacyAuto& a) {
  f.add("enabled", a.Enabled);
  f.add("ipv4", a.IPv4);
  f.add("ipv6", a.IPv6);
  f.add("email", a.Email);
  f.add("phone", a.Phone);
  f.add("mac", a.MAC);
  f.add("key", a.Key);
  f.add("host_port", a.HostPort);
}

void describeFields(FieldSet& f, Privacy& p) {
  f.add("enabled", p.Enabled);
  f.add("items", p.Items);
  f.add("hint", p.Hint);
  f.add("auto", p.Auto);
}

void describeFields(FieldSet& f, ProbeQuestion& q) {
  f.add("prompt", q.Prompt);
  f.add("expected", q.Expected);
  f.add("note", q.Note);
}

void describeFields(FieldSet& f, Verify& v) {
  f.add("passive", v.Passive);
  f.add("probe_on", v.ProbeOn);
  f.add("probe_min", v.ProbeMin);
  f.add("extra_questions", v.Extra);
}

json::object encode(const PrivacyItem& i) {
  json::object o;
  o["name"] = i.Name;
  o["value"] = i.Value;
  o["type"] = i.Type;
  if (!i.ReplaceMode.empty()) o["replace_mode"] = i.ReplaceMode;
  if (!i.Replacement.empty()) o["replacement"] = i.Replacement;
  o["enabled"] = i.Enabled;
  return o;
}

json::object encode(const PrivacyAuto& a) {
  json::object o;
  o["enabled"] = a.Enabled;
  o["ipv4"] = a.IPv4;
  o["ipv6"] = a.IPv6;
  o["email"] = a.Email;
  o["phone"] = a.Phone;
  o["mac"] = a.MAC;
  o["key"] = a.Key;
  o["host_port"] = a.HostPort;
  return o;
}

json::object encode(const Privacy& p) {
  json::object o;
  o["enabled"] = p.Enabled;
  json::array items;
  for (const auto& it : p.Items) items.emplace_back(encode(it));
  o["items"] = std::move(items);
  // Unset members are left out, so absent stays distinct from false.
  if (p.Hint) o["hint"] = *p.Hint;
  if (p.Auto) o["auto"] = encode(*p.Auto);
  return o;
}

json::object encode(const ProbeQuestion& q) {
  json::object o;
  o["prompt"] = q.Prompt;
  json::array expected;
  for (const auto& e : q.Expected) expected.emplace_back(e);
  o["expected"] = std::move(expected);
  if (!q.Note.empty()) o["note"] = q.Note;
  return o;
}

json::object encode(const Verify& v) {
  json::object o;
  o["passive"] = v.Passive;
  o["probe_on"] = v.ProbeOn;
  o["probe_min"] = v.ProbeMin;
  if (!v.Extra.empty()) {
    json::array extra;
    for (const auto& q : v.Extra) extra.emplace_back(encode(q));
    o["extra_questions"] = std::move(extra);
  }
  return o;
}

}  // namespace corvane::config
