#include "gateway/upstream.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstdlib>

#include "common/strings.h"

namespace corvane::gateway {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxIdleTotal = 64;
constexpr size_t kMaxIdlePerHost = 8;
constexpr auto kIdleLimit = std::chrono::seconds(90);
// Above this much undelivered body the transfer pauses until the caller reads.
constexpr size_t kPendingLimit = 64 * 1024;
// The most header bytes kept of one answer (interim answers and redirects included).
constexpr size_t kMaxHeadBytes = 1 << 20;

// Content codings that libcurl decodes for us; their header must not reach the client.
bool decodedByCurl(std::string_view coding) {
  std::string c = common::toLower(common::trimSpace(coding));
  if (c == "gzip" || c == "x-gzip" || c == "deflate") return true;
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (c == "br") return info->features & CURL_VERSION_BROTLI;
  if (c == "zstd") return info->features & CURL_VERSION_ZSTD;
  return false;
}

// Where a call goes: the pool key (scheme, host, port) and whether the host is this
// machine's loopback interface.
struct Target {
  std::string key;
  bool loopback = false;
};

// localhost, 127.0.0.0/8 and ::1 (also as an IPv4-mapped address). Local model servers
// are reached directly: a proxy could not reach them, whatever no_proxy says.
bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (common::equalFold(host, "localhost") || common::equalFold(host, "localhost.")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Target targetOf(const std::string& url) {
  CURLU* u = curl_url();
  Target t;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    t.key = std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
    t.loopback = host && isLoopbackHost(host);
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return t;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string methodWord(const std::string& m) {
  // Errors read like `Post "url": reason`.
  if (m.empty()) return "Get";
  std::string w = common::toLower(m);
  w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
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

// One reusable pair of curl handles and the state of the call that uses it.
struct Exchange {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  SteadyClock::time_point lastUsed;

  // Per call:
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string url, method;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  int status = 0;
  Headers headers;
  size_t headBytes = 0;
  bool headDone = false;  // the final response's head is complete
  bool done = false;
  bool attached = false;
  bool paused = false;
  bool watchClient = true;
  CURLcode result = CURLE_OK;
  std::string pending;
  size_t pendingOff = 0;
  std::string error;
  CancelSignal cancel;

  Exchange() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Exchange() {
    detach();
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  void resetCall() {
    detach();
    curl_slist_free_all(headerList);
    headerList = nullptr;
    errbuf[0] = 0;
    deadline = SteadyClock::time_point::max();
    status = 0;
    headers.clear();
    headBytes = 0;
    headDone = done = paused = false;
    watchClient = true;
    result = CURLE_OK;
    pending.clear();
    pendingOff = 0;
    error.clear();
    cancel = {};
  }
  void detach() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
  }

  // Called for every header line of every response curl reads: interim 1xx answers and
  // redirects that it follows come first, then the final response, then, for a chunked
  // body, its trailer fields. (The proxy's answer to CONNECT is never passed here.)
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    if (ex->headDone) return size * n;  // trailer fields: not part of the answer's head
    ex->headBytes += size * n;
    if (ex->headBytes > kMaxHeadBytes) {
      ex->fail("the response head is larger than 1 MiB");
      return 0;  // curl ends the transfer
    }
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (common::startsWith(line, "HTTP/")) {
      ex->headers.clear();
      auto sp = line.find(' ');
      ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      ex->headDone = !ex->interimOrFollowed();
    } else if (line.front() != ' ' && line.front() != '\t') {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        ex->headers.push_back({canonicalHeaderName(common::trimSpace(line.substr(0, colon))),
                               common::trimSpace(line.substr(colon + 1))});
    }
    return size * n;
  }

  // The head just read is not the answer: an interim 1xx, or a redirect that curl follows
  // (a 3xx with a non-empty Location; following it may still fail, which is then the
  // outcome of the call).
  bool interimOrFollowed() const {
    if (status >= 100 && status < 200) return true;
    if (status < 300 || status >= 400) return false;
    for (const auto& h : headers)
      if (h.name == "Location" && !h.value.empty()) return true;
    return false;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    if (ex->pending.size() - ex->pendingOff >= kPendingLimit) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (ex->pendingOff > 0 && ex->pendingOff == ex->pending.size()) {
      ex->pending.clear();
      ex->pendingOff = 0;
    }
    ex->pending.append(data, size * n);
    return size * n;
  }

  std::string failure(std::string_view reason) const {
    return methodWord(method) + " " + common::quote(url) + ": " + std::string(reason);
  }
  void fail(std::string_view reason) { error = failure(reason); }

  // Ends the transfer from our side; its connection is closed, not reused.
  bool abort(std::string_view reason) {
    fail(reason);
    result = CURLE_ABORTED_BY_CALLBACK;
    done = true;
    detach();
    return false;
  }

  // One step of the transfer: let curl work, then wait for the sockets (and the client)
  // at most `waitMs`. False once the transfer has ended.
  bool step(int waitMs) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
    if (done) {
      if (result != CURLE_OK && error.empty()) {
        if (result == CURLE_OPERATION_TIMEDOUT) fail("context deadline exceeded");
        else fail(errbuf[0] ? errbuf : curl_easy_strerror(result));
      }
      return false;
    }
    if (cancel.gone && cancel.gone()) return abort("context canceled");
    // Checked here too: curl does not look at its own time limit while the transfer is
    // paused for a caller that does not read.
    auto now = SteadyClock::now();
    if (now >= deadline) return abort("context deadline exceeded");
    if (!headDone || pendingOff == pending.size()) {
      curl_waitfd extra{cancel.fd, CURL_WAIT_POLLIN, 0};
      bool watch = watchClient && cancel.fd >= 0;
      int numfds = 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      curl_multi_poll(multi, watch ? &extra : nullptr, watch ? 1 : 0, int(std::min<int64_t>(waitMs, left)), &numfds);
      // A readable client that is not gone has sent more (a pipelined request): stop
      // watching it and rely on the periodic check instead.
      if (watch && (extra.revents & CURL_WAIT_POLLIN) && !(cancel.gone && cancel.gone())) watchClient = false;
    }
    return true;
  }
};

// ---- UpstreamResponse ----

UpstreamResponse::UpstreamResponse(UpstreamClient& client, std::unique_ptr<Exchange> ex)
    : client_(client), ex_(std::move(ex)) {}

UpstreamResponse::~UpstreamResponse() { client_.release(std::move(ex_)); }

int UpstreamResponse::status() const { return ex_->status; }
const Headers& UpstreamResponse::headers() const { return ex_->headers; }
const std::string& UpstreamResponse::error() const { return ex_->error; }

std::chrono::steady_clock::time_point UpstreamResponse::deadline() const { return ex_->deadline; }
std::string UpstreamResponse::failure(std::string_view reason) const { return ex_->failure(reason); }

bool UpstreamResponse::read(std::string& out, size_t max) {
  return readBefore(out, max, SteadyClock::time_point::max());
}

bool UpstreamResponse::readBefore(std::string& out, size_t max, SteadyClock::time_point until) {
  out.clear();
  Exchange& ex = *ex_;
  for (;;) {
    size_t avail = ex.pending.size() - ex.pendingOff;
    if (avail > 0) {
      size_t n = std::min(avail, max);
      out.assign(ex.pending, ex.pendingOff, n);
      ex.pendingOff += n;
      if (ex.pendingOff == ex.pending.size()) {
        ex.pending.clear();
        ex.pendingOff = 0;
      }
      if (ex.paused && !ex.done) {
        ex.paused = false;
        curl_easy_pause(ex.easy, CURLPAUSE_CONT);
      }
      return true;
    }
    if (ex.done) return false;
    auto now = SteadyClock::now();
    if (now >= until) return false;
    ex.step(int(std::min<int64_t>(250, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1)));
  }
}

bool UpstreamResponse::readAll(std::string& out, size_t max) {
  out.clear();
  std::string piece;
  while (read(piece, 1 << 16)) {
    if (piece.size() > max - out.size()) {
      out.clear();
      return ex_->abort(common::format("the response body is larger than %zu bytes", max));
    }
    out += piece;
  }
  return ex_->error.empty();
}

bool UpstreamResponse::drain(size_t maxBytes, std::chrono::milliseconds maxTime) {
  auto until = SteadyClock::now() + maxTime;
  std::string sink;
  size_t seen = 0;
  while (seen <= maxBytes && readBefore(sink, 1 << 16, until)) seen += sink.size();
  return ex_->done && ex_->error.empty();
}

// ---- UpstreamClient ----

UpstreamClient::UpstreamClient()
    : caFile_(envValue("SSL_CERT_FILE")), caDir_(envValue("SSL_CERT_DIR")) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}
UpstreamClient::~UpstreamClient() = default;

std::unique_ptr<Exchange> UpstreamClient::acquire(const std::string& key) {
  std::vector<std::unique_ptr<Exchange>> stale;
  std::unique_ptr<Exchange> ex;
  {
    std::lock_guard lock(mu_);
    auto now = SteadyClock::now();
    auto& list = idle_[key];
    while (!list.empty()) {
      auto candidate = std::move(list.back());
      list.pop_back();
      --idleTotal_;
      if (now - candidate->lastUsed < kIdleLimit) {
        ex = std::move(candidate);
        break;
      }
      stale.push_back(std::move(candidate));
    }
    // No idle connection to this host: reuse any spare handles rather than make new ones.
    if (!ex && idleTotal_ >= kMaxIdleTotal / 2) {
      for (auto& [k, l] : idle_) {
        if (l.empty()) continue;
        ex = std::move(l.front());
        l.erase(l.begin());
        --idleTotal_;
        break;
      }
    }
  }
  stale.clear();  // closes their connections outside the lock
  if (!ex) ex = std::make_unique<Exchange>();
  ex->key = key;
  return ex;
}

void UpstreamClient::release(std::unique_ptr<Exchange> ex) {
  if (!ex) return;
  ex->resetCall();  // aborts an unfinished transfer: its connection is closed, not reused
  ex->lastUsed = SteadyClock::now();
  std::lock_guard lock(mu_);
  auto& list = idle_[ex->key];
  if (list.size() >= kMaxIdlePerHost || idleTotal_ >= kMaxIdleTotal) return;  // ex closes here
  list.push_back(std::move(ex));
  ++idleTotal_;
}

size_t UpstreamClient::idleCount() {
  std::lock_guard lock(mu_);
  return idleTotal_;
}

common::Result<std::unique_ptr<UpstreamResponse>> UpstreamClient::send(UpstreamCall call) {
  Target target = targetOf(call.url);
  auto ex = acquire(target.key);
  ex->resetCall();
  ex->url = call.url;
  ex->method = call.method;
  ex->deadline = SteadyClock::now() + call.timeout;
  ex->cancel = std::move(call.cancel);
  CURL* h = ex->easy;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy);
  // the proxy's answer to CONNECT stays out of the answer's head.
  if (target.loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A certificate file or folder named in the environment replaces the system's.
  if (!caFile_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile_.c_str());
  }
  if (!caDir_.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir_.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir_.c_str());
  }
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  bool hasAccept = false;
  for (const auto& hd : call.headers) {
    if (common::equalFold(hd.name, "Accept")) hasAccept = true;
    ex->headerList = curl_slist_append(ex->headerList, (hd.name + ": " + hd.value).c_str());
  }
  // No "Expect: 100-continue" round trip, and no Accept the client did not send.
  ex->headerList = curl_slist_append(ex->headerList, "Expect:");
  if (!hasAccept) ex->headerList = curl_slist_append(ex->headerList, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->headerList);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);  // TCP and TLS handshake
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
  curl_multi_add_handle(ex->multi, h);
  ex->attached = true;

  while (!ex->headDone && ex->step(250)) {
  }
  // Only the final response is an answer: a failure before its head is complete (refused,
  // TLS, the proxy, a redirect that leads nowhere, time-out, client gone) is the call's error.
  if (!ex->headDone) {
    if (ex->error.empty()) ex->fail("the upstream closed the connection without an answer");
    std::string err = ex->error;
    release(std::move(ex));
    return common::Error{err};
  }
  // The body is handed on decoded: its coding and length headers no longer apply.
  auto& hs = ex->headers;
  bool decoded = false;
  for (const auto& hd : hs)
    if (hd.name == "Content-Encoding" && decodedByCurl(hd.value)) decoded = true;
  if (decoded)
    std::erase_if(hs, [](const Header& hd) { return hd.name == "Content-Encoding" || hd.name == "Content-Length"; });
  return std::unique_ptr<UpstreamResponse>(new UpstreamResponse(*this, std::move(ex)));
}

}  // namespace corvane::gateway
