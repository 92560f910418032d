#include "gateway/upstream_curl.h"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "common/strings.h"
#include "gateway/socket_watch.h"

namespace corvane::gateway {

namespace asio = boost::asio;

namespace {

// Easy handles kept per loop for the next calls.
constexpr size_t kSparePerLoop = 32;
// Where the loop's pruning call goes: a port on this machine where nothing listens, so
// that the connection attempt fails at once.
constexpr const char* kPruneURL = "http://127.0.0.1:1/";
// Curl's read buffer, and so the largest piece of body it hands over at once.
constexpr size_t kCurlBuffer = 8 * 1024;
// From this much undelivered body on, the transfer pauses until the caller reads: a
// call holds at most twice this, plus curl's own buffer and the piece it holds back.
constexpr size_t kPendingLimit = 8 * 1024;
// Body buffers kept per loop for the next calls that have bytes waiting for their reader.
constexpr size_t kSpareBuffersPerLoop = 64;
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

}  // namespace

struct CurlExchange;

// A socket curl asked the loop to watch, and what for (CURL_POLL_IN / OUT / INOUT; none
// while its connection waits in curl's cache). A connection's socket, which curl opens
// and closes through the loop's callbacks, stays registered until curl closes it, so a
// reused connection costs no new registration. Any other socket (the threaded
// resolver's socket pair) curl closes without telling; its number may then go to a new
// connection at once, and a registration of the old socket would never report the new
// one ready (the call would wait for curl's next timer). So such a socket is watched
// through a copy of its own, made anew at each request and dropped when curl stops
// asking.
struct Watch {
  Watch(asio::io_context& io, curl_socket_t s, bool copy)
      : socket(s), waiter(std::make_unique<SocketWatch>(io, s, copy)) {}
  // The loop lets go of the socket (curl closes it, or stops asking), and late wake-ups
  // are ignored.
  void remove() {
    removed = true;
    waiter.reset();
  }
  curl_socket_t socket;
  std::unique_ptr<SocketWatch> waiter;
  int want = 0;
  bool reading = false, writing = false;  // a wait is pending
  bool removed = false;
  // A connection waiting in curl's cache: watched for its peer closing it.
  bool idle = false;
  bool peerClosed = false;  // readable while idle: closed by the peer (or it spoke out of turn)
};

// One loop's curl state.
struct CurlLoop final : CurlTransport, std::enable_shared_from_this<CurlLoop> {
  CurlLoop(asio::io_context& io, size_t maxIdle, std::string caFile, std::string caDir)
      : io(io),
        timer(io),
        pruneTimer(io),
        multi(curl_multi_init()),
        pruneEasy(curl_easy_init()),
        caFile(std::move(caFile)),
        caDir(std::move(caDir)) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // Beyond this many, a connection that comes back closes the oldest idle one.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long(maxIdle));
    curl_easy_setopt(pruneEasy, CURLOPT_URL, kPruneURL);
    curl_easy_setopt(pruneEasy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(pruneEasy, CURLOPT_PROXY, "");
    curl_easy_setopt(pruneEasy, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
    curl_easy_setopt(pruneEasy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pruneEasy, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::onOpen);
    curl_easy_setopt(pruneEasy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(pruneEasy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onClose);
    curl_easy_setopt(pruneEasy, CURLOPT_CLOSESOCKETDATA, this);
  }

  Task<common::Result<std::shared_ptr<Transfer>>> send(const UpstreamCall& hop, const Target& target,
                                                       const CallPlan& plan) override;
  void close() override;
  size_t spare() const override { return spareCount.load(); }

  asio::io_context& io;
  asio::steady_timer timer;  // curl's one timer
  bool duePosted = false;    // a timer that is due at once runs as posted work instead
  asio::steady_timer pruneTimer;
  CURLM* multi;
  CURL* pruneEasy;       // the pruning call (see `prune`)
  bool pruning = false;  // it is in the multi, or due
  int pruneTries = 0;    // left for the connections found closed so far
  const std::string caFile, caDir;
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::set<curl_socket_t> connections;  // sockets curl opened through `onOpen` and has not closed
  std::vector<std::shared_ptr<CurlExchange>> spares;
  std::atomic<size_t> spareCount{0};  // read from other threads
  // Body buffers (each kPendingLimit + kCurlBuffer): a call holds one only while bytes
  // wait for its reader, so a stream waiting for its next event holds none.
  std::vector<std::string> spareBuffers;

  std::shared_ptr<CurlExchange> acquire();
  void release(std::shared_ptr<CurlExchange> ex);
  // Lets curl act on a socket event (or its timer), then finishes the calls it completed.
  void act(curl_socket_t s, int events);
  void arm(const std::shared_ptr<Watch>& w);
  // Stops watching `s`, if the loop does.
  void forget(curl_socket_t s);
  // Gets curl to close the idle connections whose peer closed them, after `delay`.
  // libcurl (7.88) looks for such connections only when it sets up a new one, at most
  // once a second: the pruning call is a connection attempt that fails at once.
  void prune(std::chrono::milliseconds delay);
  void pruned();

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* self, void*);
  static int onTimer(CURLM*, long ms, void* self);
  static curl_socket_t onOpen(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onClose(void* self, curl_socket_t s);
};

std::shared_ptr<CurlTransport> CurlTransport::make(asio::io_context& io, size_t maxIdle, std::string caFile,
                                                   std::string caDir) {
  return std::make_shared<CurlLoop>(io, maxIdle, std::move(caFile), std::move(caDir));
}

// One reusable curl easy handle and the state of the call that uses it.
struct CurlExchange final : Transfer {
  explicit CurlExchange(CurlLoop& loop)
      : Transfer(loop.io), loop(loop), easy(curl_easy_init()), wake(loop.io), deadlineTimer(loop.io) {}
  ~CurlExchange() override {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headerList);
  }

  CurlLoop& loop;
  CURL* easy;
  asio::steady_timer wake;           // the reader sleeps on it; cancel() wakes it
  asio::steady_timer deadlineTimer;  // ends the call at its deadline, read or not
  uint64_t generation = 0;           // tells a late timer wake-up from the current call's

  // Per call:
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  size_t headBytes = 0;
  bool headDone = false;  // the final response's head is complete
  bool attached = false;
  bool paused = false;
  std::string pending;
  size_t pendingOff = 0;

  size_t available() const override { return pending.size() - pendingOff; }

  Task<bool> readBefore(std::string& out, size_t max, SteadyClock::time_point until) override {
    out.clear();
    for (;;) {
      if (available() > 0) {
        take(out, max);
        co_return true;
      }
      if (done || SteadyClock::now() >= until) co_return false;
      co_await changed(until);
    }
  }

  void release() override {
    loop.release(std::static_pointer_cast<CurlExchange>(shared_from_this()));
  }

  void resetCall() {
    detach();
    resetBase();
    ++generation;
    deadlineTimer.cancel();
    wake.cancel();
    curl_slist_free_all(headerList);
    headerList = nullptr;
    errbuf[0] = 0;
    headBytes = 0;
    headDone = paused = false;
    releaseBuffer();
  }
  void detach() {
    // An unfinished transfer taken out of the multi has its connection closed, not reused.
    if (attached) curl_multi_remove_handle(loop.multi, easy);
    attached = false;
  }

  // The loop's spare body buffer, or a new one, for bytes that arrive.
  void holdBuffer() {
    if (pending.capacity() >= kPendingLimit + kCurlBuffer) return;
    if (!loop.spareBuffers.empty()) {
      pending.swap(loop.spareBuffers.back());
      loop.spareBuffers.pop_back();
      pending.clear();
    } else {
      pending.reserve(kPendingLimit + kCurlBuffer);
    }
  }
  // Once the reader has taken everything, the buffer goes back to the loop.
  void releaseBuffer() {
    pending.clear();
    pendingOff = 0;
    if (pending.capacity() >= kPendingLimit + kCurlBuffer && loop.spareBuffers.size() < kSpareBuffersPerLoop)
      loop.spareBuffers.push_back(std::move(pending));
    std::string().swap(pending);
  }

  // Wakes the reader, if one waits.
  void notify() { wake.cancel(); }

  // Waits until something happens to the call (or a little while has passed).
  Task<void> changed(SteadyClock::time_point until = SteadyClock::time_point::max()) {
    wake.expires_at(until);
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Called for every header line of every response curl reads: interim 1xx answers and
  // redirects that it follows come first, then the final response, then, for a chunked
  // body, its trailer fields. (The proxy's answer to CONNECT is never passed here.)
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<CurlExchange*>(self);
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
      if (ex->headDone) ex->notify();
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
    auto* ex = static_cast<CurlExchange*>(self);
    if (ex->available() >= kPendingLimit) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // What the reader took goes first, so that the buffer never grows past its size.
    if (ex->pendingOff > 0) {
      ex->pending.erase(0, ex->pendingOff);
      ex->pendingOff = 0;
    }
    ex->holdBuffer();
    ex->pending.append(data, size * n);
    ex->notify();
    return size * n;
  }

  // The transfer ended on curl's side.
  void finished(CURLcode result) {
    attached = false;  // already removed by the loop
    done = true;
    deadlineTimer.cancel();
    if (result != CURLE_OK) {
      if (result == CURLE_OPERATION_TIMEDOUT) fail("context deadline exceeded");
      else fail(errbuf[0] ? errbuf : curl_easy_strerror(result));
    }
    notify();
  }

  bool abort(std::string_view reason) override {
    fail(reason);
    if (done) return false;
    done = true;
    detach();
    deadlineTimer.cancel();
    notify();
    return false;
  }

  // Takes the reader's share of the pending body, and lets a paused transfer go on.
  void take(std::string& out, size_t max) {
    size_t n = std::min(available(), max);
    out.assign(pending, pendingOff, n);
    pendingOff += n;
    if (pendingOff == pending.size()) releaseBuffer();
    if (paused && !done) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);  // may deliver the held-back data at once
    }
  }

  void armDeadline() {
    deadlineTimer.expires_at(deadline);
    deadlineTimer.async_wait([self = shared_from_this(), gen = generation](const boost::system::error_code& ec) {
      // Besides curl's own limit: the call must end at its deadline also while the
      // transfer is paused for a reader that does not read, whichever curl drives it.
      auto* ex = static_cast<CurlExchange*>(self.get());
      if (!ec && ex->generation == gen) ex->abort("context deadline exceeded");
    });
  }
};

void CurlLoop::close() {
  if (!multi) return;
  spares.clear();
  spareCount = 0;
  curl_multi_remove_handle(multi, pruneEasy);
  curl_easy_cleanup(pruneEasy);
  pruneEasy = nullptr;
  curl_multi_cleanup(multi);
  multi = nullptr;
  for (auto& [s, w] : watches) w->remove();
  watches.clear();
  timer.cancel();
  pruneTimer.cancel();
}

void CurlLoop::prune(std::chrono::milliseconds delay) {
  if (pruning || !multi) return;
  pruning = true;
  pruneTimer.expires_after(delay);
  pruneTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto loop = weak.lock();
    if (ec || !loop || !loop->multi) return;
    curl_multi_add_handle(loop->multi, loop->pruneEasy);  // curl's timer callback starts it
  });
}

void CurlLoop::pruned() {
  pruning = false;
  // Pruning runs at most once a second: a connection it has not closed yet gets another
  // try or two (one that sent bytes instead of closing counts as alive to curl).
  if (--pruneTries <= 0) return;
  for (const auto& [s, w] : watches)
    if (w->idle && w->peerClosed) return prune(std::chrono::seconds(1));
}

std::shared_ptr<CurlExchange> CurlLoop::acquire() {
  if (spares.empty()) return std::make_shared<CurlExchange>(*this);
  auto ex = std::move(spares.back());
  spares.pop_back();
  spareCount = spares.size();
  return ex;
}

void CurlLoop::release(std::shared_ptr<CurlExchange> ex) {
  ex->resetCall();  // aborts an unfinished transfer: its connection is closed, not reused
  if (multi && spares.size() < kSparePerLoop) spares.push_back(std::move(ex));
  spareCount = spares.size();
}

void CurlLoop::act(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi, s, events, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode result = m->data.result;
    CurlExchange* ex = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &ex);
    curl_multi_remove_handle(multi, easy);  // a finished transfer leaves its connection in the cache
    if (easy == pruneEasy) pruned();
    else if (ex) ex->finished(result);
  }
}

void CurlLoop::arm(const std::shared_ptr<Watch>& w) {
  auto self = shared_from_this();
  if (((w->want & CURL_POLL_IN) || w->idle) && !w->reading) {
    w->reading = true;
    w->waiter->waitReadable([self, w](const boost::system::error_code& ec) {
      w->reading = false;
      if (ec || w->removed || !self->multi) return;
      if (w->idle) {
        w->peerClosed = true;
        self->pruneTries = 3;
        return self->prune(std::chrono::milliseconds(0));
      }
      if (!(w->want & CURL_POLL_IN)) return;
      self->act(w->socket, CURL_CSELECT_IN);
      if (!w->removed) self->arm(w);
    });
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->waiter->waitWritable([self, w](const boost::system::error_code& ec) {
      w->writing = false;
      if (ec || w->removed || !(w->want & CURL_POLL_OUT) || !self->multi) return;
      self->act(w->socket, CURL_CSELECT_OUT);
      if (!w->removed) self->arm(w);
    });
  }
}

void CurlLoop::forget(curl_socket_t s) {
  if (auto it = watches.find(s); it != watches.end()) {
    it->second->remove();
    watches.erase(it);
  }
}

int CurlLoop::onSocket(CURL* easy, curl_socket_t s, int what, void* selfp, void*) {
  auto* self = static_cast<CurlLoop*>(selfp);
  bool connection = self->connections.count(s) > 0;
  if (what == CURL_POLL_REMOVE) {
    if (!connection) {
      self->forget(s);
    } else if (auto it = self->watches.find(s); it != self->watches.end()) {
      // Kept until curl closes it. A transfer that pauses stops asking too: its socket is
      // not idle.
      CurlExchange* ex = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &ex);
      it->second->want = 0;
      it->second->idle = !(ex && ex->paused && !ex->done);
      it->second->peerClosed = false;
      self->arm(it->second);
    }
    return 0;
  }
  if (!connection) self->forget(s);  // a fresh copy: the number may name another socket by now
  auto it = self->watches.find(s);
  if (it == self->watches.end()) it = self->watches.emplace(s, std::make_shared<Watch>(self->io, s, !connection)).first;
  it->second->want = what;
  it->second->idle = false;
  self->arm(it->second);
  return 0;
}

curl_socket_t CurlLoop::onOpen(void* selfp, curlsocktype, curl_sockaddr* address) {
  auto* self = static_cast<CurlLoop*>(selfp);
  curl_socket_t s = openSocket(address->family, address->socktype, address->protocol);
  if (s == CURL_SOCKET_BAD) return s;
  self->forget(s);  // a copy kept for a socket that had this number
  self->connections.insert(s);
  return s;
}

int CurlLoop::onClose(void* selfp, curl_socket_t s) {
  auto* self = static_cast<CurlLoop*>(selfp);
  self->forget(s);
  self->connections.erase(s);
  return closeSocket(s);
}

int CurlLoop::onTimer(CURLM*, long ms, void* selfp) {
  auto* self = static_cast<CurlLoop*>(selfp);
  if (ms < 0) {
    self->timer.cancel();
    return 0;
  }
  // Never act from inside curl's callback: the loop runs it. A timer due at once is posted
  // work, which costs no change of the loop's timer (a system call).
  if (ms == 0) {
    self->timer.cancel();
    if (self->duePosted) return 0;
    self->duePosted = true;
    asio::post(self->io, [weak = self->weak_from_this()] {
      auto loop = weak.lock();
      if (!loop) return;
      loop->duePosted = false;
      if (loop->multi) loop->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer.expires_after(std::chrono::milliseconds(ms));
  self->timer.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto loop = weak.lock(); loop && loop->multi) loop->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

Task<common::Result<std::shared_ptr<Transfer>>> CurlLoop::send(const UpstreamCall& hop, const Target& target,
                                                               const CallPlan& plan) {
  auto ex = acquire();
  ex->begin(plan);
  CURL* h = ex->easy;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PRIVATE, ex.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Proxies come from the environment (http_proxy, https_proxy, all_proxy, no_proxy);
  // the proxy's answer to CONNECT stays out of the answer's head.
  if (target.loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A certificate file or folder named in the environment replaces the system's.
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
  if (hop.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size()));
  } else if (hop.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  bool hasAccept = false;
  for (const auto& hd : hop.headers) {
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
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, long(plan.redirectsLeft));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);  // TCP and TLS handshake
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(plan.deadline - SteadyClock::now()).count();
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left)));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, long(kCurlBuffer));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &CurlLoop::onOpen);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onClose);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);

  bool late = false;  // no first byte in time
  if (plan.cancel && plan.cancel->cancelled()) {
    ex->fail("context canceled");
  } else {
    ex->attached = true;
    curl_multi_add_handle(multi, h);  // curl's timer callback starts the transfer from the loop
    ex->armDeadline();
    while (!ex->headDone && !ex->done && SteadyClock::now() < plan.firstByteBy) co_await ex->changed(plan.firstByteBy);
    // A stream's head alone says nothing yet: a relay that hangs may send it at once.
    if (plan.firstByte)
      while (ex->headDone && !ex->done && ex->available() == 0 && SteadyClock::now() < plan.firstByteBy)
        co_await ex->changed(plan.firstByteBy);
    late = !ex->done && (!ex->headDone || (plan.firstByte && ex->available() == 0));
    if (late) ex->abort(kFirstByteTimeout);
  }
  // Only the final response is an answer: a failure before its head is complete (refused,
  // TLS, the proxy, a redirect that leads nowhere, time-out, cancelled) is the call's error.
  if (!ex->headDone || late) {
    ex->fail("the upstream closed the connection without an answer");
    common::Error err{ex->error};
    ex->release();
    co_return err;
  }
  // The body is handed on decoded: its coding and length headers no longer apply.
  bool decoded = false;
  for (const auto& hd : ex->headers)
    if (hd.name == "Content-Encoding" && decodedByCurl(hd.value)) decoded = true;
  if (decoded) dropDecodedHeaders(ex->headers);
  co_return std::shared_ptr<Transfer>(std::move(ex));
}

}  // namespace corvane::gateway
