#include "gateway/http.h"

#include <curl/curl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <array>
#include <cassert>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"
#include "gateway/os.h"

namespace corvane::gateway {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

std::string percentDecode(std::string_view s, bool plusAsSpace) {
  std::string in(s);
  if (plusAsSpace)
    for (auto& c : in)
      if (c == '+') c = ' ';
  int len = 0;
  char* out = curl_easy_unescape(nullptr, in.data(), int(in.size()), &len);
  if (!out) return in;
  std::string decoded(out, size_t(len));
  curl_free(out);
  return decoded;
}

std::string dateText(std::chrono::sys_seconds now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return common::format("%s, %02u %s %d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                        unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1], int(ymd.year()),
                        int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
}

// The Date header's text, made once a second per thread.
const std::string& httpDate() {
  using namespace std::chrono;
  thread_local system_clock::time_point made;
  thread_local std::string text;
  auto now = floor<seconds>(system_clock::now());
  if (now == made && !text.empty()) return text;
  made = now;
  text = dateText(now);
  return text;
}

}  // namespace

class Connection;

// Peer watches of one loop that start a moment after they are asked for, all at once: a
// relayed call that ends before then (most do) never starts its watch, which would cost a
// system call. One per loop thread.
class DeferredWatches {
 public:
  static constexpr auto kDelay = std::chrono::milliseconds(2);
  static DeferredWatches& of(asio::io_context& loop) {
    thread_local std::unique_ptr<DeferredWatches> mine;
    if (!mine) mine.reset(new DeferredWatches(loop));
    return *mine;
  }
  void add(std::weak_ptr<Connection> c, uint64_t gen);

 private:
  explicit DeferredWatches(asio::io_context& loop) : timer_(loop) {}
  void start();
  asio::steady_timer timer_;
  bool due_ = false;
  std::vector<std::pair<std::weak_ptr<Connection>, uint64_t>> waiting_;
};

// A client connection. The socket is non-blocking: reads and writes move what they can
// at once (Beast's parser and the answer's framing drive them as a plain stream), and
// when the socket is not ready they wait for it on the connection's loop, with a
// deadline: the header time-out, the body's no-progress limit, the answer's write
// deadline. Coroutines on the loop wait with `co_await`; a handler on a worker thread
// waits for the same wait to finish on the loop. Both never touch the socket at the
// same time: the connection's coroutine is suspended while a worker runs its handler.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, asio::io_context& loop, tcp::socket sock)
      : server_(server), loop_(loop), sock_(std::move(sock)) {}

  // Beast's SyncReadStream/SyncWriteStream: would_block when nothing can move now.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    size_t n = sock_.read_some(buffers, ec);
    if (ec && ec != asio::error::would_block) broken_ = true;
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    return sock_.write_some(buffers, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits on the loop until the socket is ready for `what` or `until` has passed
  // (timed_out). While the connection is idle the server's shutdown ends the wait
  // (operation_aborted), and so does a cut. One timer per connection holds the limit: it
  // is moved only when a wait needs it earlier, so that a keep-alive connection's waits
  // cost no timer of their own.
  asio::awaitable<error_code> ready(asio::socket_base::wait_type what, Clock::time_point until) {
    if (cut_) co_return asio::error::operation_aborted;
    if (until == Clock::time_point::max()) {
      auto [ec] = co_await sock_.async_wait(what, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    waitUntil_ = until;
    waiting_ = true;
    waitExpired_ = false;
    if (!limitArmed_ || until < limitAt_) armLimit(until);
    auto [ec] = co_await sock_.async_wait(what, asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    if (!waitExpired_) co_return ec;
    // On a starved machine both may be due at once: bytes that are there are progress.
    error_code aec;
    if (what == tcp::socket::wait_read && sock_.available(aec) > 0) co_return error_code{};
    co_return asio::error::timed_out;
  }
  // Runs `task` on the connection's loop and waits for its result, from a worker thread.
  template <class T>
  T waitFromWorker(asio::awaitable<T> task, T onFailure) {
    try {
      return asio::co_spawn(sock_.get_executor(), std::move(task), asio::use_future).get();
    } catch (const std::exception&) {
      return onFailure;
    }
  }

  // Sends all of `buffers` after what is queued; false when the client cannot take them
  // (gone, or the write deadline passed). What the socket takes at once goes now, in one
  // gather write; on the loop the rest waits for `flush`, on a worker the call waits for
  // the loop to send it. With `more`, the bytes are only queued: they leave with the next
  // send (a head with the body that follows it).
  template <class ConstBufferSequence>
  bool send(const ConstBufferSequence& buffers, bool more = false) {
    if (writeBroken_) return false;
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    if (!more) {
      error_code ec;
      size_t queued = unsent();
      size_t n = sock_.write_some(boost::beast::buffers_cat(asio::buffer(pending_.data() + sent_, queued), rest), ec);
      sent_ += std::min(n, queued);
      rest.consume(n - std::min(n, queued));
      if (ec && ec != asio::error::would_block) return writeFailed(ec);
    }
    for (auto b : rest) pending_.append(static_cast<const char*>(b.data()), b.size());
    if (unsent() == 0) {
      pending_.clear();
      sent_ = 0;
      return true;
    }
    if (more || onLoop()) return true;
    return waitFromWorker(flush(), false);
  }
  // The caller is the connection's loop (else a worker running a handler).
  bool onLoop() const { return loop_.get_executor().running_in_this_thread(); }
  // Sends what `send` queued, on the loop.
  asio::awaitable<bool> flush() {
    while (unsent() > 0 && !writeBroken_) {
      error_code ec;
      sent_ += sock_.write_some(asio::buffer(pending_.data() + sent_, unsent()), ec);
      if (ec == asio::error::would_block) {
        ++writeWaits_;
        ec = co_await ready(tcp::socket::wait_write, writeDeadline_);
      }
      if (ec) co_return writeFailed(ec);
    }
    pending_.clear();
    sent_ = 0;
    co_return !writeBroken_;
  }

  // Reads with Beast's `read` (the whole message, or until a buffer_body is full); a read
  // that makes no progress within the body's idle limit fails.
  asio::awaitable<error_code> readBodyPart(http::request_parser<http::buffer_body>& parser) {
    for (;;) {
      error_code ec;
      try {
        http::read(*this, buffer_, parser, ec);
      } catch (const std::length_error&) {
        co_return http::error::bad_field;  // a trailer field longer than a field can be
      }
      if (ec != asio::error::would_block) co_return ec;
      if (parser.get().body().size == 0) co_return http::error::need_buffer;  // full: hand it over first
      ec = co_await ready(tcp::socket::wait_read, Clock::now() + server_.options_.bodyIdleTimeout);
      if (ec) co_return ec;
    }
  }

  // Reads a request head, from the connection's coroutine. The wait for its first byte is
  // idle: the server's shutdown ends it.
  asio::awaitable<error_code> readHeader(http::request_parser<http::buffer_body>& parser) {
    auto until = Clock::now() + server_.options_.readHeaderTimeout;
    idle_ = true;
    for (;;) {
      error_code ec;
      if (idle_ && server_.stopping_) ec = asio::error::operation_aborted;
      else try {
        http::read_header(*this, buffer_, parser, ec);
      } catch (const std::length_error&) {
        ec = http::error::header_limit;  // one field longer than a field can be
      }
      if (buffer_.size() > 0 || parser.got_some()) idle_ = false;  // a request has begun: shutdown waits for it
      if (ec == asio::error::would_block) ec = co_await ready(tcp::socket::wait_read, until);
      else {
        idle_ = false;
        co_return ec;
      }
      if (ec) {
        idle_ = false;
        co_return ec;
      }
    }
  }

  // Later writes fail once `t` has passed (time_point::max(): never).
  void setWriteDeadline(Clock::time_point t) {
    writeDeadline_ = t;
    writeTimedOut_ = false;
  }
  bool writeTimedOut() const { return writeTimedOut_; }
  // How often a write had to wait for the peer to read.
  uint64_t writeWaits() const { return writeWaits_; }
  // The server's shutdown cut the connection (on the loop only).
  bool wasCut() const { return cut_; }

  // Peer closed its side, or the socket failed. Pending request bytes do not count.
  bool peerGone() {
    if (broken_) return true;
    char c;
    error_code ec;
    sock_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) return false;
    if (ec) broken_ = true;  // eof or an error
    return broken_;
  }

  // Calls `fn` once the peer has gone (noticed within a few milliseconds), unless
  // `stopWatching` comes first; on the loop.
  void watchPeer(std::function<void()> fn) {
    assert(onLoop() && "a peer watch is asked for on the connection's loop");
    stopWatching();
    watching_ = true;
    onGone_ = std::move(fn);
    DeferredWatches::of(loop_).add(weak_from_this(), ++watchGen_);
  }
  // The deferred start of the watch asked for as `gen`, if it is still wanted.
  void startWatch(uint64_t gen) {
    if (watching_ && watchGen_ == gen) armWatch(gen);
  }
  // Ends the watch; the socket then has no wait in progress but its writes (on the loop).
  void stopWatching() {
    if (!watching_) return;
    watching_ = false;
    onGone_ = nullptr;
    error_code ec;
    sock_.cancel(ec);
  }

  // From any thread: ends the connection's waits, and a wait for the next request.
  void wakeIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      if (self->idle_) self->sock_.cancel(ec);
    });
  }
  void cut() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->cut_ = true;
      self->sock_.shutdown(tcp::socket::shutdown_both, ec);
      self->sock_.cancel(ec);
    });
  }

  // The close will be a reset: the peer learns that the answer broke off, and bytes the
  // peer never read do not keep the socket alive.
  void resetOnClose() {
    error_code ec;
    sock_.set_option(asio::socket_base::linger(true, 0), ec);
    resetting_ = true;
  }

  // Closes gracefully: stop sending, then discard what the client still sends for a
  // moment, so that unread request bytes do not turn the close into a reset that could
  // destroy the answer in flight.
  asio::awaitable<void> lingeringClose() {
    if (resetting_) co_return;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    auto until = Clock::now() + std::chrono::milliseconds(500);
    size_t budget = 1 << 20;
    std::array<char, 4096> buf;
    while (budget > 0) {
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        if (co_await ready(tcp::socket::wait_read, until)) break;
        continue;
      }
      if (ec || n == 0) break;
      budget -= std::min(budget, n);
    }
  }

  Server& server() { return server_; }
  tcp::socket& socket() { return sock_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  bool writeFailed(error_code ec) {
    if (ec == asio::error::timed_out) writeTimedOut_ = true;
    writeBroken_ = true;
    broken_ = true;
    return false;
  }
  size_t unsent() const { return pending_.size() - sent_; }

  // The limit of the wait in progress: when it has passed, the wait ends; a limit moved
  // later meanwhile is armed again.
  void armLimit(Clock::time_point at) {
    limitArmed_ = true;
    limitAt_ = at;
    limit_.expires_at(at);
    limit_.async_wait([weak = weak_from_this(), at](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->limitAt_ != at) return;
      self->limitArmed_ = false;
      if (!self->waiting_) return;
      if (Clock::now() < self->waitUntil_) return self->armLimit(self->waitUntil_);
      self->waitExpired_ = true;
      error_code cec;
      self->sock_.cancel(cec);  // a peer watch meanwhile looks again (see armWatch)
    });
  }

  // Readable while an answer is in progress: the peer left, or its next request has begun
  // (then it looks again a little later).
  void armWatch(uint64_t gen) {
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen](const error_code&) {
      if (!self->watching_ || self->watchGen_ != gen) return;
      if (self->peerGone()) {
        self->watching_ = false;
        auto fn = std::move(self->onGone_);
        if (fn) fn();
        return;
      }
      self->watchPause_.expires_after(std::chrono::milliseconds(50));
      self->watchPause_.async_wait([self, gen](const error_code&) {
        if (self->watching_ && self->watchGen_ == gen) self->armWatch(gen);
      });
    });
  }

  Server& server_;
  asio::io_context& loop_;
  tcp::socket sock_;
  boost::beast::flat_buffer buffer_;
  bool idle_ = false;  // waiting for the first byte of a request head (on the loop only)
  bool cut_ = false;   // on the loop only
  std::atomic<bool> broken_{false};
  bool writeBroken_ = false;  // a write failed: nothing more goes out
  std::string pending_;       // bytes written but not sent yet, from `sent_` on
  size_t sent_ = 0;
  bool watching_ = false;     // the peer is watched (on the loop only)
  uint64_t watchGen_ = 0;
  std::function<void()> onGone_;
  asio::steady_timer watchPause_{loop_};
  // The limit of the wait in progress (on the loop only).
  asio::steady_timer limit_{loop_};
  bool limitArmed_ = false, waiting_ = false, waitExpired_ = false;
  Clock::time_point limitAt_, waitUntil_;
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  bool writeTimedOut_ = false;
  uint64_t writeWaits_ = 0;
  bool resetting_ = false;
};

void DeferredWatches::add(std::weak_ptr<Connection> c, uint64_t gen) {
  waiting_.emplace_back(std::move(c), gen);
  if (due_) return;
  due_ = true;
  timer_.expires_after(kDelay);
  timer_.async_wait([this](const error_code& ec) {
    if (!ec) start();
  });
}

void DeferredWatches::start() {
  due_ = false;
  auto batch = std::move(waiting_);
  waiting_.clear();
  for (auto& [weak, gen] : batch)
    if (auto c = weak.lock()) c->startWatch(gen);
}

// ---- Request ----

Request::Request(Connection& conn, http::request_parser<http::buffer_body>& parser)
    : conn_(conn), parser_(parser) {
  const auto& msg = parser.get();
  method_ = std::string(msg.method_string());
  target_ = std::string(msg.target());
  auto q = target_.find('?');
  std::string_view rawPath = std::string_view(target_).substr(0, q);
  if (q != std::string::npos) rawQuery_ = target_.substr(q + 1);
  // An absolute-form target ("http://host/path") carries the path after the authority.
  if (common::startsWith(rawPath, "http://") || common::startsWith(rawPath, "https://")) {
    auto slash = rawPath.find('/', rawPath.find("//") + 2);
    rawPath = slash == std::string_view::npos ? std::string_view("/") : rawPath.substr(slash);
  }
  path_ = percentDecode(rawPath, false);
}

std::string Request::query(std::string_view name) const {
  for (const auto& part : common::split(rawQuery_, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = percentDecode(std::string_view(part).substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string::npos ? std::string() : percentDecode(std::string_view(part).substr(eq + 1), true);
  }
  return {};
}

std::string_view Request::header(std::string_view name) const {
  const auto& f = parser_.get();
  auto it = f.find(boost::beast::string_view(name.data(), name.size()));
  if (it == f.end()) return {};
  auto v = it->value();
  return std::string_view(v.data(), v.size());
}

bool Request::hasHeader(std::string_view name) const {
  const auto& f = parser_.get();
  return f.find(boost::beast::string_view(name.data(), name.size())) != f.end();
}

const http::fields& Request::headers() const { return parser_.get().base(); }
unsigned Request::version() const { return parser_.get().version(); }

std::string Request::param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

bool Request::bodyDone() const { return parser_.is_done(); }

namespace {

// What a failed read of a body means: the parser's own errors are the client's framing,
// except the limit and an end before the body did (the client went away).
Request::BodyResult bodyFailure(error_code ec) {
  if (ec == http::error::body_limit) return Request::BodyResult::tooLarge;
  if (ec.category() == http::make_error_code(http::error::body_limit).category() && ec != http::error::partial_message &&
      ec != http::error::end_of_stream)
    return Request::BodyResult::malformed;
  return Request::BodyResult::failed;
}

}  // namespace

Task<Request::BodyResult> Request::readBody(std::string& out, uint64_t limit) {
  out.clear();
  if (parser_.is_done()) co_return BodyResult::ok;
  auto length = parser_.content_length();
  if (length && *length > limit) co_return BodyResult::tooLarge;
  if (common::equalFold(header("Expect"), "100-continue") && !answered_) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    bool sent = conn_.send(asio::buffer(kContinue, sizeof kContinue - 1));
    if (sent) sent = co_await conn_.flush();
    if (!sent) co_return BodyResult::failed;
  }
  // A chunk announced larger than what is left of the limit fails at once.
  parser_.body_limit(limit);
  // The body goes straight into `out`, read from the socket in large pieces.
  constexpr size_t kStep = 64 * 1024;
  auto& buffer = conn_.buffer();
  bool large = !length || *length > kStep / 4;
  if (large) buffer.reserve(kStep);
  if (length) out.reserve(size_t(*length));
  BodyResult result = BodyResult::ok;
  while (!parser_.is_done()) {
    size_t have = out.size();
    size_t room = length && *length > have ? size_t(*length - have) : kStep;
    out.resize(have + room);
    auto& body = parser_.get().body();
    body.data = out.data() + have;
    body.size = room;
    error_code ec = co_await conn_.readBodyPart(parser_);
    out.resize(have + room - parser_.get().body().size);
    if (ec && ec != http::error::need_buffer) {
      result = bodyFailure(ec);
      break;
    }
    if (out.size() > limit) {
      result = BodyResult::tooLarge;
      break;
    }
  }
  if (large) buffer.shrink_to_fit();  // an idle connection keeps only a small buffer
  co_return result;
}

Request::BodyResult Request::readBodyBlocking(std::string& out, uint64_t limit) {
  return conn_.waitFromWorker(readBody(out, limit), BodyResult::failed);
}

// ---- ResponseWriter ----

ResponseWriter::ResponseWriter(Connection& conn, bool headRequest, bool keepAlive, unsigned version)
    : conn_(conn), head_(headRequest), keepAlive_(keepAlive), version_(version), waitsBefore_(conn.writeWaits()) {
  conn_.setWriteDeadline(Clock::time_point::max());  // a deadline is per answer
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  headers_.set(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
}

void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
  headers_.insert(boost::beast::string_view(name.data(), name.size()), boost::beast::string_view(value.data(), value.size()));
}

void ResponseWriter::removeHeader(std::string_view name) {
  headers_.erase(boost::beast::string_view(name.data(), name.size()));
}

std::string_view ResponseWriter::header(std::string_view name) const {
  auto it = headers_.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers_.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

void ResponseWriter::writeHeader(int status) {
  if (headerWritten_) return;
  headerWritten_ = true;
  status_ = status;
  bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  headers_.erase(http::field::transfer_encoding);
  headers_.erase(http::field::connection);
  noBody_ = !bodyAllowed;
  if (!bodyAllowed) {
    headers_.erase(http::field::content_length);
  } else if (headers_.find(http::field::content_length) == headers_.end() && !head_) {
    if (version_ >= 11) chunked_ = true;
    else keepAlive_ = false;  // HTTP/1.0 without a length: the close ends the body
  }
  if (auto it = headers_.find(http::field::content_length); it != headers_.end())
    declaredLength_ = std::strtoll(std::string(it->value()).c_str(), nullptr, 10);
  if (headers_.find(http::field::date) == headers_.end()) headers_.set(http::field::date, httpDate());
  std::string head = common::format("HTTP/1.%u %d ", version_ >= 11 ? 1u : 0u, status);
  head += statusText(status);
  head += "\r\n";
  for (const auto& f : headers_) {
    head.append(f.name_string().data(), f.name_string().size());
    head += ": ";
    head.append(f.value().data(), f.value().size());
    head += "\r\n";
  }
  if (chunked_) head += "Transfer-Encoding: chunked\r\n";
  if (!keepAlive_) head += "Connection: close\r\n";
  else if (version_ < 11) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  // On the loop the head leaves with the first body bytes (the coroutine flushes when it
  // wants the client to see it); a worker's handler may wait before its body, so its head
  // goes at once.
  if (!conn_.send(asio::buffer(head), /*more=*/conn_.onLoop())) failed_ = true;
}

bool ResponseWriter::write(std::string_view data, bool last) {
  if (!headerWritten_) writeHeader(200);
  if (failed_) return false;
  if (head_ || noBody_ || data.empty()) return true;
  bodyBytes_ += data.size();
  if (!chunked_) {
    if (!conn_.send(asio::buffer(data))) failed_ = true;
    return !failed_;
  }
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  static const char kEnd[] = "\r\n0\r\n\r\n";  // the chunk's end, then the terminating chunk
  std::array<asio::const_buffer, 3> parts = {asio::buffer(size, size_t(n)), asio::buffer(data),
                                             asio::buffer(kEnd, last ? sizeof kEnd - 1 : 2)};
  if (!conn_.send(parts)) failed_ = true;
  lastSent_ = last && !failed_;
  return !failed_;
}

void ResponseWriter::setWriteDeadline(std::chrono::steady_clock::time_point t) { conn_.setWriteDeadline(t); }
bool ResponseWriter::writeTimedOut() const { return conn_.writeTimedOut(); }
bool ResponseWriter::waitedOnClient() const { return conn_.writeWaits() != waitsBefore_; }
bool ResponseWriter::cutByShutdown() const { return conn_.wasCut(); }

void ResponseWriter::abort() {
  if (finished_) return;
  aborted_ = true;
  keepAlive_ = false;
}

Task<bool> ResponseWriter::flush() {
  if (failed_) co_return false;
  bool sent = co_await conn_.flush();
  if (!sent) failed_ = true;
  co_return sent;
}

bool ResponseWriter::clientGone() { return failed_ || conn_.peerGone(); }
void ResponseWriter::onClientGone(std::function<void()> fn) { conn_.watchPeer(std::move(fn)); }
tcp::socket::native_handle_type ResponseWriter::clientFd() { return conn_.socket().native_handle(); }

void ResponseWriter::finish() {
  if (finished_) return;
  if (aborted_) {
    finished_ = true;
    // Chunked, the missing terminating chunk tells the client; without a length or chunks
    // only a reset can, and a client that stopped reading would not even see the close.
    bool unframed = headerWritten_ && !chunked_ && declaredLength_ < 0 && !noBody_ && !head_;
    if (unframed || conn_.writeTimedOut()) conn_.resetOnClose();
    return;
  }
  if (!headerWritten_) {
    if (headers_.find(http::field::content_length) == headers_.end()) headers_.set(http::field::content_length, "0");
    writeHeader(200);
  }
  finished_ = true;
  // A body shorter than its declared length cannot be completed: the close tells the client.
  if (declaredLength_ >= 0 && !head_ && !noBody_ && int64_t(bodyBytes_) != declaredLength_) keepAlive_ = false;
  if (chunked_ && !failed_ && !lastSent_) {
    static const char kLast[] = "0\r\n\r\n";
    if (!conn_.send(asio::buffer(kLast, sizeof kLast - 1))) failed_ = true;
  }
}

// ---- Server ----

AsyncHandler offLoop(WorkerPool& pool, Handler handler) {
  return [&pool, handler = std::move(handler)](Request& req, ResponseWriter& w) -> Task<void> {
    std::exception_ptr fault;
    auto job = [&] {
      try {
        handler(req, w);
      } catch (...) {
        fault = std::current_exception();
      }
    };
    co_await pool.run(job);
    if (fault) std::rethrow_exception(fault);
  };
}

Server::Server(Handler handler, ServerOptions options, EventLoops* loops)
    : options_(options),
      workers_(options.maxWorkers, std::chrono::seconds(10)),
      ownLoops_(loops ? nullptr : std::make_unique<EventLoops>()),
      loops_(loops ? *loops : *ownLoops_) {
  if (handler) setHandler(std::move(handler));
}

void Server::setHandler(Handler handler) { handler_ = offLoop(workers_, std::move(handler)); }

Server::~Server() {
  shutdown(std::chrono::milliseconds(0));
  // Connections refer to this object: wait until the last one is gone.
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0 && !accepting_; });
  }
  if (ownLoops_) ownLoops_->stop();
}

common::Status Server::listen(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return common::fail("listen tcp " + hostPort + ": missing port in address");
  std::string host = hostPort.substr(0, colon);
  char* end = nullptr;
  const char* portText = hostPort.c_str() + colon + 1;
  long port = std::strtol(portText, &end, 10);
  if (*portText == '\0' || *end != '\0' || port < 0 || port > 65535)
    return common::fail("listen tcp " + hostPort + ": invalid port");
  error_code ec;
  auto addr = asio::ip::make_address_v4(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return common::fail("listen tcp " + hostPort + ": invalid address");
  tcp::endpoint ep(addr, uint16_t(port));
  auto fd = os::listenSocket(ep, 1024, ec);
  if (ec) return common::fail("listen tcp " + hostPort + ": bind: " + ec.message());
  auto acceptor = std::make_unique<tcp::acceptor>(loops_.at(0));
  acceptor->assign(tcp::v4(), fd, ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (ec) return common::fail("listen tcp " + hostPort + ": " + ec.message());
  port_ = acceptor->local_endpoint(ec).port();
  acceptor_ = std::move(acceptor);
  return {};
}

common::Status Server::serve() {
  if (!acceptor_) return common::fail("server is not listening");
  {
    std::lock_guard lock(mu_);
    if (stopping_ || accepting_) return {};
    accepting_ = true;
  }
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(), asio::detached);
  if (ownLoops_) ownLoops_->start();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !accepting_; });
  return {};
}

// Ends when the shutdown closes the listener.
asio::awaitable<void> Server::acceptLoop() {
  for (;;) {
    error_code ec;
    auto fd = os::acceptOne(acceptor_->native_handle(), ec);
    if (ec == asio::error::would_block) {
      co_await acceptor_->async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of descriptors: the waiting client gets its turn once some are free again.
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec) {
      if (acceptor_->is_open()) common::logf("[server] accept: %s", ec.message().c_str());
      break;
    }
    auto& loop = loops_.pick();
    tcp::socket sock(loop);
    sock.assign(tcp::v4(), fd, ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) continue;
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(*this, loop, std::move(sock));
    {
      std::lock_guard lock(mu_);
      ++active_;
      conns_.insert(conn.get());
    }
    asio::co_spawn(loop, session(std::move(conn)), asio::detached);
  }
  std::lock_guard lock(mu_);
  accepting_ = false;
  cv_.notify_all();
}

asio::awaitable<void> Server::session(std::shared_ptr<Connection> conn) {
  // Leaves the server's books on every way out, also when the loop is torn down.
  struct Leave {
    Server& s;
    Connection* c;
    ~Leave() {
      std::lock_guard lock(s.mu_);
      s.conns_.erase(c);
      --s.active_;
      s.cv_.notify_all();
    }
  } leave{*this, conn.get()};
  bool keep = true;
  while (keep && !stopping_) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(options_.maxHeaderBytes);
    error_code ec = co_await conn->readHeader(parser);
    if (ec) {
      bool started = parser.got_some();
      if (started && ec != asio::error::eof && ec != asio::error::timed_out &&
          ec != asio::error::operation_aborted && !conn->peerGone()) {
        int status = ec == http::error::header_limit ? 431 : 400;
        co_await refuse(*conn, status);
      }
      break;
    }
    // HTTP/1.1 names its host exactly once.
    if (parser.get().version() >= 11 && parser.get().count(http::field::host) != 1) {
      co_await refuse(*conn, 400);
      break;
    }
    bool linger = false;
    co_await answer(*conn, parser, keep, linger);
    if (linger) co_await conn->lingeringClose();
  }
}

// A request the server cannot take: a short plain answer, then the connection closes.
Task<void> Server::refuse(Connection& conn, int status) {
  std::string text = std::to_string(status) + " " + std::string(statusText(status));
  std::string answer = "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                       "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  bool sent = conn.send(asio::buffer(answer));
  if (sent) sent = co_await conn.flush();
  if (sent) co_await conn.lingeringClose();
}

Task<void> Server::answer(Connection& conn, http::request_parser<http::buffer_body>& parser, bool& keep, bool& linger) {
  Request req(conn, parser);
  bool head = req.method() == "HEAD";
  ResponseWriter w(conn, head, parser.keep_alive() && !stopping_, parser.get().version());
  try {
    co_await handler_(req, w);
  } catch (...) {
    // Handlers answer their own faults; one that escapes only costs this connection.
    w.closeAfter();
  }
  conn.stopWatching();
  w.finish();
  co_await w.flush();
  req.markAnswered();
  keep = w.reusable();
  if (keep && !parser.is_done()) {
    // Skip a body the handler did not read, when it is small; otherwise close.
    std::string rest;
    auto skipped = co_await req.readBody(rest, 1 << 20);
    keep = skipped == Request::BodyResult::ok;
    linger = !keep;
  } else if (!keep && !parser.is_done()) {
    linger = true;
  }
}

void Server::shutdown(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!stopping_.exchange(true)) {
    if (acceptor_ && accepting_) {
      // The accept loop owns the listener: it is closed on its loop, which ends the accept
      // loop, and the destructor waits for that.
      asio::post(acceptor_->get_executor(), [this] {
        error_code ec;
        acceptor_->close(ec);
      });
    } else if (acceptor_) {
      // Never served, and serve() now never will: nothing else touches the listener. A
      // close posted here could run after the destructor, which would have nothing to wait for.
      error_code ec;
      acceptor_->close(ec);
    }
    for (auto* c : conns_) c->wakeIdle();
  }
  if (!cv_.wait_for(lock, limit, [&] { return active_ == 0; })) {
    for (auto* c : conns_) c->cut();
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return active_ == 0; });
  }
}


std::string_view statusText(int status) {
  auto s = http::obsolete_reason(static_cast<http::status>(status));
  if (s.empty() || s == "<unknown-status>") return "status code";
  return std::string_view(s.data(), s.size());
}

}  // namespace corvane::gateway
