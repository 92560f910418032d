/*
 * Converts a request detail to the JSON object kept in the details file and back. encode leaves
 * out several members while they hold their default, and decodeLogDetail starts from a default
 * detail that readMembers fills, so an omitted member reads back as the value it stood for. The
 * two key lists have to agree: a key changed on one side only no longer survives a save and a
 * load.
 */
#include "records/log_detail.h"

#include "records/read_fields.h"

namespace corvane::records {

json::object encode(const LogDetail& d) {
  json::object o;
  o["id"] = d.ID;
  o["ts"] = common::rfc3339Nano(d.Ts);
  o["method"] = d.Method;
  o["path"] = d.Path;
  o["model"] = d.Model;
  o["channel"] = d.Channel;
  o["status"] = d.Status;
  o["dur_ms"] = d.DurMS;
  o["bytes"] = d.Bytes;
  if (d.TokensIn != 0) o["tokens_in"] = d.TokensIn;
  if (d.TokensOut != 0) o["tokens_out"] = d.TokensOut;
  if (d.Masked != 0) o["masked"] = d.Masked;
  if (!d.Err.empty()) o["err"] = d.Err;
  // The request and response texts are written even when empty; only the two channel-side texts
  // are left out.
  o["request_text"] = d.RequestText;
  if (!d.ReqToChannel.empty()) o["req_to_channel"] = d.ReqToChannel;
  if (!d.RespFromChannel.empty()) o["resp_from_channel"] = d.RespFromChannel;
  o["response_text"] = d.ResponseText;
  o["req_size"] = d.ReqSize;
  o["resp_size"] = d.RespSize;
  o["req_truncated"] = d.ReqTruncated;
  o["resp_truncated"] = d.RespTrunc;
  // The dereference copies the annotation into the output, so the shared object itself stays
  // unchanged.
  if (d.Verify) o["verify"] = *d.Verify;
  if (!d.Replacements.empty()) {
    json::array hits;
    hits.reserve(d.Replacements.size());
    for (const auto& h : d.Replacements) hits.emplace_back(privacy::encode(h));
    o["replacements"] = std::move(hits);
  }
  return o;
}

namespace {

// The hits of a stored detail; elements that are not objects are skipped.
void readHits(const json::value& v, std::vector<privacy::Hit>& out) {
  if (!v.is_array()) return;
  std::vector<json::object> objects;
  detail::readValue(v, objects);
  // Cleared only once the value is known to be an array: a later duplicate list replaces the
  // earlier one, while a value of another type leaves the hits as they were.
  out.clear();
  for (const auto& o : objects) {
    privacy::Hit h;
    detail::readMembers(o, {detail::member("value", h.Value), detail::member("replace", h.Replace),
                            detail::member("kind", h.Kind)});
    // An object with none of the three keys still adds a hit, with its fields at their defaults.
    out.push_back(std::move(h));
  }
}

}  // namespace

LogDetail decodeLogDetail(const json::object& obj) {
  using detail::member;
  LogDetail d;
  // Each entry holds a reference to a field of d, or to d itself, and is used only during this
  // call.
  detail::readMembers(obj, {
                               member("id", d.ID),
                               member("ts", d.Ts),
                               member("method", d.Method),
                               member("path", d.Path),
                               member("model", d.Model),
                               member("channel", d.Channel),
                               member("status", d.Status),
                               member("dur_ms", d.DurMS),
                               member("bytes", d.Bytes),
                               member("tokens_in", d.TokensIn),
                               member("tokens_out", d.TokensOut),
                               member("masked", d.Masked),
                               member("err", d.Err),
                               member("request_text", d.RequestText),
                               member("req_to_channel", d.ReqToChannel),
                               member("resp_from_channel", d.RespFromChannel),
                               member("response_text", d.ResponseText),
                               member("req_size", d.ReqSize),
                               member("resp_size", d.RespSize),
                               member("req_truncated", d.ReqTruncated),
                               member("resp_truncated", d.RespTrunc),
                               member("verify", d.Verify),
                               {"replacements", [&d](const json::value& v) { readHits(v, d.Replacements); }},
                           });
  return d;
}

}  // namespace corvane::records
