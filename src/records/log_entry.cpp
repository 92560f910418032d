/*
 * Converts a request log record to JSON and back, with the same scheme as the stored details:
 * default values are left out on writing and come back from the default record on reading. Keys
 * must match between the two functions, or a member is lost on the way through the file.
 */
#include "records/log_entry.h"

#include "records/read_fields.h"

namespace corvane::records {

json::object encode(const LogEntry& e) {
  json::object o;
  // Unlike a stored detail, a record may have no identifier; the key is then absent rather than
  // empty.
  if (!e.ID.empty()) o["id"] = e.ID;
  o["ts"] = common::rfc3339Nano(e.Ts);
  o["method"] = e.Method;
  o["path"] = e.Path;
  o["model"] = e.Model;
  o["channel"] = e.Channel;
  o["status"] = e.Status;
  o["dur_ms"] = e.DurMS;
  o["bytes"] = e.Bytes;
  if (e.TokensIn != 0) o["tokens_in"] = e.TokensIn;
  if (e.TokensOut != 0) o["tokens_out"] = e.TokensOut;
  if (e.Masked != 0) o["masked"] = e.Masked;
  if (!e.Err.empty()) o["err"] = e.Err;
  if (e.Verify) o["verify"] = verify::encode(*e.Verify);
  // Only true is ever written, so a missing key means false.
  if (e.Probe) o["probe"] = true;
  return o;
}

LogEntry decodeLogEntry(const json::object& obj) {
  using detail::member;
  LogEntry e;
  detail::readMembers(obj, {
                               member("id", e.ID),
                               member("ts", e.Ts),
                               member("method", e.Method),
                               member("path", e.Path),
                               member("model", e.Model),
                               member("channel", e.Channel),
                               member("status", e.Status),
                               member("dur_ms", e.DurMS),
                               member("bytes", e.Bytes),
                               member("tokens_in", e.TokensIn),
                               member("tokens_out", e.TokensOut),
                               member("masked", e.Masked),
                               member("err", e.Err),
                               member("verify", e.Verify),
                               member("probe", e.Probe),
                           });
  return e;
}

}  // namespace corvane::records
