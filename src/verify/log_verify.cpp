#include "verify/log_verify.h"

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

LogVerify decodeLogVerify(const json::object& o) {
  LogVerify v;
  auto str = [&](const char* key, std::string& out) {
    if (auto* s = o.if_contains(key); s && s->is_string()) out = s->get_string();
  };
  str("upstream", v.Upstream);
  str("fp", v.FP);
  if (auto* c = o.if_contains("prompt_cpt"); c && c->is_number()) v.PromptCPT = c->to_number<double>();
  if (auto* r = o.if_contains("reasoning"); r && r->is_bool()) v.Reasoning = r->get_bool();
  if (auto* f = o.if_contains("flags"); f && f->is_array())
    for (const auto& e : f->get_array())
      if (e.is_string()) v.Flags.emplace_back(e.get_string());
  str("status", v.Status);
  return v;
}

}  // namespace corvane::verify
