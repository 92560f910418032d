#include "gateway/metering.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/limits.h"
#include "common/strings.h"
#include "privacy/answer_restore.h"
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
  size_t room = size_t(std::max<int64_t>(0, capN_ - kept_));
  if (room == 0 || data.empty()) return;
  pieces_.emplace_back(data.substr(0, room));
  kept_ += int64_t(pieces_.back().size());
}

void RespSink::keep(std::string& piece) {
  if (piece.empty() || int64_t(piece.size()) > capN_ - kept_) return write(piece);
  total_ += int64_t(piece.size());
  kept_ += int64_t(piece.size());
  pieces_.push_back(std::move(piece));
  piece.clear();  // a moved-from string is valid but unspecified: make it empty
}

std::string RespSink::text() const {
  std::string out;
  out.reserve(size_t(kept_));
  for (const auto& p : pieces_) out += p;
  return out;
}

Task<RelayResult> writeResp(ResponseWriter& w, UpstreamResponse& resp, bool stream, std::string_view body,
                            privacy::Filter* filter, RespSink* clientSink, RespSink* upstreamSink, bool rewriteChat,
                            bool traits) {
  // The upstream's CORS headers speak of its own policy; the gateway answers browsers
  // with its own (set before this, for an allowed origin).
  for (const auto& h : resp.headers()) {
    std::string name = common::toLower(h.name);
    if (!isHopByHop(name) && !name.starts_with("access-control-")) w.addHeader(h.name, h.value);
  }
  RelayResult r;
  r.status = resp.status();
  // The call's time limit also bounds the wait for a client that does not read.
  w.setWriteDeadline(resp.deadline());
  // A streamed answer's head goes out at once; a whole answer's waits for its body, so
  // that it can carry its length and leave in one write.
  if (stream) w.writeHeader(r.status);

  auto started = std::chrono::steady_clock::now();
  // Queues `out` for the client; the caller then flushes it.
  auto toClient = [&](std::string_view out, bool last = false) {
    if (clientSink) clientSink->write(out);
    if (out.empty()) return true;
    bool ok = w.write(out, last);
    if (ok) r.bytes += int64_t(out.size());
    if (ok && r.firstByteMs == 0)
      r.firstByteMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return ok;
  };
  // After a failed client write: a client that stopped reading ran out the time limit;
  // or the gateway is shutting down and cut the answer short.
  auto clientFailed = [&] {
    if (w.writeTimedOut()) r.error = resp.failure("context deadline exceeded");
    else if (w.cutByShutdown()) r.error = kCutByShutdown;
  };

  if (stream) {
    // Streams are restored event by event: a stand-in spread over several events is
    // restored whole, and a chat completion's events are rewritten.
    auto byEvents = privacy::StreamFilter(filter, rewriteChat);
    if (byEvents) filter = byEvents.get();
    SseScanner scanner(traits);
    // Each read allocates to its size; the capture keeps the read itself while it has room.
    std::string chunk;
    // The head leaves with the first bytes of the body when they are there already (the
    // upstream's first byte usually is); otherwise the client sees it at once.
    bool clientOk = true;
    if (resp.buffered() == 0) clientOk = co_await w.flush();
    while (clientOk) {
      bool more = co_await resp.read(chunk, kStreamReadSize);
      if (!more) break;
      uint64_t textBefore = scanner.textEvents();
      scanner.feed(chunk);
      if (scanner.textEvents() != textBefore) {
        r.lastText = std::chrono::steady_clock::now();
        if (r.firstText == std::chrono::steady_clock::time_point{}) r.firstText = r.lastText;
      }
      // The last piece takes the answer's end along (a filter may still hold bytes back).
      clientOk = filter ? toClient(filter->Write(chunk)) : toClient(chunk, resp.complete());
      if (upstreamSink) upstreamSink->keep(chunk);
      // Waiting until the client has taken it bounds what a call holds.
      if (clientOk) clientOk = co_await w.flush();
    }
    if (clientOk && filter) {
      clientOk = toClient(filter->Flush());
      if (clientOk) clientOk = co_await w.flush();
    }
    if (!clientOk || w.cutByShutdown()) clientFailed();
    // The upstream broke off (reset, closed, bad framing, time limit); a client that left
    // is no failure of the answer.
    else if (!resp.error().empty() && !w.clientGone()) {
      r.error = resp.error();
      r.upstreamBroke = true;
    }
    if (!r.error.empty()) w.abort();
    r.usage = scanner.usage();
    r.meta = scanner.meta();
    r.clientWaited = w.waitedOnClient();
    co_return r;
  }

  if (traits) {
    UsageReader usage;
    verify::MetaReader meta;
    if (readAnswerJSON(body, usage, meta)) {
      r.usage = usage.result();
      r.meta = meta.result();
    }
  } else {
    r.usage = parseUsageFromJSON(body);
  }
  if (upstreamSink) upstreamSink->write(body);
  std::string out;
  if (filter) out = privacy::restoreAnswer(*filter, body);
  std::string_view toSend = filter ? std::string_view(out) : body;
  w.setHeader("Content-Length", std::to_string(toSend.size()));
  w.writeHeader(r.status);
  bool sent = toClient(toSend);
  if (sent) sent = co_await w.flush();
  if (!sent) clientFailed();
  if (!r.error.empty()) w.abort();
  co_return r;
}

}  // namespace corvane::gateway
