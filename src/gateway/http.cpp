#include "gateway/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "common/strings.h"

namespace corvane::gateway {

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

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

// A client socket as a Beast stream. Reads wait with poll() so that a deadline (the
// header time-out, the body's idle limit) and the server's stop signal can interrupt
// them; writes wait with poll() so that a write deadline can end them.
class Connection {
 public:
  Connection(Server& server, int fd) : server_(server), fd_(fd) {}
  ~Connection() { ::close(fd_); }

  // Deadline for reads; none when `idle` is false. While idle (waiting for a request
  // head) the server's shutdown also ends the wait.
  void setReadDeadline(std::chrono::milliseconds d) {
    deadline_ = Clock::now() + d;
    hasDeadline_ = true;
    idle_ = true;
  }
  void clearReadDeadline() {
    hasDeadline_ = false;
    idle_ = false;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      return readInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (!sendAll(static_cast<const char*>(b.data()), b.size())) {
        ec = boost::asio::error::broken_pipe;
        return total;
      }
      total += b.size();
    }
    ec = {};
    return total;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Later writes fail once `t` has passed (time_point::max(): never).
  void setWriteDeadline(Clock::time_point t) {
    writeDeadline_ = t;
    writeTimedOut_ = false;
  }
  bool writeTimedOut() const { return writeTimedOut_; }

  bool sendAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable())) continue;
        broken_ = true;
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  bool sendv(iovec* iov, int count) {
    msghdr msg{};
    while (count > 0) {
      msg.msg_iov = iov;
      msg.msg_iovlen = size_t(count);
      ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable())) continue;
        broken_ = true;
        return false;
      }
      size_t left = size_t(w);
      while (count > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --count;
      }
      if (count > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return true;
  }

  // Peer closed its side, or the socket failed. Pending request bytes do not count.
  bool peerGone() {
    if (broken_) return true;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return broken_ = true;
    return false;
  }

  // Cuts the connection from another thread; blocked reads and writes fail at once.
  void cut() { ::shutdown(fd_, SHUT_RDWR); }

  // The close will be a reset: the peer learns that the answer broke off, and bytes the
  // peer never read do not keep the socket alive.
  void resetOnClose() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    resetting_ = true;
  }

  // Closes gracefully: stop sending, then discard what the client still sends for a
  // moment, so that unread request bytes do not turn the close into a reset that could
  // destroy the answer in flight.
  void lingeringClose() {
    if (resetting_) return;
    ::shutdown(fd_, SHUT_WR);
    char buf[4096];
    auto until = Clock::now() + std::chrono::milliseconds(500);
    size_t budget = 1 << 20;
    while (budget > 0) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      budget -= std::min(budget, size_t(n));
    }
  }

  Server& server() { return server_; }
  int fd() const { return fd_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }

 private:
  // Waits until the socket takes more bytes; false once the write deadline has passed.
  bool waitWritable() {
    for (;;) {
      int timeout = -1;
      if (writeDeadline_ != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(writeDeadline_ - Clock::now()).count();
        if (left <= 0) {
          writeTimedOut_ = true;
          return false;
        }
        timeout = int(std::min<int64_t>(left, INT_MAX));
      }
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, timeout);
      if (r > 0) return true;  // writable, or failed: the next send tells
      if (r < 0 && errno != EINTR) return false;
    }
  }

  size_t readInto(char* p, size_t n, boost::system::error_code& ec) {
    for (;;) {
      // A request head has its deadline; a body read may wait only so long for progress.
      int timeout = int(server_.options_.bodyIdleTimeout.count());
      if (hasDeadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
        timeout = int(left);
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {server_.stopFd_, POLLIN, 0}};
      int r = ::poll(fds, idle_ ? 2 : 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (r == 0 && hasDeadline_) continue;  // deadline check above
      if (r == 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      if (idle_ && (fds[1].revents & POLLIN) && !(fds[0].revents & POLLIN)) {
        ec = boost::asio::error::operation_aborted;
        return 0;
      }
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        broken_ = true;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (got == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      idle_ = false;  // a request has begun: shutdown waits for it
      ec = {};
      return size_t(got);
    }
  }

  Server& server_;
  int fd_;
  boost::beast::flat_buffer buffer_;
  Clock::time_point deadline_{};
  bool hasDeadline_ = false;
  bool idle_ = false;
  bool broken_ = false;
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  bool writeTimedOut_ = false;
  bool resetting_ = false;
};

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

Request::BodyResult Request::readBody(std::string& out, uint64_t limit) {
  out.clear();
  if (parser_.is_done()) return BodyResult::ok;
  auto length = parser_.content_length();
  if (length && *length > limit) return BodyResult::tooLarge;
  if (common::equalFold(header("Expect"), "100-continue") && !answered_) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!conn_.sendAll(kContinue, sizeof kContinue - 1)) return BodyResult::failed;
  }
  if (length) out.reserve(size_t(*length));
  char buf[65536];
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = buf;
    body.size = sizeof buf;
    boost::system::error_code ec;
    http::read(conn_, conn_.buffer(), parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return BodyResult::failed;
    size_t n = sizeof buf - parser_.get().body().size;
    if (out.size() + n > limit) return BodyResult::tooLarge;
    out.append(buf, n);
  }
  return BodyResult::ok;
}

// ---- ResponseWriter ----

ResponseWriter::ResponseWriter(Connection& conn, bool headRequest, bool keepAlive, unsigned version)
    : conn_(conn), head_(headRequest), keepAlive_(keepAlive), version_(version) {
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
  if (!conn_.sendAll(head.data(), head.size())) failed_ = true;
}

bool ResponseWriter::write(std::string_view data) {
  if (!headerWritten_) writeHeader(200);
  if (failed_) return false;
  if (head_ || noBody_ || data.empty()) return true;
  bodyBytes_ += data.size();
  if (!chunked_) {
    if (!conn_.sendAll(data.data(), data.size())) failed_ = true;
    return !failed_;
  }
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  iovec iov[3] = {{size, size_t(n)}, {const_cast<char*>(data.data()), data.size()}, {const_cast<char*>("\r\n"), 2}};
  if (!conn_.sendv(iov, 3)) failed_ = true;
  return !failed_;
}

void ResponseWriter::setWriteDeadline(std::chrono::steady_clock::time_point t) { conn_.setWriteDeadline(t); }
bool ResponseWriter::writeTimedOut() const { return conn_.writeTimedOut(); }

void ResponseWriter::abort() {
  if (finished_) return;
  aborted_ = true;
  keepAlive_ = false;
}

bool ResponseWriter::clientGone() { return failed_ || conn_.peerGone(); }
int ResponseWriter::clientFd() const { return conn_.fd(); }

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
  if (chunked_ && !failed_) {
    static const char kLast[] = "0\r\n\r\n";
    if (!conn_.sendAll(kLast, sizeof kLast - 1)) failed_ = true;
  }
}

// ---- Server ----

Server::Server(Handler handler, ServerOptions options) : handler_(std::move(handler)), options_(options) {
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Server::~Server() {
  shutdown(std::chrono::milliseconds(0));
  // Connection threads refer to this object: wait until the last one is gone.
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(stopFd_);
}

common::Status Server::listen(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return common::fail("listen tcp " + hostPort + ": missing port in address");
  std::string host = hostPort.substr(0, colon);
  char* end = nullptr;
  const char* portText = hostPort.c_str() + colon + 1;
  long port = std::strtol(portText, &end, 10);
  if (*portText == '\0' || *end != '\0') return common::fail("listen tcp " + hostPort + ": invalid port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (port < 0 || port > 65535) return common::fail("listen tcp " + hostPort + ": invalid port");
  if (::inet_pton(AF_INET, host.empty() ? "0.0.0.0" : host.c_str(), &addr.sin_addr) != 1)
    return common::fail("listen tcp " + hostPort + ": invalid address");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return common::fail("listen tcp " + hostPort + ": bind: " + std::strerror(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  return {};
}

common::Status Server::serve() {
  if (listenFd_ < 0) return common::fail("server is not listening");
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return common::fail(std::string("poll: ") + std::strerror(errno));
    }
    if (stopping_ || (fds[1].revents & POLLIN)) break;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return common::fail(std::string("accept: ") + std::strerror(errno));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    try {
      std::thread([this, fd] { serveConnection(fd); }).detach();
    } catch (...) {
      ::close(fd);
      std::lock_guard lock(mu_);
      --active_;
      cv_.notify_all();
    }
  }
  return {};
}

void Server::track(Connection* c, bool add) {
  std::lock_guard lock(mu_);
  if (add) conns_.insert(c);
  else conns_.erase(c);
}

void Server::serveConnection(int fd) {
  {
    Connection conn(*this, fd);
    track(&conn, true);
    bool keep = true;
    while (keep && !stopping_) {
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(options_.maxHeaderBytes);
      conn.setReadDeadline(options_.readHeaderTimeout);
      boost::system::error_code ec;
      http::read_header(conn, conn.buffer(), parser, ec);
      conn.clearReadDeadline();
      if (ec) {
        bool started = parser.got_some();
        if (started && ec != boost::asio::error::eof && ec != boost::asio::error::timed_out &&
            ec != boost::asio::error::operation_aborted && !conn.peerGone()) {
          static const char kBad[] =
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request";
          conn.sendAll(kBad, sizeof kBad - 1);
          conn.lingeringClose();
        }
        break;
      }
      Request req(conn, parser);
      bool head = req.method() == "HEAD";
      ResponseWriter w(conn, head, parser.keep_alive() && !stopping_, parser.get().version());
      try {
        handler_(req, w);
      } catch (...) {
        // Handlers answer their own faults; one that escapes only costs this connection.
        w.closeAfter();
      }
      w.finish();
      req.markAnswered();
      keep = w.reusable();
      if (keep && !parser.is_done()) {
        // Skip a body the handler did not read, when it is small; otherwise close.
        std::string rest;
        keep = req.readBody(rest, 1 << 20) == Request::BodyResult::ok;
        if (!keep) conn.lingeringClose();
      } else if (!keep && !parser.is_done()) {
        conn.lingeringClose();
      }
    }
    track(&conn, false);
  }
  std::lock_guard lock(mu_);
  --active_;
  cv_.notify_all();
}

void Server::shutdown(std::chrono::milliseconds limit) {
  if (!stopping_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
  }
  std::unique_lock lock(mu_);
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
