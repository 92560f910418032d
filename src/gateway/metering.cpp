#include "gateway/metering.h"

#include <chrono>
#include <cmath>

#include "common/strings.h"
#include "privacy/stream_filter.h"

namespace corvane::gateway {

bool isHopByHop(std::string_view n) {
  static const std::string_view names[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                           "te",         "trailer",    "transfer-encoding",  "upgrade",
                                           "content-length", "host",   "accept-encoding"};
  for (auto h : names)
    if (n == h) return true;
  return false;
}

void RespSink::write(std::string_view data) {
  total_ += int64_t(data.size());
  if (capN_ <= 0 || int64_t(buf_.size()) >= capN_) return;
  buf_.append(data.substr(0, size_t(capN_ - int64_t(buf_.size()))));
}

std::optional<int64_t> toInt64(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return v.get_int64();
    case json::kind::uint64:
      if (v.get_uint64() > uint64_t(INT64_MAX)) return std::nullopt;
      return int64_t(v.get_uint64());
    case json::kind::double_: {
      double d = std::trunc(v.get_double());
      if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
      return int64_t(d);
    }
    default: return std::nullopt;
  }
}

namespace {

void walkUsage(const json::value& v, std::optional<int64_t>& prompt, std::optional<int64_t>& completion) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) walkUsage(e, prompt, completion);
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) {
      auto k = kv.key();
      if (!prompt && (k == "prompt_tokens" || k == "input_tokens")) prompt = toInt64(kv.value());
      else if (!completion && (k == "completion_tokens" || k == "output_tokens")) completion = toInt64(kv.value());
      walkUsage(kv.value(), prompt, completion);
    }
  }
}

}  // namespace

Usage parseUsageFromJSON(std::string_view bytes) {
  // Cheap exit for the many stream events that carry no counts at all.
  if (bytes.find("_tokens") == std::string_view::npos) return {};
  auto v = common::parseJSON(bytes);
  if (!v) return {};
  std::optional<int64_t> prompt, completion;
  walkUsage(v.value(), prompt, completion);
  return {prompt.value_or(0), completion.value_or(0)};
}

void SseScanner::feed(std::string_view chunk) {
  // Scan complete lines straight from the chunk; only an unfinished tail is kept.
  size_t start = 0;
  for (;;) {
    size_t nl = chunk.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (line_.empty()) {
      scanLine(chunk.substr(start, nl - start));
    } else {
      line_.append(chunk.substr(start, nl - start));
      scanLine(line_);
      line_.clear();
    }
    start = nl + 1;
  }
  line_.append(chunk.substr(start));
}

void SseScanner::scanLine(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = common::trimSpace(raw);
  if (!common::startsWith(line, "data:")) return;
  std::string payload = common::trimSpace(std::string_view(line).substr(5));
  if (payload.empty() || payload == "[DONE]") return;
  // A count an event reports replaces the earlier one; a count it leaves out is kept, since
  // Anthropic streams report input tokens at the start and output tokens at the end.
  Usage u = parseUsageFromJSON(payload);
  if (u.Prompt > 0) usage_.Prompt = u.Prompt;
  if (u.Completion > 0) usage_.Completion = u.Completion;
  // Traits are merged here once trait extraction is part of the gateway.
}

RelayResult writeResp(ResponseWriter& w, UpstreamResponse& resp, bool stream, privacy::Filter* filter,
                      RespSink* clientSink, RespSink* upstreamSink, bool rewriteChat) {
  for (const auto& h : resp.headers())
    if (!isHopByHop(common::toLower(h.name))) w.addHeader(h.name, h.value);
  RelayResult r;
  r.status = resp.status();
  // A streamed answer's head goes out at once; a whole answer's waits for its body, so
  // that it can carry its length and leave in one write.
  if (stream) w.writeHeader(r.status);

  auto started = std::chrono::steady_clock::now();
  auto clientWrite = [&](std::string_view data) {
    bool ok = w.write(data);
    if (ok) r.bytes += int64_t(data.size());
    if (ok && !data.empty() && r.firstByteMs == 0)
      r.firstByteMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return ok;
  };
  auto toClient = [&](std::string_view out) {
    if (clientSink) clientSink->write(out);
    return out.empty() || clientWrite(out);
  };

  if (stream) {
    // Streams are restored event by event: a stand-in spread over several events is
    // restored whole, and a chat completion's events are rewritten.
    auto byEvents = privacy::StreamFilter(filter, rewriteChat);
    if (byEvents) filter = byEvents.get();
    SseScanner scanner;
    std::string chunk;
    while (resp.read(chunk, kStreamReadSize)) {
      scanner.feed(chunk);
      if (upstreamSink) upstreamSink->write(chunk);
      bool ok = filter ? toClient(filter->Write(chunk)) : toClient(chunk);
      if (!ok) break;
    }
    if (filter) toClient(filter->Flush());
    r.usage = scanner.usage();
    r.meta = scanner.meta();
    return r;
  }

  std::string body, chunk;
  while (int64_t(body.size()) < kMaxPlainBody && resp.read(chunk, kStreamReadSize))
    body.append(chunk, 0, size_t(std::min<int64_t>(int64_t(chunk.size()), kMaxPlainBody - int64_t(body.size()))));
  r.usage = parseUsageFromJSON(body);
  if (upstreamSink) upstreamSink->write(body);
  std::string out;
  if (filter) {
    out = filter->Write(body);
    out += filter->Flush();
  }
  const std::string& toSend = filter ? out : body;
  w.setHeader("Content-Length", std::to_string(toSend.size()));
  w.writeHeader(r.status);
  toClient(toSend);
  return r;
}

}  // namespace corvane::gateway
