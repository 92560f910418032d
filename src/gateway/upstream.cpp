#include "gateway/upstream.h"

#include <curl/curl.h>
#include <poll.h>

#include "common/strings.h"

namespace corvane::gateway {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxIdleTotal = 64;
constexpr size_t kMaxIdlePerHost = 8;
constexpr auto kIdleLimit = std::chrono::seconds(90);
// Above this much undelivered body the transfer pauses until the caller reads.
constexpr size_t kPendingLimit = 64 * 1024;

// Content codings that libcurl decodes for us; their header must not reach the client.
bool decodedByCurl(std::string_view coding) {
  std::string c = common::toLower(common::trimSpace(coding));
  if (c == "gzip" || c == "x-gzip" || c == "deflate") return true;
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (c == "br") return info->features & CURL_VERSION_BROTLI;
  if (c == "zstd") return info->features & CURL_VERSION_ZSTD;
  return false;
}

std::string hostKey(const std::string& url) {
  CURLU* u = curl_url();
  std::string key;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    key = std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return key;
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
  int status = 0;
  Headers headers;
  bool headersDone = false;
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
    status = 0;
    headers.clear();
    headersDone = done = paused = false;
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

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (common::startsWith(line, "HTTP/")) {
      ex->headers.clear();
      auto sp = line.find(' ');
      ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      bool interim = ex->status >= 100 && ex->status < 200;
      bool redirect = false;
      if (ex->status >= 300 && ex->status < 400) {
        for (const auto& h : ex->headers)
          if (h.name == "Location") redirect = true;
      }
      if (!interim && !redirect) ex->headersDone = true;
    } else if (line.front() != ' ' && line.front() != '\t') {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        ex->headers.push_back({canonicalHeaderName(common::trimSpace(line.substr(0, colon))),
                               common::trimSpace(line.substr(colon + 1))});
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    ex->headersDone = true;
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

  void fail(const std::string& reason) {
    error = methodWord(method) + " " + common::quote(url) + ": " + reason;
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
      headersDone = true;
      if (result != CURLE_OK && error.empty()) {
        if (result == CURLE_OPERATION_TIMEDOUT) fail("context deadline exceeded");
        else fail(errbuf[0] ? errbuf : curl_easy_strerror(result));
      }
      return false;
    }
    if (cancel.gone && cancel.gone()) {
      fail("context canceled");
      result = CURLE_ABORTED_BY_CALLBACK;
      done = true;
      detach();
      return false;
    }
    if (!headersDone || pendingOff == pending.size()) {
      curl_waitfd extra{cancel.fd, CURL_WAIT_POLLIN, 0};
      bool watch = watchClient && cancel.fd >= 0;
      int numfds = 0;
      curl_multi_poll(multi, watch ? &extra : nullptr, watch ? 1 : 0, waitMs, &numfds);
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

bool UpstreamResponse::read(std::string& out, size_t max) {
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
    ex.step(250);
  }
}

void UpstreamResponse::drain() {
  std::string sink;
  while (read(sink, 1 << 16)) {
  }
}

// ---- UpstreamClient ----

UpstreamClient::UpstreamClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }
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
  auto ex = acquire(hostKey(call.url));
  ex->resetCall();
  ex->url = call.url;
  ex->method = call.method;
  ex->cancel = std::move(call.cancel);
  CURL* h = ex->easy;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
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

  while (!ex->headersDone && ex->step(250)) {
  }
  if (ex->done && ex->result != CURLE_OK && ex->status == 0) {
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
