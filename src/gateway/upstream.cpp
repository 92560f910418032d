#include "gateway/upstream.h"

#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cassert>
#include <future>
#include <optional>
#include <unordered_map>

#include "common/strings.h"
#include "common/system.h"
#include "gateway/upstream_curl.h"
#include "gateway/upstream_http.h"
#include "gateway/upstream_transfer.h"

namespace corvane::gateway {

namespace asio = boost::asio;

namespace {

// Idle connections kept for reuse, over all loops (each transport its own).
constexpr size_t kIdleConnections = 64;
// Redirects followed for one call.
constexpr int kMaxRedirects = 10;
// Targets remembered per loop: a channel's endpoints are few, and each is read once.
constexpr size_t kKnownTargets = 256;
// How often a blocking caller asks whether its client is still there.
constexpr auto kGoneCheck = std::chrono::milliseconds(20);

// localhost, 127.0.0.0/8 and ::1 (also as an IPv4-mapped address). Local model servers
// are reached directly: a proxy could not reach them, whatever no_proxy says.
bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (common::equalFold(host, "localhost") || common::equalFold(host, "localhost.")) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.is_loopback();
}

std::string methodWord(const std::string& m) {
  // Errors read like `Post "url": reason`.
  if (m.empty()) return "Get";
  std::string w = common::toLower(m);
  w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

// A URL part, or empty.
std::string part(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, what, &v, flags) != CURLUE_OK || !v) return "";
  std::string out(v);
  curl_free(v);
  return out;
}

// A proxy from the environment would carry plain-http calls (libcurl's own reading of the
// variables: http_proxy only in lower case, all_proxy in either; no_proxy is then for
// libcurl to weigh).
bool proxyForHTTP() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
    if (!common::envValue(name).empty()) return true;
  return false;
}

// Where a redirect leads, resolved against the URL that gave it; empty when it leads to
// no http or https URL.
std::string redirectTarget(const std::string& from, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    std::string scheme = common::toLower(part(u, CURLUPART_SCHEME));
    if (scheme == "http" || scheme == "https") out = part(u, CURLUPART_URL);
  }
  curl_url_cleanup(u);
  return out;
}

std::string locationOf(const Transfer& t) {
  if (t.status < 300 || t.status >= 400) return "";
  for (const auto& h : t.headers)
    if (h.name == "Location") return h.value;
  return "";
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Target parseTarget(const std::string& url) {
  CURLU* u = curl_url();
  Target t;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    t.valid = true;
    t.scheme = common::toLower(part(u, CURLUPART_SCHEME));
    std::string host = part(u, CURLUPART_HOST);  // an IPv6 address comes in brackets
    t.port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::string named = part(u, CURLUPART_PORT);
    t.key = t.scheme + "://" + host + ":" + t.port;
    t.hostHeader = named.empty() ? host : host + ":" + named;
    t.loopback = isLoopbackHost(host);
    t.host = host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    t.requestTarget = part(u, CURLUPART_PATH);
    if (t.requestTarget.empty()) t.requestTarget = "/";
    std::string query = part(u, CURLUPART_QUERY);
    if (!query.empty()) t.requestTarget += "?" + query;
  }
  curl_url_cleanup(u);
  return t;
}

// ---- Transfer ----

std::string Transfer::failure(std::string_view reason) const {
  return methodWord(method) + " " + common::quote(url) + ": " + std::string(reason);
}

void Transfer::begin(const CallPlan& plan) {
  url = plan.url;
  method = plan.method;
  deadline = plan.deadline;
  idle = plan.idle;
  if (plan.cancel) {
    plan.cancel->call_ = this;
    cancel = plan.cancel;
  }
}

void Transfer::resetBase() {
  if (cancel && cancel->call_ == this) cancel->call_ = nullptr;
  cancel.reset();
  deadline = SteadyClock::time_point::max();
  idle = std::chrono::milliseconds(0);
  status = 0;
  headers.clear();
  done = false;
  error.clear();
}

void dropDecodedHeaders(Headers& headers) {
  std::erase_if(headers, [](const Header& h) { return h.name == "Content-Encoding" || h.name == "Content-Length"; });
}

void CancelSignal::cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  if (call_) call_->abort("context canceled");
}

// ---- UpstreamResponse ----

std::unique_ptr<UpstreamResponse> makeResponse(std::shared_ptr<Transfer> t) {
  return std::unique_ptr<UpstreamResponse>(new UpstreamResponse(std::move(t)));
}

UpstreamResponse::UpstreamResponse(std::shared_ptr<Transfer> t) : ex_(std::move(t)) {}

UpstreamResponse::~UpstreamResponse() {
  assert(EventLoops::current() == &ex_->io && "an upstream response is released on its own loop");
  auto t = std::move(ex_);
  t->release();
}

int UpstreamResponse::status() const { return ex_->status; }
const Headers& UpstreamResponse::headers() const { return ex_->headers; }
const std::string& UpstreamResponse::error() const { return ex_->error; }
std::chrono::steady_clock::time_point UpstreamResponse::deadline() const { return ex_->deadline; }
std::string UpstreamResponse::failure(std::string_view reason) const { return ex_->failure(reason); }
boost::asio::io_context& UpstreamResponse::loop() const { return ex_->io; }
void UpstreamResponse::cancel() { ex_->abort("context canceled"); }
size_t UpstreamResponse::buffered() const { return ex_->available(); }
bool UpstreamResponse::complete() const { return ex_->done && ex_->error.empty() && ex_->available() == 0; }

Task<bool> UpstreamResponse::read(std::string& out, size_t max) {
  // Only time spent waiting here counts: a reader that is slow to come back is not the
  // upstream falling silent.
  auto until = ex_->idle.count() > 0 ? SteadyClock::now() + ex_->idle : SteadyClock::time_point::max();
  bool got = co_await ex_->readBefore(out, max, until);
  if (!got && !ex_->done) ex_->abort(kStreamIdleTimeout);
  co_return got;
}

Task<bool> UpstreamResponse::readAll(std::string& out, size_t max) {
  out.clear();
  std::string piece;
  while (co_await read(piece, 1 << 16)) {
    if (piece.size() > max - out.size()) {
      out.clear();
      co_return ex_->abort(common::format("the response body is larger than %zu bytes", max));
    }
    out += piece;
  }
  co_return ex_->error.empty();
}

Task<bool> UpstreamResponse::drain(size_t maxBytes, std::chrono::milliseconds maxTime) {
  auto until = SteadyClock::now() + maxTime;
  std::string sink;
  size_t seen = 0;
  while (seen <= maxBytes && co_await ex_->readBefore(sink, 1 << 16, until)) seen += sink.size();
  co_return ex_->done && ex_->error.empty();
}

// ---- UpstreamClient ----

// The transports of one loop, and the targets its calls went to.
struct UpstreamClient::Loop {
  asio::io_context& io;
  std::shared_ptr<CurlTransport> curl;
  std::shared_ptr<HttpTransport> http;
  // Shared, so that a call keeps its own while others forget it.
  std::unordered_map<std::string, std::shared_ptr<const Target>> targets;

  std::shared_ptr<const Target> target(const std::string& url) {
    auto it = targets.find(url);
    if (it != targets.end()) return it->second;
    if (targets.size() >= kKnownTargets) targets.clear();
    return targets.emplace(url, std::make_shared<const Target>(parseTarget(url))).first->second;
  }
  void close() {
    curl->close();
    http->close();
    targets.clear();
  }
};

UpstreamClient::UpstreamClient(EventLoops& loops) : loops_(loops) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A certificate file or folder named in the environment replaces the system's.
  std::string caFile = common::envValue("SSL_CERT_FILE"), caDir = common::envValue("SSL_CERT_DIR");
  size_t curlIdle = std::max<size_t>(1, kIdleConnections / loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    auto& io = loops.at(i);
    perLoop_.push_back(std::make_shared<Loop>(
        Loop{io, CurlTransport::make(io, curlIdle, caFile, caDir), HttpTransport::make(io, idleHTTP_, kIdleConnections),
             {}}));
  }
}

UpstreamClient::~UpstreamClient() {
  // Each loop's handles and connections are closed on that loop's thread while it runs.
  for (auto& loop : perLoop_) {
    if (!loops_.running()) {
      loop->close();
      continue;
    }
    std::promise<void> closed;
    asio::post(loop->io, [&] {
      loop->close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
}

UpstreamClient::Loop& UpstreamClient::here() {
  auto* io = EventLoops::current();
  for (auto& loop : perLoop_)
    if (&loop->io == io) return *loop;
  assert(false && "UpstreamClient::send runs on one of its event loops");
  std::abort();
}

size_t UpstreamClient::spareHandles() const {
  size_t n = 0;
  for (const auto& loop : perLoop_) n += loop->curl->spare() + loop->http->spare();
  return n;
}

Task<common::Result<std::unique_ptr<UpstreamResponse>>> UpstreamClient::send(const UpstreamCall& call) {
  Loop& loop = here();
  auto now = SteadyClock::now();
  CallPlan plan;
  plan.url = call.url;
  plan.method = call.method;
  plan.deadline = now + call.timeout;
  plan.firstByte = call.firstByte.count() > 0;
  plan.firstByteBy = plan.firstByte ? now + call.firstByte : SteadyClock::time_point::max();
  plan.idle = call.idle;
  plan.cancel = call.cancel;
  plan.redirectsLeft = kMaxRedirects;
  const UpstreamCall* hop = &call;
  UpstreamCall next;  // the call a redirect leads to
  for (;;) {
    std::shared_ptr<const Target> target = loop.target(hop->url);
    // Plain http without a proxy goes through the own exchange; all else through libcurl,
    // which then follows any further redirects itself.
    if (!(target->valid && target->scheme == "http" && (target->loopback || !proxyForHTTP()))) {
      auto sent = co_await loop.curl->send(*hop, *target, plan);
      if (!sent) co_return sent.error();
      co_return makeResponse(std::move(sent.value()));
    }
    auto sent = co_await loop.http->send(*hop, *target, plan);
    if (!sent) co_return sent.error();
    std::string location = locationOf(*sent.value());
    if (location.empty()) co_return makeResponse(std::move(sent.value()));

    // A redirect, followed as libcurl follows one: 307 and 308 with the same method and
    // body, 301 and 302 turn a POST into a GET, 303 anything into a GET; credentials only
    // to the same scheme, host and port.
    auto resp = makeResponse(std::move(sent.value()));
    std::string to = redirectTarget(hop->url, location);
    if (to.empty() || plan.redirectsLeft == 0) {
      common::Error err{resp->failure(to.empty() ? "the redirect leads nowhere: " + location
                                                 : common::format("Maximum (%d) redirects followed", kMaxRedirects))};
      co_return err;
    }
    --plan.redirectsLeft;
    int status = resp->status();
    bool toGet = (status == 303 && hop->method != "GET" && hop->method != "HEAD") ||
                 ((status == 301 || status == 302) && hop->method == "POST");
    // The rest of a short redirect answer is read, so that its connection can serve again.
    co_await resp->drain(64 * 1024, std::chrono::seconds(1));
    resp.reset();
    UpstreamCall after;
    after.method = toGet ? "GET" : hop->method;
    after.url = to;
    after.body = toGet ? std::string_view() : hop->body;
    bool sameOrigin = loop.target(to)->key == target->key;
    for (const auto& h : hop->headers)
      if (sameOrigin || !(common::equalFold(h.name, "Authorization") || common::equalFold(h.name, "Cookie")))
        after.headers.push_back(h);
    next = std::move(after);
    hop = &next;
  }
}

// ---- the blocking form ----

namespace {

// Runs `task` on `loop` and waits for its result on this (non-loop) thread. While waiting,
// `gone` is asked every few milliseconds; once it answers true, `cancel` is triggered on
// the loop, which ends the call promptly.
template <class T>
T waitOn(asio::io_context& loop, Task<T> task, const std::function<bool()>& gone,
         const std::shared_ptr<CancelSignal>& cancel) {
  assert(EventLoops::current() == nullptr && "blocking upstream calls never run on an event loop");
  // (co_spawn wants a result it can default-construct)
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  auto result = asio::co_spawn(loop, wrapped(std::move(task)), asio::use_future);
  bool cancelSent = false;
  while (result.wait_for(gone && !cancelSent ? kGoneCheck : std::chrono::hours(1)) != std::future_status::ready) {
    if (!cancelSent && gone && gone()) {
      cancelSent = true;
      asio::post(loop, [cancel] { cancel->cancel(); });
    }
  }
  return std::move(*result.get());
}

}  // namespace

common::Result<std::unique_ptr<BlockingResponse>> UpstreamClient::sendBlocking(UpstreamCall call,
                                                                               std::function<bool()> gone) {
  auto cancel = call.cancel ? call.cancel : std::make_shared<CancelSignal>();
  call.cancel = cancel;
  // Calls to one place go through one loop, whose connections to it they then share.
  auto& loop = loops_.at(std::hash<std::string>{}(parseTarget(call.url).key) % loops_.size());
  auto sent = waitOn(loop, send(call), gone, cancel);
  if (!sent) return sent.error();
  return std::unique_ptr<BlockingResponse>(new BlockingResponse(std::move(sent.value()), cancel, std::move(gone)));
}

BlockingResponse::BlockingResponse(std::unique_ptr<UpstreamResponse> resp, std::shared_ptr<CancelSignal> cancel,
                                   std::function<bool()> gone)
    : resp_(std::move(resp)), cancel_(std::move(cancel)), gone_(std::move(gone)) {}

BlockingResponse::~BlockingResponse() {
  // Released on its loop without waiting for it; the client's own close, queued behind it
  // on the same loop, comes later.
  auto& loop = resp_->loop();
  asio::post(loop, [resp = std::move(resp_)]() mutable { resp.reset(); });
}

bool BlockingResponse::read(std::string& out, size_t max) {
  return waitOn(resp_->loop(), resp_->read(out, max), gone_, cancel_);
}

bool BlockingResponse::readAll(std::string& out, size_t max) {
  return waitOn(resp_->loop(), resp_->readAll(out, max), gone_, cancel_);
}

bool BlockingResponse::drain(size_t maxBytes, std::chrono::milliseconds maxTime) {
  return waitOn(resp_->loop(), resp_->drain(maxBytes, maxTime), gone_, cancel_);
}

}  // namespace corvane::gateway
