// Switches and registered values of the privacy shield, and the verification settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "config/decode.h"

namespace corvane::config {

// One real value that must never reach an upstream service, and what stands in for it.
struct PrivacyItem {
  std::string Name;
  std::string Value;
  std::string Type;         // "server_ip", "server_password", "key" or "other"
  std::string ReplaceMode;  // "md5" or "manual" for "other"; empty otherwise
  std::string Replacement;
  bool Enabled = false;

  bool operator==(const PrivacyItem&) const = default;
};

// Kinds of values found by their form. `PrivacyAuto{}` is what normalisation creates when
// the document has none: every kind, switched off as a whole. An `auto` object read from
// a file or a body starts from all false instead, so its absent members are off.
struct PrivacyAuto {
  bool Enabled = false;
  bool IPv4 = true;
  bool IPv6 = true;
  bool Email = true;
  bool Phone = true;
  bool MAC = true;
  bool Key = true;
  bool HostPort = true;

  bool operator==(const PrivacyAuto&) const = default;
};

struct Privacy {
  bool Enabled = false;
  std::vector<PrivacyItem> Items;  // stored items (older files, the privacy endpoint)
  std::optional<bool> Hint;
  std::optional<PrivacyAuto> Auto;
  // Items expanded from the resources at every normalisation; never read or written.
  std::vector<PrivacyItem> Derived;

  bool HintOn() const { return !Hint || *Hint; }
  bool AutoOn() const { return Auto && Auto->Enabled; }

  bool operator==(const Privacy&) const = default;
};

// A user calibration question.
struct ProbeQuestion {
  std::string Prompt;
  std::vector<std::string> Expected;  // accepted answers
  std::string Note;

  bool operator==(const ProbeQuestion&) const = default;
};

// The longest idle time an automatic probe may wait for: a week.
inline constexpr int64_t kMaxProbeMin = 7 * 24 * 60;

struct Verify {
  bool Passive = true;
  bool ProbeOn = false;
  int64_t ProbeMin = 0;  // idle minutes before an automatic probe; 0 = none; at most kMaxProbeMin
  std::vector<ProbeQuestion> Extra;

  bool operator==(const Verify&) const = default;
};

// Fills absent members, cleans every stored and derived item and assigns replacements.
void normPrivacy(Privacy& p);
// Bounds ProbeMin to 0..kMaxProbeMin and cleans and de-duplicates the extra questions.
void normVerify(Verify& v);
// Checks the stored items of a submitted record, as submitted; the first failure is returned.
common::Status ValidatePrivacy(const Privacy& p);

void describeFields(FieldSet& f, PrivacyItem& i);
void describeFields(FieldSet& f, PrivacyAuto& a);
void describeFields(FieldSet& f, Privacy& p);
void describeFields(FieldSet& f, ProbeQuestion& q);
void describeFields(FieldSet& f, Verify& v);

json::object encode(const PrivacyItem& i);
json::object encode(const PrivacyAuto& a);
// Derived is never included.
json::object encode(const Privacy& p);
json::object encode(const ProbeQuestion& q);
json::object encode(const Verify& v);

}  // namespace corvane::config
