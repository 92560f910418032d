// loadgen: a closed-loop HTTP/1.1 load generator for the relay benchmark.
//
// Keeps -c keep-alive connections to 127.0.0.1:PORT busy with the same POST (a small chat
// request, or the body of the file -body) for -warmup + -duration seconds, each connection sending its next request as soon as the
// previous answer is complete. Latency is the time from the first byte of a request
// written to the last byte of its answer read. Only loopback addresses are accepted.
//
// A request counts as good when the answer has status 200 and a complete body: for a
// stream (-stream) the de-chunked body must end with "data: [DONE]"; otherwise it must be
// a whole JSON object. Everything else counts as an error: a connect failure, another
// status, a connection closed before the answer ended, an answer slower than -timeout,
// and an answer still unfinished when the drain after the run ends.
//
// Latency and throughput cover the answers completed inside the measured window (after
// the warm-up); errors are counted over the whole cell (warm-up, window and drain).
// With -watch PID[,PID...] it samples those processes every 100 ms (VmRSS summed, the
// highest VmHWM, CPU time used inside the window); -watch-upstream PID[,PID...] does the
// CPU part for the upstream behind the relay. CPU time is utime + stime from /proc/PID/stat; per answer, it is the
// window's CPU time over the answers completed in the window. Prints one JSON object on
// stdout.
//
// With -faults F1,F2,... and -fault-every N, every Nth request of a connection asks the
// fake provider to go wrong (header X-Fake-Fault, the faults taken in turn); the outcome
// of each kind of request (clean or one fault) is counted apart, so that a run can show
// that no broken answer reached the client as a good one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Us = std::chrono::microseconds;

// All times are in seconds. main checks the ranges before a thread starts, so the code below
// relies on them without checking again.
struct Options {
  std::string label = "run";
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/v1/chat/completions";
  int conns = 1;
  int threads = 1;
  double warmup = 2;
  double duration = 10;
  double timeout = 30;
  double drain = 30;
  bool stream = false;
  // Sent in the X-Fake-Events header of streamed requests only; without -stream the report shows
  // 0.
  int events = 200;
  std::string model = "bench-model";
  std::string bodyFile;
  std::vector<int> watch;
  std::vector<int> watchUpstream;
  std::vector<std::string> faults;
  // 0 means no faults. main accepts this only together with a non-empty fault list, which keeps
  // the modulo in sendRequest away from zero.
  int faultEvery = 0;
};

// The order must match kErrNames, and eCount must stay last because it sizes the arrays. eClosed
// means that no byte of an answer had come; eIncomplete that some had, or that a 200 answer lacked
// its proper ending; eProtocol that the framing was malformed.
enum ErrKind { eConnect, eStatus, eClosed, eIncomplete, eProtocol, eTimeout, eUnfinished, eCount };
const char* kErrNames[eCount] = {"connect", "status", "closed", "incomplete", "protocol", "timeout", "unfinished"};

// What became of the requests of one kind (clean, or asking for one fault).
struct KindCount {
  uint64_t sent = 0, good = 0, bad = 0;
};

// Each worker fills its own copy without locks. main reads the copies only after joining the
// threads.
struct Stats {
  std::vector<uint32_t> latUs;  // good answers completed in the window
  uint64_t okWindow = 0, okTotal = 0, bytesWindow = 0, reconnects = 0;
  uint64_t err[eCount] = {};
  std::vector<KindCount> byKind;  // index 0: clean requests; i: Options::faults[i - 1]
};

// ---- one connection ----

struct Conn {
  // The usual path is connecting, sending, reading and back to sending on the same socket. A
  // failure leads to waitRetry, from which sweep() reconnects; closed is final.
  enum class St { idle, connecting, sending, reading, waitRetry, closed };
  int fd = -1;
  St st = St::idle;
  // Bytes of the current request already handed to the socket, so that a partial write can be
  // resumed.
  size_t outOff = 0;
  size_t kind = 0;     // which request is in flight (index into Shared::requests)
  // Not reset by a reconnect, so the rhythm of the faults continues over the whole life of the
  // slot.
  uint64_t serial = 0;  // requests this connection has sent
  // `start` is set when a connect begins and again when a request begins. It serves the timeout in
  // both phases, and the latency in the second.
  Clock::time_point start, retryAt;
  // Separates a reconnect from the attempts before the first success.
  bool everConnected = false;

  // Response parsing.
  std::string head;
  bool headDone = false;
  int status = 0;
  // -1 means that no length was announced. Such an unchunked body ends when the server closes the
  // connection.
  long long clen = -1;
  bool chunked = false;
  bool closeAfter = false;
  long long bodyRead = 0;
  // Position within the chunked framing: size line, data, the line end after the data, and the
  // trailer after the last chunk.
  enum class Cs { size, data, dataEnd, trailer } cs = Cs::size;
  long long chunkLeft = 0;
  // Holds an unfinished framing line when a read ends in the middle of it.
  std::string line;
  std::string tail;  // the last bytes of the decoded body
  bool gotAny = false;

  // Has to run before each request. A leftover length or chunk state from the previous answer
  // would make the next one look broken or complete too early.
  void resetParse() {
    head.clear();
    headDone = false;
    status = 0;
    clen = -1;
    chunked = closeAfter = false;
    bodyRead = 0;
    cs = Cs::size;
    chunkLeft = 0;
    line.clear();
    tail.clear();
    gotAny = false;
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Keeps the last 64 bytes across any split of the input. With 60 bytes held and 10 arriving the
// string grows to 70 and loses its first 6. That is enough for the end marker and some trailing
// white space, without storing the whole body.
void keepTail(std::string& tail, const char* p, size_t n) {
  constexpr size_t kKeep = 64;
  if (n >= kKeep) {
    tail.assign(p + n - kKeep, kKeep);
    return;
  }
  tail.append(p, n);
  if (tail.size() > kKeep) tail.erase(0, tail.size() - kKeep);
}

// `bad` means that the framing is broken or that bytes follow the end; the caller then gives up
// the connection.
enum class Feed { more, done, bad };

// Parses the head once it is whole.
bool parseHead(Conn& c) {
  std::istringstream in(c.head);
  std::string line;
  if (!std::getline(in, line)) return false;
  // Twelve characters is the length of "HTTP/1.1 200", so the status code that starts at offset 9
  // is known to be present.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return false;
  c.status = std::atoi(line.c_str() + 9);
  bool http10 = line.compare(0, 8, "HTTP/1.0") == 0;
  bool keepAlive10 = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    auto colon = line.find(':');
    // A line without a colon is skipped and does not fail the answer.
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    std::string lv = lower(value);
    if (name == "content-length") c.clen = std::atoll(value.c_str());
    else if (name == "transfer-encoding" && lv.find("chunked") != std::string::npos) c.chunked = true;
    else if (name == "connection" && lv.find("close") != std::string::npos) c.closeAfter = true;
    else if (name == "connection" && lv.find("keep-alive") != std::string::npos) keepAlive10 = true;
  }
  // HTTP/1.0 closes after an answer unless told otherwise, while 1.1 stays open unless told
  // otherwise.
  if (http10 && !keepAlive10) c.closeAfter = true;
  // Chunked framing takes precedence over a Content-Length, as HTTP requires.
  if (c.chunked) c.clen = -1;
  return true;
}

// Feeds received bytes; `done` when the answer is complete (no bytes may follow).
Feed feed(Conn& c, const char* p, size_t n) {
  // Lets a later close be counted as an incomplete answer rather than as a connection closed
  // without one.
  c.gotAny = true;
  if (!c.headDone) {
    // Remembers how much of the head earlier reads supplied. If 100 bytes were held and the head
    // ends at 130, the first 30 bytes of this read belong to it and the rest is body.
    size_t before = c.head.size();
    c.head.append(p, n);
    // Searches the whole head again, not just the new bytes, so that a blank line split between
    // two reads is found.
    auto end = c.head.find("\r\n\r\n");
    // Gives up on a head of more than 1 MiB that still has no end.
    if (end == std::string::npos) return c.head.size() > (1 << 20) ? Feed::bad : Feed::more;
    size_t bodyStart = end + 4;
    c.head.resize(bodyStart);
    c.headDone = true;
    if (!parseHead(c)) return Feed::bad;
    size_t used = bodyStart - before;
    p += used;
    n -= used;
    // An announced length of zero completes the answer here. Further bytes are an error, because
    // the next request has not been sent yet.
    if (!c.chunked && c.clen == 0) return n == 0 ? Feed::done : Feed::bad;
  }
  if (!c.chunked) {
    c.bodyRead += (long long)n;
    keepTail(c.tail, p, n);
    if (c.clen >= 0) {
      // More bytes than announced mean wrong framing, since there is only one request in flight on
      // a connection.
      if (c.bodyRead > c.clen) return Feed::bad;
      return c.bodyRead == c.clen ? Feed::done : Feed::more;
    }
    return Feed::more;  // ends with the connection
  }
  while (n > 0) {
    switch (c.cs) {
      case Conn::Cs::size:
      case Conn::Cs::dataEnd:
      case Conn::Cs::trailer: {
        // The three line-based states share this collection step; what the finished line means is
        // decided below it.
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        size_t take = nl ? size_t(nl - p) + 1 : n;
        c.line.append(p, take);
        p += take;
        n -= take;
        // Bounds a size or trailer line that never ends.
        if (c.line.size() > 4096) return Feed::bad;
        // Leaves the switch only. All input is used up at this point, so the loop ends too and the
        // partial line waits in `c.line`.
        if (!nl) break;
        std::string l = c.line;
        c.line.clear();
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        if (c.cs == Conn::Cs::dataEnd) {
          // The data of a chunk must be followed directly by a line end; any text there means the
          // chunk was longer than its stated size.
          if (!l.empty()) return Feed::bad;
          c.cs = Conn::Cs::size;
        } else if (c.cs == Conn::Cs::size) {
          char* end = nullptr;
          // Parsing stops at the first character that is not a hex digit, so a chunk extension is
          // ignored: "1a;x=1" gives 26.
          long long size = std::strtoll(l.c_str(), &end, 16);
          if (end == l.c_str() || size < 0) return Feed::bad;
          if (size == 0) {
            // A chunk of size zero is the last one, but the answer is complete only after the
            // blank line that ends the trailer.
            c.cs = Conn::Cs::trailer;
          } else {
            c.chunkLeft = size;
            c.cs = Conn::Cs::data;
          }
        } else if (l.empty()) {  // end of the trailer: the answer is complete
          return n == 0 ? Feed::done : Feed::bad;
        }
        break;
      }
      case Conn::Cs::data: {
        // Takes no more than the chunk still holds, as one read can contain several chunks or only
        // part of one.
        size_t take = size_t(std::min<long long>(c.chunkLeft, (long long)n));
        keepTail(c.tail, p, take);
        c.bodyRead += (long long)take;
        c.chunkLeft -= (long long)take;
        p += take;
        n -= take;
        if (c.chunkLeft == 0) c.cs = Conn::Cs::dataEnd;
        break;
      }
    }
  }
  return Feed::more;
}

// Judges the ending alone, from the kept tail; the body is not parsed. For a plain answer the last
// character that is not white space must be a closing brace.
bool bodyGood(const Conn& c, bool stream) {
  std::string t = c.tail;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
  // 12 is the length of "data: [DONE]".
  if (stream) return t.size() >= 12 && t.compare(t.size() - 12, 12, "data: [DONE]") == 0;
  return !t.empty() && t.back() == '}';
}

// ---- one thread: an epoll loop over its share of the connections ----

struct Shared {
  // Everything in Shared is filled in before the threads start and only read afterwards, which is
  // why the workers can use it without a lock.
  Options opt;
  std::vector<std::string> requests;  // the clean request, then one per fault
  sockaddr_in addr{};
  // Start of the run, end of the warm-up, and the moment from which no new request is sent.
  Clock::time_point t0, tWindow, tEnd;
};

// Runs non-blocking sockets on one level-triggered epoll instance, so an event left unhandled is
// reported again at the next wait. Everything but the shared settings belongs to the worker's own
// thread.
class Worker {
 public:
  // Sizes the counters like the list of requests, because Conn::kind indexes both.
  Worker(const Shared& sh, int conns) : sh_(sh), conns_(size_t(conns)) { stats.byKind.resize(sh.requests.size()); }

  // Waits for events, dispatches them and sweeps for timeouts until tEnd. After that it only
  // drains the requests in flight, until none is left or the drain time is over.
  void run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < conns_.size(); ++i) startConnect(i);
    // Caps the events handled per wait; when more sockets are ready, the next wait returns the
    // others.
    std::vector<epoll_event> events(512);
    auto lastSweep = Clock::now();
    bool stopping = false;
    for (;;) {
      auto now = Clock::now();
      // Happens once. Connections without a request in flight are closed, the others may still
      // finish their answer.
      if (!stopping && now >= sh_.tEnd) {
        stopping = true;
        for (size_t i = 0; i < conns_.size(); ++i)
          if (conns_[i].st != Conn::St::sending && conns_[i].st != Conn::St::reading) closeConn(i, Conn::St::closed);
      }
      if (stopping) {
        size_t busy = 0;
        // The number can only fall after tEnd, since sendRequest and startConnect refuse new work
        // from then on.
        for (auto& c : conns_) busy += c.st == Conn::St::sending || c.st == Conn::St::reading;
        if (busy == 0) break;
        // Requests that outlast the drain are counted as errors, so that a stuck answer does not
        // vanish from the report.
        if (now >= sh_.tEnd + dur(sh_.opt.drain)) {
          for (size_t i = 0; i < conns_.size(); ++i)
            if (conns_[i].st == Conn::St::sending || conns_[i].st == Conn::St::reading) {
              ++stats.err[eUnfinished];
              ++stats.byKind[conns_[i].kind].bad;
              closeConn(i, Conn::St::closed);
            }
          break;
        }
      }
      // The wait ends after 20 ms at the latest, even without events, so that deadlines, retries
      // and the end of the run are noticed.
      int n = epoll_wait(ep_, events.data(), int(events.size()), 20);
      // The event carries the index of the connection, not its descriptor.
      for (int k = 0; k < n; ++k) onEvent(size_t(events[k].data.u64), events[k].events);
      now = Clock::now();
      if (now - lastSweep >= std::chrono::milliseconds(20)) {
        lastSweep = now;
        sweep(now, stopping);
      }
    }
    // Closes what is still open. closeConn does nothing to a socket that is already closed, so
    // repeating it is harmless.
    for (size_t i = 0; i < conns_.size(); ++i) closeConn(i, Conn::St::closed);
    ::close(ep_);
  }

  Stats stats;

 private:
  static Clock::duration dur(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  // Applies the timeout and starts the retries that are due. It runs about every 20 ms, so both
  // act with that granularity.
  void sweep(Clock::time_point now, bool stopping) {
    auto limit = dur(sh_.opt.timeout);
    for (size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = conns_[i];
      if ((c.st == Conn::St::sending || c.st == Conn::St::reading || c.st == Conn::St::connecting) &&
          now - c.start > limit) {
        // A connect that takes too long counts as a connect error; a request that does so counts
        // as a timeout.
        ++stats.err[c.st == Conn::St::connecting ? eConnect : eTimeout];
        // No request has been sent while connecting, so there is no kind to charge with the
        // failure.
        if (c.st != Conn::St::connecting) ++stats.byKind[c.kind].bad;
        closeConn(i, Conn::St::waitRetry);
        c.retryAt = now;
      }
      // A connection timed out just above is due at once and reconnects in the same pass, unless
      // the run is stopping.
      if (c.st == Conn::St::waitRetry && !stopping && now >= c.retryAt) startConnect(i);
    }
  }

  // The one place where a registered socket is given up. Setting fd to -1 lets it be called again
  // without closing a descriptor twice.
  void closeConn(size_t i, Conn::St next) {
    Conn& c = conns_[i];
    if (c.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    c.st = next;
  }

  void fail(size_t i, ErrKind kind) {
    ++stats.err[kind];
    // Looks at the state before closeConn overwrites it; in the other order the failure would
    // never be charged to its kind.
    if (conns_[i].st == Conn::St::sending || conns_[i].st == Conn::St::reading) ++stats.byKind[conns_[i].kind].bad;
    closeConn(i, Conn::St::waitRetry);
    // A failed connect waits 100 ms, so that a server that is down is not hammered. Other failures
    // are retried at the next sweep.
    conns_[i].retryAt = Clock::now() + std::chrono::milliseconds(kind == eConnect ? 100 : 0);
  }

  void startConnect(size_t i) {
    Conn& c = conns_[i];
    // Keeps a retry that falls due at the end from opening a connection that would have nothing to
    // send.
    if (Clock::now() >= sh_.tEnd) {
      c.st = Conn::St::closed;
      return;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++stats.err[eConnect];
      c.st = Conn::St::waitRetry;
      c.retryAt = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    // Turns off Nagle's algorithm, so that the last small segment of a request is not held back
    // and counted as latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.fd = fd;
    // Counts attempts after the first successful connection, whether or not they succeed.
    if (c.everConnected) ++stats.reconnects;
    c.start = Clock::now();
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&sh_.addr), sizeof sh_.addr);
    epoll_event ev{};
    ev.data.u64 = i;
    // A loopback connect may finish at once. The socket is registered before sending, because
    // writeMore changes an existing registration.
    if (r == 0) {
      ev.events = EPOLLIN;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      c.everConnected = true;
      sendRequest(i);
      return;
    }
    // EINPROGRESS is the normal result on a non-blocking socket; anything else is a failure known
    // immediately.
    if (errno != EINPROGRESS) {
      ::close(fd);
      c.fd = -1;
      ++stats.err[eConnect];
      c.st = Conn::St::waitRetry;
      c.retryAt = Clock::now() + std::chrono::milliseconds(100);
      return;
    }
    c.st = Conn::St::connecting;
    // The socket becomes writable when the connect has been decided, for better or worse; onEvent
    // then asks which.
    ev.events = EPOLLOUT;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }

  // Modifies a registration, so the socket must already have been added to the epoll instance.
  void setInterest(size_t i, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
  }

  // Starts the next request on an open connection, or closes the connection when the run is over.
  // The caller must have finished with the previous answer, whose parse state is cleared here.
  void sendRequest(size_t i) {
    Conn& c = conns_[i];
    if (Clock::now() >= sh_.tEnd) {
      closeConn(i, Conn::St::closed);
      return;
    }
    c.resetParse();
    c.outOff = 0;
    ++c.serial;
    // With -fault-every 5 and three faults, connection 0 sends fault 1 as its 5th request and
    // fault 2 as its 10th, while connection 1 begins with fault 2. The index counts within the
    // worker.
    int every = sh_.opt.faultEvery;
    // Each connection starts its turn of faults at another one, so that all are in flight at once.
    c.kind = every > 0 && c.serial % uint64_t(every) == 0
                 ? 1 + (c.serial / uint64_t(every) - 1 + i) % sh_.opt.faults.size()
                 : 0;
    ++stats.byKind[c.kind].sent;
    // Restarts the clock that startConnect set, so latency does not include the time to connect.
    c.start = Clock::now();
    c.st = Conn::St::sending;
    writeMore(i);
  }

  // Sends as much as the socket takes and can be called again at any time to continue at outOff.
  void writeMore(size_t i) {
    Conn& c = conns_[i];
    const std::string& req = sh_.requests[c.kind];
    while (c.outOff < req.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the whole program.
      ssize_t w = ::send(c.fd, req.data() + c.outOff, req.size() - c.outOff, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // The send buffer is full; epoll reports when there is room again, and onEvent comes
          // back here.
          setInterest(i, EPOLLOUT);
          return;
        }
        return fail(i, eClosed);
      }
      c.outOff += size_t(w);
    }
    // Reading starts once the request is completely written. Bytes that arrived earlier stay in
    // the socket, and the level-triggered wait reports them.
    c.st = Conn::St::reading;
    setInterest(i, EPOLLIN);
  }

  void onEvent(size_t i, uint32_t events) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    if (c.st == Conn::St::connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & EPOLLERR)) return fail(i, eConnect);
      c.everConnected = true;
      return sendRequest(i);
    }
    if (c.st == Conn::St::sending) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) writeMore(i);
      // writeMore may have finished the request or failed the connection. Only a finished request
      // goes on to the read below.
      if (c.st != Conn::St::reading) return;
    }
    if (c.st == Conn::St::reading && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) readMore(i);
  }

  // Reads until the socket is empty, the answer is complete or the connection fails.
  void readMore(size_t i) {
    Conn& c = conns_[i];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf_, sizeof buf_, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        // The same test as for an orderly close below: an answer cut off in the middle is kept
        // apart from one that never began.
        return fail(i, c.gotAny ? eIncomplete : eClosed);
      }
      if (r == 0) {
        // A body without length or chunking ends with the connection.
        if (c.headDone && !c.chunked && c.clen < 0) return complete(i, true);
        return fail(i, c.gotAny ? eIncomplete : eClosed);
      }
      Feed f = feed(c, buf_, size_t(r));
      if (f == Feed::bad) return fail(i, eProtocol);
      // The connection may already be carrying its next request after this call, so the loop must
      // not go on with the old state.
      if (f == Feed::done) return complete(i, c.closeAfter);
    }
  }

  // Books the outcome of an answer whose end was reached, then keeps the loop closed by sending
  // the next request or reconnecting first.
  void complete(size_t i, bool mustClose) {
    Conn& c = conns_[i];
    auto now = Clock::now();
    bool good = c.status == 200 && bodyGood(c, sh_.opt.stream);
    ++(good ? stats.byKind[c.kind].good : stats.byKind[c.kind].bad);
    if (!good) {
      // Any status but 200 is a status error, whatever the body; a 200 with the wrong ending is an
      // incomplete answer.
      ++stats.err[c.status == 200 ? eIncomplete : eStatus];
    } else {
      ++stats.okTotal;
      // The moment of completion decides. A request begun in the warm-up counts if it ends inside
      // the window, and one that ends in the drain does not.
      if (now >= sh_.tWindow && now <= sh_.tEnd) {
        ++stats.okWindow;
        // Counts the decoded body, without the head or the chunk framing.
        stats.bytesWindow += uint64_t(c.bodyRead);
        auto us = std::chrono::duration_cast<Us>(now - c.start).count();
        // Clamps to what 32 bits hold, about 71 minutes in microseconds.
        stats.latUs.push_back(uint32_t(std::min<long long>(us, UINT32_MAX)));
      }
    }
    if (mustClose) {
      closeConn(i, Conn::St::waitRetry);
      c.retryAt = now;
      // Reconnects at once instead of waiting for a sweep. After tEnd the slot stays in waitRetry,
      // which does not count as busy.
      if (now < sh_.tEnd) startConnect(i);
      return;
    }
    sendRequest(i);
  }

  const Shared& sh_;
  // Never resized after construction, so the references to a Conn held across calls stay valid.
  std::vector<Conn> conns_;
  int ep_ = -1;
  // One buffer serves all connections of the thread, because feed() uses up the bytes before the
  // next read.
  char buf_[65536];
};

// ---- watching the server processes ----

struct ProcSample {
  // Sizes are in kB, as /proc reports them.
  long rssKb = 0, hwmKb = 0, threads = 0;
};

// Returns false when the status file cannot be opened, as for a process that has ended. A field
// missing from the file keeps its zero.
bool readStatus(int pid, ProcSample& s) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::atol(line.c_str() + 6);
    else if (line.rfind("VmHWM:", 0) == 0) s.hwmKb = std::atol(line.c_str() + 6);
    else if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  return true;
}

// utime + stime in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or parentheses, so
  // counting starts after the last ')'.
  auto close = all.rfind(')');
  // A process that is gone counts as zero seconds.
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The first field after the name is number 3, the state; utime and stime are fields 14 and 15.
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (k == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  // The kernel counts in clock ticks; at 100 ticks a second, 250 ticks are 2.5 s.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU time the processors this run may use spent busy (every process on them), in
// seconds: the whole machine's, or `taskset`'s share of it.
double machineBusySeconds() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  bool some = sched_getaffinity(0, sizeof mine, &mine) == 0;
  std::ifstream in("/proc/stat");
  unsigned long long busy = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    int n = std::atoi(line.c_str() + 3);
    if (some && !CPU_ISSET(n, &mine)) continue;
    std::istringstream fields(line.substr(line.find(' ')));
    unsigned long long v[10] = {};
    for (auto& x : v) fields >> x;
    // user nice system idle iowait irq softirq steal guest guest_nice: guest time is in user.
    busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  }
  return double(busy) / double(sysconf(_SC_CLK_TCK));
}

// Written by the watcher thread alone; main reads it after joining that thread.
struct Watch {
  long peakRssKb = 0, peakHwmKb = 0, finalHwmKb = 0, peakThreads = 0;
  // Counters since the start of each process. Only the difference between the two snapshots
  // describes the window.
  double cpuAtWindow = 0, cpuAtEnd = 0, upstreamCpuAtWindow = 0, upstreamCpuAtEnd = 0;
  double selfAtWindow = 0, selfAtEnd = 0, machineAtWindow = 0, machineAtEnd = 0;
  bool windowTaken = false, endTaken = false;
};

double cpuSum(const std::vector<int>& pids) {
  double s = 0;
  for (int p : pids) s += cpuSeconds(p);
  return s;
}

// Takes one snapshot at each edge of the window and samples memory and thread counts in between.
// It is useful without watched processes too, since it also records this program and the whole
// machine.
void watchLoop(const Shared& sh, Watch& w, const std::atomic<bool>& done) {
  const auto& pids = sh.opt.watch;
  for (;;) {
    auto now = Clock::now();
    // The four readings follow each other directly, so that they describe nearly the same moment
    // and can be subtracted from one another later.
    if (!w.windowTaken && now >= sh.tWindow) {
      w.cpuAtWindow = cpuSum(pids);
      w.upstreamCpuAtWindow = cpuSum(sh.opt.watchUpstream);
      w.selfAtWindow = cpuSeconds(getpid());
      w.machineAtWindow = machineBusySeconds();
      w.windowTaken = true;
    }
    if (!w.endTaken && now >= sh.tEnd) {
      w.cpuAtEnd = cpuSum(pids);
      w.upstreamCpuAtEnd = cpuSum(sh.opt.watchUpstream);
      w.selfAtEnd = cpuSeconds(getpid());
      w.machineAtEnd = machineBusySeconds();
      w.endTaken = true;
    }
    // Memory is summed over the processes within one sample and the peak is taken of that sum. The
    // high-water mark is instead the largest of any single process.
    long rss = 0, threads = 0;
    for (int p : pids) {
      ProcSample s;
      // A process that has ended drops out of the sample without stopping the watch.
      if (!readStatus(p, s)) continue;
      rss += s.rssKb;
      threads += s.threads;
      w.peakHwmKb = std::max(w.peakHwmKb, s.hwmKb);
    }
    w.peakRssKb = std::max(w.peakRssKb, rss);
    w.peakThreads = std::max(w.peakThreads, threads);
    // The workers end at tEnd at the earliest, so the end snapshot is always taken.
    if (done.load() && w.endTaken) break;
    auto next = Clock::now() + std::chrono::milliseconds(100);
    // Wakes early for the edge of the window if that comes before the next 100 ms step, so the CPU
    // snapshots lie close to the edges.
    if (!w.windowTaken) next = std::min(next, sh.tWindow);
    else if (!w.endTaken) next = std::min(next, sh.tEnd);
    std::this_thread::sleep_until(next);
  }
  // Read after the workers have ended, so it includes what the drain still added. It stays 0 if
  // the processes are gone by then.
  for (int p : pids) {
    ProcSample s;
    if (readStatus(p, s)) w.finalHwmKb = std::max(w.finalHwmKb, s.hwmKb);
  }
}

// ---- main ----

// "12,34": process ids.
std::vector<int> pidList(const std::string& text) {
  // Empty items are dropped, so "12,,34" gives two ids.
  std::vector<int> out;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ','))
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: loadgen -port N [-label S] [-path P] [-c CONNS] [-t THREADS] [-warmup S] [-duration S]\n"
               "               [-timeout S] [-drain S] [-stream] [-events N] [-model M | -body FILE]\n"
               "               [-watch PID[,PID]]\n"
               "               [-watch-upstream PID[,PID]] [-faults F1,F2,... -fault-every N]\n");
  return 2;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the argument after the option. It ends the program with the usage text when there
    // is none, so callers need not check.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::exit(usage());
      }
      return argv[++i];
    };
    if (a == "-label") o.label = next();
    else if (a == "-host") o.host = next();
    else if (a == "-port") o.port = std::atoi(next().c_str());
    else if (a == "-path") o.path = next();
    else if (a == "-c") o.conns = std::atoi(next().c_str());
    else if (a == "-t") o.threads = std::atoi(next().c_str());
    else if (a == "-warmup") o.warmup = std::atof(next().c_str());
    else if (a == "-duration") o.duration = std::atof(next().c_str());
    else if (a == "-timeout") o.timeout = std::atof(next().c_str());
    else if (a == "-drain") o.drain = std::atof(next().c_str());
    else if (a == "-stream") o.stream = true;
    else if (a == "-events") o.events = std::atoi(next().c_str());
    else if (a == "-model") o.model = next();
    else if (a == "-body") o.bodyFile = next();
    else if (a == "-watch") o.watch = pidList(next());
    else if (a == "-watch-upstream") o.watchUpstream = pidList(next());
    else if (a == "-faults") {
      std::stringstream list(next());
      std::string item;
      while (std::getline(list, item, ','))
        if (!item.empty()) o.faults.push_back(item);
    } else if (a == "-fault-every") o.faultEvery = std::atoi(next().c_str());
    else return usage();
  }
  // Bounded in size and time, and never aimed anywhere but this machine.
  if (o.port <= 0 || o.port > 65535 || o.conns < 1 || o.conns > 20000 || o.threads < 1 || o.duration <= 0 ||
      o.duration > 600 || o.warmup < 0 || o.warmup > 120 || o.timeout <= 0 || o.timeout > 300 || o.drain < 0 ||
      o.drain > 300 || o.faultEvery < 0 || (o.faultEvery > 0) != !o.faults.empty())
    return usage();
  // Must be complete before the first thread starts, as the threads read it without a lock.
  Shared sh;
  sh.opt = o;
  sh.addr.sin_family = AF_INET;
  sh.addr.sin_port = htons(uint16_t(o.port));
  // inet_pton accepts numeric addresses only, so "localhost" is refused as well. After the change
  // to host byte order the top eight bits are the first part of the address, which must be 127.
  if (::inet_pton(AF_INET, o.host.c_str(), &sh.addr.sin_addr) != 1 || (ntohl(sh.addr.sin_addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "loadgen: only loopback addresses (127.0.0.0/8) are allowed\n");
    return 2;
  }

  std::string body = "{\"model\":" + jsonString(o.model) +
                     ",\"messages\":[{\"role\":\"user\",\"content\":\"Say hello to the relay benchmark.\"}]" +
                     (o.stream ? ",\"stream\":true" : "") + "}";
  // The file replaces the built-in body as it is, including model and stream flag. -stream then
  // decides only the headers and how an answer is judged, so the file itself has to ask for a
  // stream.
  if (!o.bodyFile.empty()) {
    std::ifstream in(o.bodyFile, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading through the buffer iterators does not set the stream's end flag, so a failed stream
    // here means the file could not be opened.
    if (!in || body.empty()) {
      std::fprintf(stderr, "loadgen: cannot read a body from %s\n", o.bodyFile.c_str());
      return 2;
    }
  }
  // The variants differ only in the fault header. They are built once, so that sending costs no
  // formatting during the measurement.
  auto request = [&](const std::string& fault) {
    return "POST " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
           "\r\nUser-Agent: corvane-loadgen\r\nAccept: " + (o.stream ? "text/event-stream" : "application/json") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (o.stream ? "X-Fake-Events: " + std::to_string(o.events) + "\r\n" : std::string()) +
           (fault.empty() ? std::string() : "X-Fake-Fault: " + fault + "\r\n") + "\r\n" + body;
  };
  // The clean request must come first and the faults in the order given: Conn::kind, Stats::byKind
  // and the report all use these positions.
  sh.requests.push_back(request(""));
  for (const auto& f : o.faults) sh.requests.push_back(request(f));

  // With more threads than connections some workers would have nothing to do.
  int threads = std::min(o.threads, o.conns);
  sh.t0 = Clock::now();
  auto secs = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
  // With a warm-up of 2 s and a duration of 10 s the window runs from 2 s to 12 s after t0.
  sh.tWindow = sh.t0 + secs(o.warmup);
  sh.tEnd = sh.tWindow + secs(o.duration);

  Watch watch;
  std::atomic<bool> watchDone{false};
  // Started before the workers, so that it is already sampling during the warm-up.
  std::thread watcher([&] { watchLoop(sh, watch, watchDone); });

  std::vector<std::unique_ptr<Worker>> workers;
  // The first threads take the remainder: 10 connections on 4 threads become 3, 3, 2 and 2.
  for (int t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(sh, o.conns / threads + (t < o.conns % threads)));
  std::vector<std::thread> running;
  // Captures a reference to a vector element, which stays valid because the vector is complete
  // before the first thread starts.
  for (auto& w : workers) running.emplace_back([&w] { w->run(); });
  for (auto& t : running) t.join();
  auto finished = Clock::now();
  // Set once all workers have finished, so memory is also sampled during the drain.
  watchDone = true;
  watcher.join();

  Stats all;
  all.byKind.resize(sh.requests.size());
  for (auto& w : workers) {
    for (size_t k = 0; k < all.byKind.size(); ++k) {
      all.byKind[k].sent += w->stats.byKind[k].sent;
      all.byKind[k].good += w->stats.byKind[k].good;
      all.byKind[k].bad += w->stats.byKind[k].bad;
    }
    auto& s = w->stats;
    all.latUs.insert(all.latUs.end(), s.latUs.begin(), s.latUs.end());
    all.okWindow += s.okWindow;
    all.okTotal += s.okTotal;
    all.bytesWindow += s.bytesWindow;
    all.reconnects += s.reconnects;
    for (int k = 0; k < eCount; ++k) all.err[k] += s.err[k];
  }
  // The percentiles below pick by position and need the sorted order.
  std::sort(all.latUs.begin(), all.latUs.end());
  // Returns milliseconds, or -1 without any answer. For p99 of 250 latencies the rank is
  // ceil(247.5) = 248, which is element 247.
  auto pct = [&](double p) -> double {
    if (all.latUs.empty()) return -1;
    // Nearest rank.
    size_t rank = size_t(std::ceil(p / 100.0 * double(all.latUs.size())));
    rank = std::clamp<size_t>(rank, 1, all.latUs.size());
    return all.latUs[rank - 1] / 1000.0;
  };
  double mean = 0;
  for (auto v : all.latUs) mean += v;
  mean = all.latUs.empty() ? -1 : mean / double(all.latUs.size()) / 1000.0;
  uint64_t errors = 0;
  for (int k = 0; k < eCount; ++k) errors += all.err[k];

  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Covers the whole life of the process, including warm-up, drain and the watcher thread. The
  // share inside the window comes from the watcher's snapshots.
  double selfCpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;

  std::printf("{\"label\":%s,\"stream\":%s,\"events\":%d,\"conns\":%d,\"threads\":%d,\"warmup_s\":%.3f,\"window_s\":%.3f,",
              jsonString(o.label).c_str(), o.stream ? "true" : "false", o.stream ? o.events : 0, o.conns, threads,
              o.warmup, o.duration);
  std::printf("\"ok_window\":%llu,\"ok_total\":%llu,\"errors\":%llu,\"error_kinds\":{", (unsigned long long)all.okWindow,
              (unsigned long long)all.okTotal, (unsigned long long)errors);
  for (int k = 0; k < eCount; ++k) std::printf("%s\"%s\":%llu", k ? "," : "", kErrNames[k], (unsigned long long)all.err[k]);
  // Both rates divide by the configured length of the window, not by the elapsed time of the run.
  std::printf("},\"reconnects\":%llu,\"rps\":%.2f,\"body_mb_s\":%.3f,", (unsigned long long)all.reconnects,
              double(all.okWindow) / o.duration, double(all.bytesWindow) / o.duration / 1e6);
  std::printf("\"lat_ms\":{\"p50\":%.3f,\"p90\":%.3f,\"p99\":%.3f,\"p999\":%.3f,\"max\":%.3f,\"mean\":%.3f},", pct(50), pct(90),
              pct(99), pct(99.9), pct(100), mean);
  std::printf("\"loadgen_cpu_s\":%.3f,\"elapsed_s\":%.3f", selfCpu,
              std::chrono::duration<double>(finished - sh.t0).count());
  // CPU time per answer completed in the window, in µs; null without answers.
  auto perAnswer = [&](double cpuS) {
    // A negative time marks a group that was not watched. Otherwise 2 s over 40,000 answers give
    // 50.0 µs.
    if (all.okWindow == 0 || cpuS < 0) return std::string("null");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", cpuS / double(all.okWindow) * 1e6);
    return std::string(buf);
  };
  // -1 is the marker that perAnswer turns into null.
  double proxyCpu = !o.watch.empty() && watch.endTaken ? watch.cpuAtEnd - watch.cpuAtWindow : -1.0;
  double upstreamCpu = !o.watchUpstream.empty() ? watch.upstreamCpuAtEnd - watch.upstreamCpuAtWindow : -1.0;
  std::printf(",\"body_bytes\":%zu", body.size());
  if (!o.watch.empty()) {
    std::printf(",\"proxy\":{\"peak_rss_kb\":%ld,\"peak_hwm_kb\":%ld,\"final_hwm_kb\":%ld,\"peak_threads\":%ld,\"cpu_s_window\":%.3f}",
                watch.peakRssKb, watch.peakHwmKb, watch.finalHwmKb, watch.peakThreads, proxyCpu);
  }
  if (!o.watchUpstream.empty()) std::printf(",\"upstream_cpu_s_window\":%.3f", upstreamCpu);
  std::printf(",\"cpu_us_per_answer\":{\"proxy\":%s,\"upstream\":%s,\"loadgen\":%s}", perAnswer(proxyCpu).c_str(),
              perAnswer(upstreamCpu).c_str(), perAnswer(watch.selfAtEnd - watch.selfAtWindow).c_str());
  std::printf(",\"by_request\":{");
  // Shifts by one, since position 0 holds the clean requests and the faults follow it.
  for (size_t k = 0; k < all.byKind.size(); ++k)
    std::printf("%s%s:{\"sent\":%llu,\"good\":%llu,\"errors\":%llu}", k ? "," : "",
                jsonString(k == 0 ? "clean" : o.faults[k - 1]).c_str(), (unsigned long long)all.byKind[k].sent,
                (unsigned long long)all.byKind[k].good, (unsigned long long)all.byKind[k].bad);
  std::printf("}");
  // What the rest of the machine used in the window: busy time of all cores less this
  // program, the watched processes and the upstream (other processes share the cores).
  double machine = watch.machineAtEnd - watch.machineAtWindow, self = watch.selfAtEnd - watch.selfAtWindow;
  // Adds up what can be attributed; a group that was not watched therefore ends up in the "other"
  // figure.
  double known = self + (o.watch.empty() ? 0 : watch.cpuAtEnd - watch.cpuAtWindow) +
                 (o.watchUpstream.empty() ? 0 : watch.upstreamCpuAtEnd - watch.upstreamCpuAtWindow);
  // The counters advance in ticks and are read one after another, so the difference can come out
  // slightly below zero; it is then shown as 0.
  std::printf(",\"loadgen_cpu_s_window\":%.3f,\"machine_busy_s_window\":%.3f,\"other_cpu_s_window\":%.3f", self,
              machine, std::max(0.0, machine - known));
  std::printf("}\n");
  return 0;
}
