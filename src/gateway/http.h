// The gateway's HTTP/1.1 server. Connections live on event loops (one io_context and
// thread per core): each is a coroutine that waits for request heads without holding a
// thread, so an idle keep-alive connection costs only its socket. A request's handler
// runs on the connection's loop as a coroutine (`AsyncHandler`), or, when it may block,
// on a worker thread (`Handler`, through `offLoop`). Reads and writes move bytes at once
// when the socket allows; otherwise a coroutine waits on the loop and a worker waits for
// the loop. Every response write goes to the socket at once, so a streamed answer reaches
// the client chunk by chunk.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "gateway/loops.h"
#include "gateway/workers.h"

namespace corvane::gateway {

namespace http = boost::beast::http;

class Connection;

// One incoming request: the head is parsed before the handler runs; the body is read on
// demand through `readBody`.
class Request {
 public:
  // tooLarge: over the limit (also a chunk announced larger than what is left of it);
  // malformed: the framing is broken (a bad chunk size or line, a trailer field too
  // large); failed: the client went away or the body stalled.
  enum class BodyResult { ok, tooLarge, malformed, failed };

  Request(Connection& conn, http::request_parser<http::buffer_body>& parser);

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  // Percent-decoded path, and the raw query string without "?".
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // First value of a query parameter, decoded ('+' as blank); empty when absent.
  std::string query(std::string_view name) const;
  // First value of a header (case-insensitive name); empty when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  const http::fields& headers() const;
  unsigned version() const;  // 11 for HTTP/1.1
  // A path parameter captured by the router ("{id}").
  std::string param(const std::string& name) const;
  void setParam(const std::string& name, std::string value) { params_[name] = std::move(value); }

  // Reads the whole body, on the connection's loop; more than `limit` bytes gives
  // tooLarge (the rest is not read).
  Task<BodyResult> readBody(std::string& out, uint64_t limit);
  // The same from a worker thread.
  BodyResult readBodyBlocking(std::string& out, uint64_t limit);
  bool bodyDone() const;
  // Set once the answer is out: reading the rest of the body then asks for no "100 Continue".
  void markAnswered() { answered_ = true; }

 private:
  Connection& conn_;
  http::request_parser<http::buffer_body>& parser_;
  std::string method_, target_, path_, rawQuery_;
  std::map<std::string, std::string> params_;
  bool answered_ = false;
};

// The answer to one request. Headers are collected until the first write (or an explicit
// `writeHeader`); the body goes out with Content-Length when the handler set one, chunked
// otherwise. Each write is sent to the socket immediately. On a worker a write returns
// once its bytes are sent; on the loop what the socket cannot take at once is queued,
// and `flush` waits until it is sent (the server flushes after the handler).
class ResponseWriter {
 public:
  ResponseWriter(Connection& conn, bool headRequest, bool keepAlive, unsigned version);

  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::string_view header(std::string_view name) const;
  void writeHeader(int status);
  // False when the client can no longer be written to. With `last`, the answer ends with
  // these bytes: a chunked answer's terminating chunk leaves with them.
  bool write(std::string_view data, bool last = false);
  // Sends what writes have queued, on the loop; false when the client cannot take it.
  Task<bool> flush();
  // Writes that cannot be completed by `t` fail (a client that does not read holds the
  // call no longer than that).
  void setWriteDeadline(std::chrono::steady_clock::time_point t);
  // A write failed because the deadline passed.
  bool writeTimedOut() const;
  // Some of this answer had to wait for the client to read (its timing is then the
  // client's as much as the upstream's).
  bool waitedOnClient() const;
  // The server's shutdown ended the connection before the answer was complete (on the
  // loop only).
  bool cutByShutdown() const;
  // The answer cannot be completed: it ends without its terminating chunk and the
  // connection closes, so that the client reports an error instead of taking a short
  // body for a whole one. Where the framing cannot show it (no length, not chunked; or
  // the client stopped reading), the connection is reset instead.
  void abort();
  // True when the client closed its side or the connection failed.
  bool clientGone();
  // Calls `fn` on the loop once the client has gone (as `clientGone`), at most once, while
  // the answer is in progress; on the loop only.
  void onClientGone(std::function<void()> fn);
  // The client socket itself, for a handler on a worker that must write raw bytes or set
  // socket options (the test fakes break answers this way).
  boost::asio::ip::tcp::socket::native_handle_type clientFd();

  bool headerWritten() const { return headerWritten_; }
  int status() const { return status_; }
  uint64_t bytesWritten() const { return bodyBytes_; }
  // The connection may be reused after this response.
  bool reusable() const { return keepAlive_ && !failed_; }
  void finish();
  // Forbids keep-alive (set before the header is written).
  void closeAfter() { keepAlive_ = false; }

 private:
  Connection& conn_;
  http::fields headers_;
  bool head_;
  bool keepAlive_;
  unsigned version_;
  bool headerWritten_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool aborted_ = false;
  bool lastSent_ = false;  // the terminating chunk went with the last write
  bool noBody_ = false;
  int64_t declaredLength_ = -1;
  int status_ = 200;
  uint64_t bodyBytes_ = 0;
  uint64_t waitsBefore_ = 0;  // the connection's write waits before this answer
};

// A handler that may block; it runs on a worker thread.
using Handler = std::function<void(Request&, ResponseWriter&)>;
// A handler that runs on the connection's loop and never blocks.
using AsyncHandler = std::function<Task<void>(Request&, ResponseWriter&)>;

// Runs `handler` on a worker of `pool` while the connection's loop waits; what it throws
// is thrown to the awaiting coroutine.
AsyncHandler offLoop(WorkerPool& pool, Handler handler);

struct ServerOptions {
  std::chrono::milliseconds readHeaderTimeout{15000};
  // A request body that makes no progress for this long ends its connection.
  std::chrono::milliseconds bodyIdleTimeout{60000};
  uint32_t maxHeaderBytes = 1 << 20;
  // The most handlers that run at the same time.
  size_t maxWorkers = 4096;
};

class Server {
 public:
  // Connections run on `loops` (which must outlive the server and be stopped by their
  // owner only after it), or on loops of its own when none are given. `handler` runs on
  // the server's workers.
  explicit Server(Handler handler, ServerOptions options = {}, EventLoops* loops = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The handler must be set before `serve`.
  void setHandler(Handler handler);
  void setAsyncHandler(AsyncHandler handler) { handler_ = std::move(handler); }
  // Binds and listens ("127.0.0.1:8787"; port 0 picks a free one).
  common::Status listen(const std::string& hostPort);
  int port() const { return port_; }
  // Accepts connections until shutdown; returns when the listener is closed.
  common::Status serve();
  // Stops accepting, closes idle connections, waits for active requests up to `limit`,
  // then cuts the connections that remain.
  void shutdown(std::chrono::milliseconds limit);

 private:
  friend class Connection;
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(std::shared_ptr<Connection> conn);
  // Answers a request that cannot be taken (400, 431) and closes the connection.
  Task<void> refuse(Connection& conn, int status);
  // Runs the handler and completes the answer.
  Task<void> answer(Connection& conn, http::request_parser<http::buffer_body>& parser, bool& keep, bool& linger);

  ServerOptions options_;
  WorkerPool workers_;  // for a blocking handler
  AsyncHandler handler_;
  std::unique_ptr<EventLoops> ownLoops_;
  EventLoops& loops_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Connection*> conns_;
  int active_ = 0;  // connections open
  bool accepting_ = false;  // the accept loop runs
};

// The reason phrase of a status code.
std::string_view statusText(int status);

}  // namespace corvane::gateway
