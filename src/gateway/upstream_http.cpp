#include "gateway/upstream_http.h"

#include <zlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <array>
#include <optional>
#include <vector>

#include "common/strings.h"
#include "gateway/socket_watch.h"

namespace corvane::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One read from the socket, and so the most body a call holds that its reader has not taken.
constexpr size_t kReadSize = 16 * 1024;
// The most header bytes of one answer (interim answers included).
constexpr size_t kMaxHeadBytes = 1 << 20;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// An idle connection older than this is not reused (an upstream's keep-alive limit may have
// ended it without a word).
constexpr auto kMaxIdleAge = std::chrono::seconds(90);
constexpr int kKeepAliveSeconds = 30;
// How soon a connection back in the pool starts being watched for its peer's close.
constexpr auto kWatchDelay = std::chrono::milliseconds(2);
// Exchanges kept per loop for the next calls.
constexpr size_t kSpareExchanges = 32;

// The socket's own error, worded as the system words it.
std::string reasonOf(const error_code& ec) { return ec.message(); }

// A body that came gzip- or deflate-coded, decoded as it is read.
class Inflater {
 public:
  explicit Inflater(bool deflate) : deflate_(deflate) { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Coded bytes waiting to be decoded.
  size_t pending() const { return in_.size() - used_; }
  void feed(const char* data, size_t n) {
    if (used_ > 0) {
      in_.erase(0, used_);
      used_ = 0;
    }
    in_.append(data, n);
  }
  // Decodes into `out` (at most `max` bytes): the bytes made; `bad` when the coding is broken.
  size_t run(char* out, size_t max, bool& bad) {
    if (!ok_) {
      bad = true;
      return 0;
    }
    if (ended_ || pending() == 0 || max == 0) return 0;
    z_.next_in = reinterpret_cast<Bytef*>(in_.data() + used_);
    z_.avail_in = uInt(pending());
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = uInt(max);
    int r = inflate(&z_, Z_NO_FLUSH);
    size_t made = max - z_.avail_out;
    used_ = in_.size() - z_.avail_in;
    if (r == Z_DATA_ERROR && deflate_ && !began_) {
      // "deflate" without its zlib wrapper, as some servers send it: decode it raw.
      inflateEnd(&z_);
      z_ = z_stream{};
      ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
      deflate_ = false;
      used_ = 0;
      return run(out, max, bad);
    }
    began_ = true;
    if (r == Z_STREAM_END) ended_ = true;
    else if (r != Z_OK && r != Z_BUF_ERROR) bad = true;
    return made;
  }
  bool ended() const { return ended_; }

 private:
  z_stream z_{};
  std::string in_;
  size_t used_ = 0;
  bool ok_ = false, deflate_, began_ = false, ended_ = false;
};

// "gzip" and "deflate" (a single coding) are decoded; anything else passes as it came.
std::optional<bool> decodedCoding(std::string_view value) {
  std::string c = common::toLower(common::trimSpace(value));
  if (c == "gzip" || c == "x-gzip") return false;
  if (c == "deflate") return true;
  return std::nullopt;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

struct HttpExchange;

// An open connection to an upstream.
struct HttpConnection {
  explicit HttpConnection(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  std::string key;  // scheme://host:port it leads to
  SteadyClock::time_point idleSince;
  uint64_t idleTurn = 0;  // tells this stay in the pool from an earlier one
  bool watched = false;   // its peer's close is waited for
};

// One loop's connections and exchanges.
struct HttpPool final : HttpTransport, std::enable_shared_from_this<HttpPool> {
  HttpPool(asio::io_context& io, std::atomic<size_t>& idleCount, size_t maxIdle)
      : io(io), idleCount(idleCount), maxIdle(maxIdle), watchTimer(io) {}

  Task<common::Result<std::shared_ptr<Transfer>>> send(const UpstreamCall& hop, const Target& target,
                                                       const CallPlan& plan) override;
  void close() override;
  size_t spare() const override { return spareCount.load(); }

  // The newest idle connection to `key` that is young enough, taken out of the pool.
  std::unique_ptr<HttpConnection> take(const std::string& key);
  // An answered connection waits for the next call; one that cannot go on is closed.
  void put(std::unique_ptr<HttpConnection> c);
  void closedByPeer(HttpConnection* c, uint64_t turn);
  // Starts the watch of every idle connection that has none yet.
  void watchIdle();
  void dropIdle(size_t i);

  std::shared_ptr<HttpExchange> acquire();
  void giveBack(std::shared_ptr<HttpExchange> ex);

  asio::io_context& io;
  std::atomic<size_t>& idleCount;  // over every loop's pool
  const size_t maxIdle;
  bool closed = false;
  uint64_t turns = 0;
  // A busy loop takes most connections back within a moment of their return: their watch
  // (a system call each) starts a little later, for all that are still idle then.
  asio::steady_timer watchTimer;
  bool watchDue = false;
  std::vector<std::unique_ptr<HttpConnection>> idle;  // oldest first
  std::vector<std::shared_ptr<HttpExchange>> spares;
  std::atomic<size_t> spareCount{0};
};

std::shared_ptr<HttpTransport> HttpTransport::make(asio::io_context& io, std::atomic<size_t>& idleConnections,
                                                   size_t maxIdle) {
  return std::make_shared<HttpPool>(io, idleConnections, maxIdle);
}

// One call on the own exchange: its connection, the answer's parser and the timer that
// holds its limits.
struct HttpExchange final : Transfer {
  explicit HttpExchange(HttpPool& pool) : Transfer(pool.io), pool(pool), alarm(pool.io) {}

  HttpPool& pool;
  std::unique_ptr<HttpConnection> conn;
  bool reused = false;    // the connection came from the pool
  bool received = false;  // a byte of the answer came on it
  beast::flat_buffer buf;  // read from the socket, not yet parsed
  std::optional<http::response_parser<http::buffer_body>> parser;
  std::unique_ptr<Inflater> inflater;
  bool messageDone = false;  // the parser has the whole message
  bool reusable = false;     // the connection may serve the next call once the message is done
  std::optional<tcp::resolver> resolver;
  // One timer for the call's deadline and for the limit of the wait in progress.
  asio::steady_timer alarm;
  SteadyClock::time_point alarmAt = SteadyClock::time_point::max();
  uint64_t generation = 0;  // tells a late alarm from the current call's
  bool waiting = false;     // a socket wait (or the name lookup) is in progress
  bool waitExpired = false;

  size_t available() const override { return buf.size() + (inflater ? inflater->pending() : 0); }

  bool abort(std::string_view reason) override {
    fail(reason);
    if (done) return false;
    done = true;
    reusable = false;
    error_code ec;
    if (conn) conn->sock.close(ec);  // a wait in progress ends with operation_aborted
    if (resolver) resolver->cancel();
    setAlarm(SteadyClock::time_point::max());
    return false;
  }

  void release() override { pool.giveBack(std::static_pointer_cast<HttpExchange>(shared_from_this())); }

  // ---- the limits ----

  void setAlarm(SteadyClock::time_point at) {
    if (at == alarmAt) return;
    alarmAt = at;
    if (at == SteadyClock::time_point::max()) {
      alarm.cancel();
      return;
    }
    alarm.expires_at(at);
    alarm.async_wait([self = shared_from_this(), gen = generation](const error_code& ec) {
      auto* ex = static_cast<HttpExchange*>(self.get());
      // A wake-up that was already due when the alarm moved is not the alarm's.
      if (!ec && ex->generation == gen && SteadyClock::now() >= ex->alarmAt) ex->alarmRang();
    });
  }
  void alarmRang() {
    alarmAt = SteadyClock::time_point::max();
    // The call ends at its deadline also while nobody reads: its connection is closed.
    if (SteadyClock::now() >= deadline) {
      abort("context deadline exceeded");
      return;
    }
    if (waiting) {
      waitExpired = true;
      error_code ec;
      conn->sock.cancel(ec);
      if (resolver) resolver->cancel();
    }
    setAlarm(deadline);
  }
  // Ends a wait at `until` (timed_out) or the deadline (the call fails).
  void guard(SteadyClock::time_point until) {
    setAlarm(std::min(until, deadline));
    waiting = true;
    waitExpired = false;
  }
  error_code unguard(error_code ec) {
    waiting = false;
    if (done) return asio::error::operation_aborted;
    if (waitExpired) return asio::error::timed_out;
    return ec;
  }
  Task<error_code> wait(tcp::socket::wait_type what, SteadyClock::time_point until) {
    guard(until);
    auto [ec] = co_await conn->sock.async_wait(what, asio::as_tuple(asio::use_awaitable));
    co_return unguard(ec);
  }

  // ---- the connection ----

  // A connection to `target`: an idle one of the pool, or a new one.
  Task<bool> connect(const Target& target, bool fresh) {
    if (!fresh) {
      conn = pool.take(target.key);
      reused = conn != nullptr;
      if (conn) co_return true;
    }
    reused = false;
    conn = std::make_unique<HttpConnection>(io);
    conn->key = target.key;
    auto connectBy = std::min(deadline, SteadyClock::now() + kConnectTimeout);
    uint16_t port = uint16_t(std::strtoul(target.port.c_str(), nullptr, 10));
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    auto address = asio::ip::make_address(target.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, port);
    } else {
      resolver.emplace(io);
      guard(connectBy);
      auto [rec, results] =
          co_await resolver->async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
      resolver.reset();
      rec = unguard(rec);
      if (rec) {
        fail(rec == asio::error::timed_out ? "context deadline exceeded" : "lookup " + target.host + ": " + reasonOf(rec));
        co_return false;
      }
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    error_code last = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
      auto s = openSocket(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
      if (s == CURL_SOCKET_BAD) continue;
      error_code aec;
      conn->sock.assign(ep.protocol(), s, aec);
      if (aec) {
        closeSocket(s);
        continue;
      }
      conn->sock.non_blocking(true, aec);
      conn->sock.set_option(tcp::no_delay(true), aec);
      keepAliveEvery(conn->sock.native_handle(), kKeepAliveSeconds);
      guard(connectBy);
      auto [cec] = co_await conn->sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      cec = unguard(cec);
      if (!cec) co_return true;
      if (done) co_return false;
      last = cec;
      conn->sock.close(aec);
      if (cec == asio::error::timed_out) break;
    }
    if (last == asio::error::timed_out) fail(SteadyClock::now() >= deadline ? "context deadline exceeded"
                                                                              : "connect timed out after 10 s");
    else fail("dial tcp " + target.host + ":" + target.port + ": " + reasonOf(last));
    co_return false;
  }

  // Sends all of the request; false when the connection failed.
  Task<error_code> write(const std::string& head, std::string_view body) {
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body.data(), body.size())};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    size_t left = head.size() + body.size();
    while (left > 0) {
      error_code ec;
      size_t n = conn->sock.write_some(rest, ec);
      rest.consume(n);
      left -= n;
      if (ec == asio::error::would_block) {
        ec = co_await wait(tcp::socket::wait_write, deadline);
        if (ec == asio::error::timed_out) ec = asio::error::operation_aborted;
      }
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // Reads what the socket has into the buffer: the bytes read; 0 with `ec` set otherwise
  // (would_block: nothing yet).
  size_t readSocket(error_code& ec) {
    size_t n = conn->sock.read_some(buf.prepare(kReadSize), ec);
    buf.commit(n);
    if (n > 0) received = true;
    return n;
  }

  // ---- the answer ----

  // Reads the final head (interim 1xx answers are passed over) by `until`. "retry": the
  // reused connection turned out closed before a byte of the answer came.
  enum class Head { ok, failed, late, retry };
  Task<Head> readHead(const std::string& method, SteadyClock::time_point until) {
    for (;;) {
      parser.emplace();
      parser->header_limit(kMaxHeadBytes);
      parser->body_limit(boost::none);
      if (method == "HEAD") parser->skip(true);
      for (;;) {
        if (buf.size() > 0) {
          error_code ec;
          size_t used = parser->put(buf.data(), ec);
          buf.consume(used);
          if (parser->is_header_done()) break;
          if (ec == http::error::header_limit) {
            fail("the response head is larger than 1 MiB");
            co_return Head::failed;
          }
          if (ec && ec != http::error::need_more) {
            fail("malformed HTTP response: " + ec.message());
            co_return Head::failed;
          }
          if (used > 0) continue;
        }
        error_code ec;
        if (readSocket(ec) > 0) continue;
        if (ec == asio::error::would_block) {
          ec = co_await wait(tcp::socket::wait_read, until);
          if (ec == asio::error::timed_out) co_return Head::late;
          if (!ec) continue;
        }
        if (done) co_return Head::failed;
        if (reused && !received && buf.size() == 0) co_return Head::retry;
        fail(ec == asio::error::eof ? "the upstream closed the connection without an answer" : reasonOf(ec));
        co_return Head::failed;
      }
      status = parser->get().result_int();
      if (status >= 100 && status < 200 && status != 101) continue;  // an interim answer: the next head follows
      break;
    }
    headers.clear();
    bool decode = false, deflate = false;
    for (const auto& f : parser->get().base()) {
      Header h{canonicalHeaderName(common::trimSpace(f.name_string())), common::trimSpace(f.value())};
      if (h.name == "Content-Encoding")
        if (auto coding = decodedCoding(h.value)) decode = true, deflate = *coding;
      headers.push_back(std::move(h));
    }
    if (decode) {
      inflater = std::make_unique<Inflater>(deflate);
      dropDecodedHeaders(headers);
    }
    reusable = parser->get().keep_alive() && !parser->need_eof();
    parser->eager(true);
    if (parser->is_done()) finishMessage();
    co_return Head::ok;
  }

  // The parser has the whole message (trailer fields are not part of the answer's head).
  void finishMessage() {
    messageDone = true;
    if (buf.size() > 0) reusable = false;  // bytes past the answer: the connection is out of step
    if (!inflater) done = true;
  }

  // Parses body bytes from the buffer into `dst` (at most `max`): the bytes made.
  size_t parseBody(char* dst, size_t max) {
    auto& body = parser->get().body();
    body.data = dst;
    body.size = max;
    body.more = true;
    while (buf.size() > 0 && body.size > 0 && !parser->is_done()) {
      error_code ec;
      size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (ec == http::error::need_more || ec == http::error::need_buffer) break;
      if (ec) {
        abort("malformed HTTP response body: " + ec.message());
        break;
      }
      if (used == 0) break;
    }
    size_t made = max - body.size;
    body.data = nullptr;
    body.size = 0;
    if (parser->is_done() && !messageDone) finishMessage();
    return made;
  }

  // Body bytes for the reader from what has been read: the parser's, decoded when coded.
  size_t pull(char* dst, size_t max) {
    if (!inflater) return parseBody(dst, max);
    for (;;) {
      bool bad = false;
      size_t made = inflater->run(dst, max, bad);
      if (bad) {
        abort("the response body's coding is broken");
        return 0;
      }
      if (made > 0) return made;
      if (inflater->ended()) {
        // Whatever follows the coded body is not part of the answer; the message is read
        // to its end all the same, so that the connection can serve again.
        if (messageDone) {
          done = true;
          return 0;
        }
        if (buf.size() == 0) return 0;
        char rest[4096];
        parseBody(rest, sizeof rest);
        if (done) return 0;
        continue;
      }
      // The decoder has taken every coded byte it was given and wants more.
      if (messageDone) {
        abort("the response body ended before its coding did");
        return 0;
      }
      if (buf.size() == 0) return 0;
      char coded[kReadSize];
      size_t n = parseBody(coded, sizeof coded);
      if (done) return 0;
      if (n == 0 && !messageDone) return 0;
      inflater->feed(coded, n);
    }
  }

  // The socket said end of stream during the body.
  void ended() {
    reusable = false;
    error_code ec;
    parser->put_eof(ec);
    if (ec) abort("the upstream closed the connection before the answer ended");
    else if (!messageDone) finishMessage();
  }

  // Reads more of the answer into the buffer, waiting for it until `until`: no error once
  // bytes came or the socket's end was taken (the parser judges whether the answer was
  // whole); timed_out at `until`; the socket's own error otherwise.
  Task<error_code> fill(SteadyClock::time_point until) {
    for (;;) {
      error_code ec;
      if (readSocket(ec) > 0) co_return error_code{};
      if (ec == asio::error::eof) {
        ended();
        co_return error_code{};
      }
      if (ec != asio::error::would_block) co_return ec;
      if (SteadyClock::now() >= until) co_return asio::error::timed_out;
      ec = co_await wait(tcp::socket::wait_read, until);
      if (ec) co_return ec;
    }
  }

  Task<bool> readBefore(std::string& out, size_t max, SteadyClock::time_point until) override {
    out.clear();
    for (;;) {
      if (done) co_return false;
      if (buf.size() > 0 || inflater) {
        // An identity body is never longer than what was read; a decoded one may be.
        size_t room = std::min(max, inflater ? kReadSize : buf.size());
        out.resize(room);
        size_t n = room > 0 ? pull(out.data(), room) : 0;
        out.resize(n);
        if (n > 0) co_return true;
        if (done) co_return false;
      }
      auto ec = co_await fill(until);
      if (ec == asio::error::timed_out) co_return false;  // the reader's limit: the call goes on
      if (ec) {
        if (!done) abort(reasonOf(ec));
        co_return false;
      }
    }
  }

  // Readies the exchange for another call; the connection goes back to the pool when the
  // answer was read to its end on a connection that may go on.
  void reset() {
    if (conn) {
      if (reusable && messageDone && error.empty()) pool.put(std::move(conn));
      conn.reset();
    }
    resetBase();
    ++generation;
    setAlarm(SteadyClock::time_point::max());
    waiting = waitExpired = false;
    reused = received = messageDone = reusable = false;
    parser.reset();
    inflater.reset();
    resolver.reset();
    buf.clear();
  }
};

// ---- the pool ----

std::unique_ptr<HttpConnection> HttpPool::take(const std::string& key) {
  auto now = SteadyClock::now();
  for (size_t i = idle.size(); i-- > 0;) {
    if (idle[i]->key != key) continue;
    if (now - idle[i]->idleSince > kMaxIdleAge) {
      dropIdle(i);
      continue;
    }
    auto c = std::move(idle[i]);
    idle.erase(idle.begin() + long(i));
    --idleCount;
    if (c->watched) {
      error_code ec;
      c->sock.cancel(ec);  // its watch ends
    }
    return c;
  }
  return nullptr;
}

void HttpPool::dropIdle(size_t i) {
  error_code ec;
  idle[i]->sock.close(ec);
  idle.erase(idle.begin() + long(i));
  --idleCount;
}

void HttpPool::put(std::unique_ptr<HttpConnection> c) {
  if (closed) return;
  // A place in the budget of every loop is taken first, so that loops putting at once
  // never pass it.
  if (idleCount.fetch_add(1) >= maxIdle) {
    if (idle.empty()) {  // this loop has none to give up: this one closes
      --idleCount;
      return;
    }
    dropIdle(0);  // the oldest makes room, giving back its place
  }
  c->idleSince = SteadyClock::now();
  c->idleTurn = ++turns;
  c->watched = false;
  idle.push_back(std::move(c));
  if (watchDue) return;
  watchDue = true;
  watchTimer.expires_after(kWatchDelay);
  watchTimer.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (auto pool = weak.lock(); pool && !ec) pool->watchIdle();
  });
}

void HttpPool::watchIdle() {
  watchDue = false;
  for (auto& c : idle) {
    if (c->watched) continue;
    c->watched = true;
    // The wait also sees what came before it (the peer's close along with the answer):
    // the loop asks the system for the socket's state as it starts it.
    HttpConnection* raw = c.get();
    raw->sock.async_wait(tcp::socket::wait_read,
                         [weak = weak_from_this(), raw, turn = raw->idleTurn](const error_code& wec) {
                           if (wec) return;
                           if (auto pool = weak.lock()) pool->closedByPeer(raw, turn);
                         });
  }
}

// Readable while idle: the upstream closed it (or spoke out of turn).
void HttpPool::closedByPeer(HttpConnection* c, uint64_t turn) {
  for (size_t i = 0; i < idle.size(); ++i)
    if (idle[i].get() == c && idle[i]->idleTurn == turn) return dropIdle(i);
}

std::shared_ptr<HttpExchange> HttpPool::acquire() {
  if (spares.empty()) return std::make_shared<HttpExchange>(*this);
  auto ex = std::move(spares.back());
  spares.pop_back();
  spareCount = spares.size();
  return ex;
}

void HttpPool::giveBack(std::shared_ptr<HttpExchange> ex) {
  ex->reset();
  if (!closed && spares.size() < kSpareExchanges) spares.push_back(std::move(ex));
  spareCount = spares.size();
}

void HttpPool::close() {
  closed = true;
  watchTimer.cancel();
  while (!idle.empty()) dropIdle(idle.size() - 1);
  spares.clear();
  spareCount = 0;
}

// ---- one hop ----

Task<common::Result<std::shared_ptr<Transfer>>> HttpPool::send(const UpstreamCall& hop, const Target& target,
                                                               const CallPlan& plan) {
  auto ex = acquire();
  ex->begin(plan);
  auto failed = [&ex]() -> common::Result<std::shared_ptr<Transfer>> {
    ex->fail("the upstream closed the connection without an answer");
    common::Error err{ex->error};
    ex->release();
    return err;
  };
  if (plan.cancel && plan.cancel->cancelled()) {
    ex->fail("context canceled");
    co_return failed();
  }
  // The request head. The client's header lines cross as they are; line breaks in a value
  // (a key pasted with its newline) would make a second line the upstream reads as a header.
  std::string head;
  head.reserve(512);
  head.append(hop.method).append(" ").append(target.requestTarget).append(" HTTP/1.1\r\nHost: ");
  head.append(target.hostHeader).append("\r\n");
  for (const auto& h : hop.headers) {
    if (hasLineBreak(h.name) || hasLineBreak(h.value)) {
      ex->fail("a request header holds a line break: " + h.name);
      co_return failed();
    }
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  head.append("Accept-Encoding: gzip\r\n");
  if (hop.method != "GET" && hop.method != "HEAD")
    head.append("Content-Length: ").append(std::to_string(hop.body.size())).append("\r\n");
  head.append("\r\n");

  ex->setAlarm(ex->deadline);
  bool fresh = false;
  for (;;) {
    bool connected = co_await ex->connect(target, fresh);
    if (!connected) co_return failed();
    auto wrote = co_await ex->write(head, hop.body);
    if (wrote && ex->reused && !ex->done) {  // a reused connection the upstream had closed
      fresh = true;
      continue;
    }
    if (wrote) {
      ex->fail(wrote == asio::error::operation_aborted ? "context deadline exceeded" : reasonOf(wrote));
      co_return failed();
    }
    auto until = plan.firstByte ? plan.firstByteBy : SteadyClock::time_point::max();
    auto got = co_await ex->readHead(hop.method, until);
    if (got == HttpExchange::Head::retry) {
      fresh = true;
      continue;
    }
    if (got == HttpExchange::Head::late) ex->abort(kFirstByteTimeout);
    if (got != HttpExchange::Head::ok) co_return failed();
    break;
  }
  // A stream's head alone says nothing yet: a relay that hangs may send it at once. What
  // else happens meanwhile (the upstream breaks off) is for the reader of the body to see.
  if (plan.firstByte && !ex->messageDone && ex->buf.size() == 0) {
    auto ec = co_await ex->fill(plan.firstByteBy);
    if (ec == asio::error::timed_out) {
      ex->abort(kFirstByteTimeout);
      co_return failed();
    }
    if (ec && !ex->done) ex->abort(reasonOf(ec));
  }
  co_return std::shared_ptr<Transfer>(std::move(ex));
}

}  // namespace corvane::gateway
