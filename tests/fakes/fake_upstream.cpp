#include "fakes/fake_upstream.h"

#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "common/strings.h"
#include "gateway/http.h"

namespace corvane::fakes {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Hold ----

void Hold::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool Hold::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

bool Hold::waitReached(Ms timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return reached_; });
}

// Marks the hold as reached, then blocks until release() or until cancel() returns true. If
// release() came first, the loop is skipped and the result is true at once.
bool Hold::wait(const std::function<bool()>& cancel) {
  std::unique_lock lock(mu_);
  reached_ = true;
  cv_.notify_all();
  while (!released_) {
    // cancel() runs unlocked so that release() and waitReached() are not blocked by it. The state
    // may change meanwhile, hence the second look at released_ below: a release wins over a
    // cancel.
    lock.unlock();
    bool stop = cancel();
    lock.lock();
    if (stop && !released_) return false;
    // Nothing notifies cv_ when cancel() turns true, so the wait is cut into 5 ms slices to poll
    // it.
    cv_.wait_for(lock, 5ms, [&] { return released_; });
  }
  return true;
}

// ---- Reply ----

Reply Reply::fromJSON(int status, const json::value& body) {
  return text(status, common::toJSON(body), "application/json");
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

Reply Reply::sse(std::vector<std::string> chunks, Ms delay) {
  Reply r;
  r.kind = Kind::stream;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  // The first chunk goes out at once and the delay falls between chunks: three chunks at 50 ms get
  // delays of 0, 50 and 50.
  for (size_t i = 0; i < chunks.size(); ++i) r.chunks.push_back(Chunk{std::move(chunks[i]), i ? delay : Ms(0), nullptr});
  return r;
}

Reply Reply::crash() {
  Reply r;
  r.kind = Kind::crash;
  return r;
}

Reply Reply::garbage(std::string bytes) {
  Reply r;
  r.kind = Kind::garbage;
  r.body = std::move(bytes);
  return r;
}

Reply Reply::endless(int status, std::string fill, Ms every, std::string contentType) {
  Reply r;
  r.kind = Kind::stream;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  // One chunk repeated kEndless times, with the delay before each copy, the first included. In
  // practice send() leaves the loop when the client goes or the fake stops.
  r.chunks.push_back(Chunk{std::move(fill), every, nullptr, kEndless});
  return r;
}

Reply& Reply::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::gzipped() {
  gzip = true;
  return *this;
}

Reply& Reply::delayHeaders(Ms d) {
  headerDelay = d;
  return *this;
}

Reply& Reply::holdHeaders(HoldPtr h) {
  headerHold = std::move(h);
  return *this;
}

Reply& Reply::delayFirstChunk(Ms d) {
  if (!chunks.empty()) chunks.front().delay = d;
  return *this;
}

// An index past the last chunk is ignored. A complete reply has no chunks until breakAfter()
// splits its body, so on such a reply call breakAfter() first.
Reply& Reply::holdBefore(size_t index, HoldPtr h) {
  if (index < chunks.size()) chunks[index].hold = std::move(h);
  return *this;
}

// Makes send() fail after n chunks. A complete reply is first turned into a two-chunk stream cut
// in the middle, and n is then ignored: a 5-byte body becomes 2 and 3 bytes, and the fault strikes
// after the first 2.
Reply& Reply::breakAfter(size_t n, Fault f) {
  if (kind == Kind::complete) {
    size_t half = body.size() / 2;
    chunks = {Chunk{body.substr(0, half)}, Chunk{body.substr(half)}};
    body.clear();
    kind = Kind::stream;
    n = 1;
  }
  fault = f;
  faultAfter = n;
  return *this;
}

// ---- RecordedRequest ----

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (common::equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> RecordedRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (common::equalFold(k, name)) out.push_back(v);
  return out;
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (common::equalFold(h.first, name)) return true;
  return false;
}

// A body that does not parse gives null, the same as a body holding a literal null.
json::value RecordedRequest::bodyJSON() const {
  auto v = common::parseJSON(body);
  return v ? std::move(*v) : json::value(nullptr);
}

std::string gzipCompress(std::string_view data) {
  // Zeroed allocator fields make zlib use its own default allocation.
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // The buffer is sized for the worst case up front, so a single deflate() call with Z_FINISH can
  // take all the input; the string is trimmed to total_out afterwards.
  std::string out(deflateBound(&zs, uLong(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// ---- FakeUpstream ----

FakeUpstream::FakeUpstream() : FakeUpstream(Options{}) {}

FakeUpstream::FakeUpstream(Options options) : options_(options) {
  server_ = std::make_unique<gateway::Server>(
      [this](gateway::Request& req, gateway::ResponseWriter& w) { handle(req, w); });
  // Listening happens here, before the thread starts, so a failure can throw without leaving a
  // running thread behind, and the port is known once the constructor returns.
  if (auto err = server_->listen("127.0.0.1:" + std::to_string(options_.port)))
    throw std::runtime_error("fake upstream: " + err->message);
  port_ = server_->port();
  serveThread_ = std::thread([s = server_.get()] { s->serve(); });
}

FakeUpstream::~FakeUpstream() {
  // Must come before the join: it ends the handlers, so none can start a crash thread later. If a
  // crash is already stopping the server, this call waits for it on stopMu_.
  stopServer();
  std::lock_guard lock(crashMu_);
  if (crashThread_.joinable()) crashThread_.join();
}

std::string FakeUpstream::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeUpstream::enqueue(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  queues_[path].push_back(std::move(reply));
}

void FakeUpstream::setDefault(const std::string& path, Reply reply) {
  // The lambda returns a copy on each call, so a default can answer any number of requests,
  // whereas a queued reply is used up by one.
  setDefault(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeUpstream::setDefault(const std::string& path, Responder responder) {
  std::lock_guard lock(mu_);
  defaults_[path] = std::move(responder);
}

void FakeUpstream::clearDefault(const std::string& path) {
  std::lock_guard lock(mu_);
  defaults_.erase(path);
}

void FakeUpstream::setProfile(ModelProfile profile) {
  std::lock_guard lock(mu_);
  profile_ = std::move(profile);
}

ModelProfile FakeUpstream::profile() const {
  std::lock_guard lock(mu_);
  return profile_;
}

// Returns copies, oldest first; a clientGone set later does not show up in them.
std::vector<RecordedRequest> FakeUpstream::received() const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  out.reserve(record_.size());
  for (const auto& entry : record_) out.push_back(entry.second);
  return out;
}

std::optional<RecordedRequest> FakeUpstream::lastRequest() const {
  std::lock_guard lock(mu_);
  if (record_.empty()) return std::nullopt;
  return record_.back().second;
}

size_t FakeUpstream::requestCount() const {
  std::lock_guard lock(mu_);
  return count_;
}

// Counts requests since the last clearReceived(), including those already dropped from record_, so
// n may exceed keepRequests.
bool FakeUpstream::waitForRequests(size_t n, Ms timeout) const {
  std::unique_lock lock(mu_);
  return recordCv_.wait_for(lock, timeout, [&] { return count_ >= n; });
}

// nextSerial_ is left alone on purpose: a handler still running from before the clear then cannot
// mark a newer request as gone.
void FakeUpstream::clearReceived() {
  std::lock_guard lock(mu_);
  record_.clear();
  count_ = 0;
  aborted_ = 0;
}

size_t FakeUpstream::abortedCount() const {
  std::lock_guard lock(mu_);
  return aborted_;
}

bool FakeUpstream::waitForAborts(size_t n, Ms timeout) const {
  std::unique_lock lock(mu_);
  return recordCv_.wait_for(lock, timeout, [&] { return aborted_ >= n; });
}

size_t FakeUpstream::record(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  size_t serial = nextSerial_++;
  record_.emplace_back(serial, req);
  // Zero means no limit. With keepRequests at 2, the third request pushes out the first, while
  // count_ goes on to 3.
  if (options_.keepRequests && record_.size() > options_.keepRequests) record_.pop_front();
  ++count_;
  recordCv_.notify_all();
  return serial;
}

void FakeUpstream::markGone(size_t serial) {
  std::lock_guard lock(mu_);
  // Searches from the newest entry. The request may have been dropped or cleared by now; the abort
  // is counted all the same.
  for (auto it = record_.rbegin(); it != record_.rend(); ++it) {
    if (it->first != serial) continue;
    it->second.clientGone = true;
    break;
  }
  ++aborted_;
  recordCv_.notify_all();
}

// Order of choice: the next queued reply for the path, then the path's default, then the built-in
// reply made from the profile. The responder and profile are copied under the lock so they can be
// used after it is dropped.
Reply FakeUpstream::pick(const RecordedRequest& req) {
  Responder responder;
  ModelProfile profile;
  {
    std::lock_guard lock(mu_);
    auto q = queues_.find(req.path);
    if (q != queues_.end() && !q->second.empty()) {
      Reply r = std::move(q->second.front());
      q->second.pop_front();
      return r;
    }
    auto d = defaults_.find(req.path);
    if (d != defaults_.end()) responder = d->second;
    else profile = profile_;
  }
  // Outside the lock: a test's responder may take its time.
  return responder ? responder(req) : builtinReply(req, profile);
}

void FakeUpstream::handle(gateway::Request& req, gateway::ResponseWriter& w) {
  RecordedRequest rec;
  // Bodies are read up to 64 MiB (64 << 20 bytes). A failed read is answered with 400 and leaves
  // no record.
  if (req.readBodyBlocking(rec.body, 64u << 20) != gateway::Request::BodyResult::ok) {
    w.closeAfter();
    w.setHeader("Content-Length", "0");
    w.writeHeader(400);
    return;
  }
  rec.method = req.method();
  rec.path = req.path();
  rec.query = req.rawQuery();
  for (const auto& f : req.headers())
    rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

  if (common::startsWith(rec.path, "/__fake/")) {
    control(rec, w);
    return;
  }
  // Recording comes before the reply is chosen, so waitForRequests() can see a request whose reply
  // is still held back.
  size_t serial = record(rec);
  send(pick(rec), w, serial);
}

void FakeUpstream::control(const RecordedRequest& req, gateway::ResponseWriter& w) {
  auto answer = [&](int status, const json::value& v) {
    std::string body = common::toJSON(v);
    w.setHeader("Content-Type", "application/json");
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    w.write(body);
  };
  if (req.path == "/__fake/profile") {
    if (req.method == "PUT") {
      setProfile(ModelProfile::fromJSON(req.bodyJSON()));
    } else if (req.method == "DELETE") {
      setProfile({});
    } else {
      answer(405, {{"error", "use PUT or DELETE"}});
      return;
    }
    w.setHeader("Content-Length", "0");
    w.writeHeader(204);
  } else if (req.path != "/__fake/requests") {
    answer(404, {{"error", "unknown control path"}});
  } else if (req.method == "DELETE") {
    clearReceived();
    w.setHeader("Content-Length", "0");
    w.writeHeader(204);
  } else if (req.method == "GET") {
    json::array list;
    for (const auto& r : received()) {
      json::object headers;
      json::array raw;
      for (const auto& [k, v] : r.headers) {
        // Groups values under the lower-cased name, while rawHeaders keeps spelling and order:
        // "X-A: 1" and "x-a: 2" give {"x-a": ["1", "2"]} and [["X-A", "1"], ["x-a", "2"]].
        auto& slot = headers[common::toLower(k)];
        if (!slot.is_array()) slot = json::array();
        slot.as_array().emplace_back(v);
        raw.emplace_back(json::array{json::value(k), json::value(v)});
      }
      list.emplace_back(json::object{{"method", r.method},
                                     {"path", r.path},
                                     {"query", r.query},
                                     {"headers", std::move(headers)},
                                     {"rawHeaders", std::move(raw)},
                                     {"body", r.body},
                                     {"clientGone", r.clientGone}});
    }
    answer(200, list);
  } else {
    answer(405, {{"error", "use GET or DELETE"}});
  }
}

// Waits `d` in short slices, watching for the stop and for the client hanging up.
bool FakeUpstream::pause(Ms d, gateway::ResponseWriter& w) {
  auto until = Clock::now() + d;
  // A 50 ms pause sleeps about 20, 20 and 10 ms. A zero pause skips the loop, so it checks for the
  // stop but not for the client.
  while (Clock::now() < until) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 20ms));
    if (w.clientGone()) return false;
  }
  return !stopping_;
}

// A null hold passes at once. False means the wait was given up, not that the hold was released.
bool FakeUpstream::waitHold(const HoldPtr& h, gateway::ResponseWriter& w) {
  return !h || h->wait([&] { return stopping_ || w.clientGone(); });
}

// Returning from the handler lets the server complete the response with whatever was
// (not) written so far; when the connection is about to be cut, wait for the cut instead.
static void awaitCut(gateway::ResponseWriter& w) {
  for (auto until = Clock::now() + 3s; Clock::now() < until && !w.clientGone();)
    std::this_thread::sleep_for(2ms);
}

// A reply that cannot go on: the client left, or the fake is stopping.
void FakeUpstream::abandon(gateway::ResponseWriter& w, size_t serial) {
  w.closeAfter();
  if (w.clientGone()) markGone(serial);
  else awaitCut(w);
}

// Bytes written past the server's framing, straight to the socket.
static void sendRaw(gateway::ResponseWriter& w, std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would kill the process.
    ssize_t n = ::send(w.clientFd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

void FakeUpstream::send(const Reply& reply, gateway::ResponseWriter& w, size_t serial) {
  if (reply.kind == Reply::Kind::crash) {
    w.closeAfter();
    startCrash();
    awaitCut(w);
    return;
  }
  if (reply.kind == Reply::Kind::garbage) {
    sendRaw(w, reply.body);
    w.abort();  // nothing more: the connection closes
    return;
  }
  if (!pause(reply.headerDelay, w) || !waitHold(reply.headerHold, w)) return abandon(w, serial);
  for (const auto& [k, v] : reply.headers) w.addHeader(k, v);

  if (reply.kind == Reply::Kind::complete) {
    std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
    if (reply.gzip) w.setHeader("Content-Encoding", "gzip");
    w.setHeader("Content-Length", std::to_string(body.size()));
    w.writeHeader(reply.status);
    // A failed write is taken as the client having left.
    if (!w.write(body)) markGone(serial);
    return;
  }

  // faultAfter is capped at the number of chunks: 5 with three chunks sends all three and then
  // faults.
  size_t count = reply.fault == Fault::none ? reply.chunks.size() : std::min(reply.faultAfter, reply.chunks.size());
  w.writeHeader(reply.status);
  for (size_t i = 0; i < count; ++i) {
    const Chunk& c = reply.chunks[i];
    // The delay applies before every copy of a chunk, the hold only before the first.
    for (size_t k = 0; k < c.repeat; ++k)
      if (!pause(c.delay, w) || (k == 0 && !waitHold(c.hold, w)) || !w.write(c.data)) return abandon(w, serial);
  }
  switch (reply.fault) {
    case Fault::none:
      return;
    case Fault::close:
      w.abort();  // no terminating chunk, then the close
      return;
    case Fault::reset: {
      // Linger on with a zero timeout makes close() discard unsent data and send a RST instead of
      // a normal FIN.
      linger lg{1, 0};  // the close becomes a reset
      ::setsockopt(w.clientFd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      w.abort();
      return;
    }
    case Fault::stall:
      while (!stopping_ && !w.clientGone()) std::this_thread::sleep_for(20ms);
      return abandon(w, serial);
    case Fault::badChunk:
      // "zz" is not a hexadecimal chunk size, so a client decoding chunked framing fails here.
      sendRaw(w, "zz\r\nnot a chunk\r\n");
      w.abort();
      return;
  }
}

// A second crash reply finds the thread already there and does nothing. crashMu_ also keeps this
// assignment apart from the destructor's join.
void FakeUpstream::startCrash() {
  std::lock_guard lock(crashMu_);
  if (crashThread_.joinable()) return;
  crashed_ = true;
  // Not on this connection's thread: the server's shutdown waits for that thread.
  crashThread_ = std::thread([this] { stopServer(); });
}

// Runs once; a second caller blocks on stopMu_ until the first has finished, then returns.
void FakeUpstream::stopServer() {
  std::lock_guard lock(stopMu_);
  if (stopped_) return;
  // Set before shutdown() so that handlers in pauses, holds and stalls return and their threads
  // can end.
  stopping_ = true;
  server_->shutdown(0ms);  // cuts the connections still busy
  // serve() runs on a raw pointer to the server, so its thread must be joined before the reset.
  if (serveThread_.joinable()) serveThread_.join();
  server_.reset();  // closes the listening socket once every connection thread is gone
  stopped_ = true;
}

}  // namespace corvane::fakes
