/*
 * Builds masking rules from the configuration and hands out a Redactor per request. redactor()
 * passes an enabled document to rules(), which compiles privacyOptions() on a document change and
 * otherwise returns the cached result. The mutex covers the comparison and the build, so
 * concurrent requests with one new document compile it once.
 */
#include "privacy/shield.h"

#include "common/log.h"
#include "common/strings.h"

namespace corvane::privacy {

Options privacyOptions(const config::Privacy& privacy) {
  Options o;
  auto add = [&](const std::vector<config::PrivacyItem>& items) {
    for (const auto& it : items) {
      if (!it.Enabled) continue;
      // Trimming comes before the empty check, so a value of blanks alone adds no pair, while an
      // empty replacement still does.
      std::string value = common::trimSpace(it.Value), rep = common::trimSpace(it.Replacement);
      if (!value.empty()) o.Pairs.push_back({std::move(value), std::move(rep)});
    }
  };
  add(privacy.Items);
  add(privacy.Derived);
  if (privacy.AutoOn()) {
    const auto& a = *privacy.Auto;
    o.Auto = AutoOptions{a.IPv4, a.IPv6, a.Email, a.Phone, a.MAC, a.Key, a.HostPort};
  }
  return o;
}

common::Result<std::shared_ptr<const Rules>> Shield::rules(const std::shared_ptr<const config::Config>& doc) {
  std::lock_guard lock(mu_);
  // The weak reference keeps the old document's identity, so a new document at the same
  // address is never mistaken for it.
  bool same = !doc_.owner_before(doc) && !doc.owner_before(doc_) && !doc_.expired();
  if (!same) {
    auto built = Rules::New(privacyOptions(doc->Privacy));
    // Remembered even when the build failed, so the same document returns the stored error without
    // compiling again.
    doc_ = doc;
    rules_ = built ? built.value() : nullptr;
    error_ = built ? std::nullopt : std::optional<common::Error>(built.error());
    // Said once per document, not per request.
    if (!built) common::logf("[privacy] 规则无法建立,开启隐私保护时请求一律不转发: %s", built.error().message.c_str());
    else
      for (const auto& c : built.value()->collisions()) common::logf("[privacy] %s", c.message.c_str());
  }
  if (error_) return *error_;
  return rules_;
}

common::Result<std::unique_ptr<Redactor>> Shield::redactor(const std::shared_ptr<const config::Config>& doc) {
  // A null pointer here is a success, distinct from an error; the check also keeps a null document
  // from rules(), which dereferences it.
  if (!doc || !doc->Privacy.Enabled) return std::unique_ptr<Redactor>();
  auto r = rules(doc);
  if (!r) return r.error();
  return std::make_unique<Redactor>(r.value());
}

}  // namespace corvane::privacy
