/*
 * Writes the verification annotation of a call as a JSON object and reads it back under the same
 * member names.
 */
#include "verify/log_verify.h"

#include "verify/json_fields.h"

namespace corvane::verify {

namespace json = boost::json;

json::object encode(const LogVerify& v) {
  json::object o;
  if (!v.Upstream.empty()) o["upstream"] = v.Upstream;
  if (!v.FP.empty()) o["fp"] = v.FP;
  if (v.PromptCPT != 0) o["prompt_cpt"] = v.PromptCPT;
  if (v.Reasoning) o["reasoning"] = true;
  if (!v.Flags.empty()) {
    json::array flags;
    for (const auto& f : v.Flags) flags.emplace_back(f);
    o["flags"] = std::move(flags);
  }
  if (!v.Status.empty()) o["status"] = v.Status;
  return o;
}

// An absent member keeps the default of LogVerify, the same value for which encode leaves that
// member out.
LogVerify decodeLogVerify(const json::object& o) {
  LogVerify v;
  read(o, "upstream", v.Upstream);
  read(o, "fp", v.FP);
  read(o, "prompt_cpt", v.PromptCPT);
  read(o, "reasoning", v.Reasoning);
  read(o, "flags", v.Flags);
  read(o, "status", v.Status);
  return v;
}

}  // namespace corvane::verify
