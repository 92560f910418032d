// The verification annotation of one call, as its log record and detail carry it.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"

namespace corvane::verify {

// Every member is left out of the JSON form when empty.
struct LogVerify {
  std::string Upstream;            // "upstream": reported name, cut after 64 bytes with "…"
  std::string FP;                  // "fp": fingerprint, cut after 16 bytes with "…"
  double PromptCPT = 0;            // "prompt_cpt": prompt characters per token, two decimals
  bool Reasoning = false;          // "reasoning"
  std::vector<std::string> Flags;  // "flags": the rules this call hit, in the order of the rules
  std::string Status;              // "status": the pair's status after this call

  bool operator==(const LogVerify&) const = default;
};

boost::json::object encode(const LogVerify& v);
// Reads a stored annotation; members of the wrong type are skipped.
LogVerify decodeLogVerify(const boost::json::object& o);

}  // namespace corvane::verify
