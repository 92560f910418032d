// The privacy shield as the gateway uses it: options from the configuration, and one
// compiled rule set per configuration document, from which each request gets its own
// Redactor.
#pragma once

#include <memory>
#include <mutex>

#include "common/error.h"
#include "config/config.h"
#include "privacy/redactor.h"

namespace corvane::privacy {

// The enabled stored and derived items with a value (those without a replacement are
// masked by their MD5), and the detector switches when automatic detection is on.
Options privacyOptions(const config::Privacy& privacy);

class Shield {
 public:
  // The rules of `doc`'s privacy settings, whatever its `enabled` says; compiled when
  // `doc` differs from the document of the previous call.
  common::Result<std::shared_ptr<const Rules>> rules(const std::shared_ptr<const config::Config>& doc);
  // A Redactor for one request; nullptr when privacy is off. Fails, with the reason,
  // when privacy is on and its rules cannot be built: the request must not go out.
  common::Result<std::unique_ptr<Redactor>> redactor(const std::shared_ptr<const config::Config>& doc);

 private:
  std::mutex mu_;
  std::weak_ptr<const config::Config> doc_;  // the document the cache was built from
  std::shared_ptr<const Rules> rules_;
  std::optional<common::Error> error_;
};

}  // namespace corvane::privacy
