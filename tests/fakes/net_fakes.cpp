/*
 * Makes throwaway self-signed certificates and runs small TCP servers: a relay with optional TLS,
 * an HTTP CONNECT proxy and a server that gives one fixed reply. Each server owns a Loop, whose
 * thread accepts connections and runs their handlers, so sessions need no locks; what callers read
 * from other threads is atomic or under a mutex. Sessions and tunnels live through the shared
 * pointers held by their pending handlers and vanish when the last handler is dropped. Relay and
 * proxy both end in a Tunnel, which runs one Pump per direction.
 */
#include "fakes/net_fakes.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/strings.h"

namespace corvane::fakes {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// ---- certificates ----

template <class T, void (*Free)(T*)>
struct Owned {
  T* p;
  // Rejecting null here lets callers wrap an OpenSSL constructor call directly, with no check of
  // their own.
  explicit Owned(T* p) : p(p) {
    if (!p) throw std::runtime_error("openssl: allocation failed");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

// Tests for a positive value rather than 1, because X509_sign returns the signature length and
// some OpenSSL calls report errors as negative numbers.
void check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(std::string("openssl: ") + what + " failed");
}

// Passes the certificate as both issuer and subject, which fits a self-signed one. The "hash"
// value is computed from the public key, so the key must be set before this is called.
// X509_add_ext stores a copy, so the local extension is still freed here.
void addExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(X509_add_ext(x, ext.p, -1), "X509_add_ext");
}

std::string drain(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own memory, so the bytes are copied out before the caller
  // frees the BIO.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, size_t(n));
}

bool isAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// ---- serving ----

// One io_context on its own thread with an acceptor on a free port of `host`.
class Loop {
 public:
  // Port 0 lets the system pick a free port. Listening starts here, so port() is valid and clients
  // can already queue before start() is called.
  explicit Loop(const std::string& host) : acceptor_(io_) {
    tcp::endpoint ep(asio::ip::make_address(host), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
  }
  // A handler that is already running finishes before join returns. Handlers still pending are
  // destroyed with io_, which releases the sessions they hold.
  ~Loop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  asio::io_context& io() { return io_; }

  // Hands every accepted connection to `onAccept`, on the loop's thread.
  void start(std::function<void(tcp::socket)> onAccept) {
    // Must be set before the thread runs, since the first accept may complete at once.
    onAccept_ = std::move(onAccept);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket s) {
      // An accept error ends the chain: nothing is queued again, and this loop takes no further
      // connections.
      if (ec) return;
      onAccept_(std::move(s));
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket)> onAccept_;
  std::thread thread_;
};

// Copies what `from` delivers to `to` until either fails or ends, then calls `end`.
template <class From, class To>
struct Pump : std::enable_shared_from_this<Pump<From, To>> {
  Pump(std::shared_ptr<void> owner, From& from, To& to, std::function<void()> end)
      : owner(std::move(owner)), from(from), to(to), end(std::move(end)) {}
  // Keeps one operation in flight: the next read waits for the write, so buf is not overwritten
  // while in use and a slow receiver slows the sender. End of stream also arrives as an error code
  // and leads to end().
  void run() {
    from.async_read_some(asio::buffer(buf), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec) return self->end();
      asio::async_write(self->to, asio::buffer(self->buf.data(), n), [self](error_code ec, size_t) {
        if (ec) return self->end();
        self->run();
      });
    });
  }
  std::shared_ptr<void> owner;  // keeps the connections alive
  From& from;
  To& to;
  std::function<void()> end;
  std::array<char, 16384> buf;
};

// A client connection joined to a backend connection; when one side ends, both close.
template <class Client>
struct Tunnel : std::enable_shared_from_this<Tunnel<Client>> {
  Tunnel(Client client, tcp::socket backend) : client(std::move(client)), backend(std::move(backend)) {}
  void start(std::string early = {}) {
    auto self = this->shared_from_this();
    // Both pumps may call this, so close takes an error code and a second call does no harm.
    // Closing the sockets cancels the other pump's pending operation, which then lets go of the
    // tunnel.
    auto end = [self] {
      error_code ec;
      self->client.lowest_layer().close(ec);
      self->backend.close(ec);
    };
    auto run = [self, end] {
      std::make_shared<Pump<Client, tcp::socket>>(self, self->client, self->backend, end)->run();
      std::make_shared<Pump<tcp::socket, Client>>(self, self->backend, self->client, end)->run();
    };
    if (early.empty()) return run();
    // Bytes the client sent before the tunnel stood go first.
    auto data = std::make_shared<std::string>(std::move(early));
    // The handler holds the data until the write completes. Pumping starts only then, so newly
    // read client bytes cannot overtake or mix with the early ones.
    asio::async_write(backend, asio::buffer(*data), [data, run, end](error_code ec, size_t) {
      if (ec) return end();
      run();
    });
  }
  Client client;
  tcp::socket backend;
};

tcp::endpoint loopback(int port) { return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}; }

}  // namespace

// Builds a P-256 certificate that is its own CA, so a client can trust it directly as a root.
// Names may mix hosts and addresses.
TestCert TestCert::make(const std::vector<std::string>& names) {
  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  Owned<X509, X509_free> x(X509_new());
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  check(X509_set_version(x.p, 2), "X509_set_version");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial), "RAND_bytes");
  // Clears the top bit, so 0x9c becomes 0x1c and the serial fits in eight bytes as a positive DER
  // integer.
  serial[0] &= 0x7f;
  Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(x.p)) != nullptr, "BN_to_ASN1_INTEGER");
  X509_gmtime_adj(X509_getm_notBefore(x.p), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.p), 7L * 24 * 3600);
  check(X509_set_pubkey(x.p, key.p), "X509_set_pubkey");

  // A name of its own, so that two test certificates never stand for each other.
  std::string cn = "corvane test";
  // Eight bytes give 16 hex digits; with the 12-character prefix the name has 28 characters,
  // within the limit of 64 for a common name.
  for (unsigned char b : serial) cn += common::format("%02x", b);
  // This pointer belongs to the certificate and must not be freed; it is used again below for the
  // issuer and the hash.
  X509_NAME* name = X509_get_subject_name(x.p);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                   -1, -1, 0),
        "X509_NAME_add_entry_by_txt");
  check(X509_set_issuer_name(x.p, name), "X509_set_issuer_name");

  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(isAddress(n) ? "IP:" : "DNS:") + n;
  addExtension(x.p, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(x.p, NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(x.p, NID_subject_key_identifier, "hash");
  if (!san.empty()) addExtension(x.p, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all the fields and extensions set above.
  check(X509_sign(x.p, key.p, EVP_sha256()), "X509_sign");

  TestCert out;
  // BIO_free_all fits Owned because it returns void, whereas BIO_free returns int.
  Owned<BIO, BIO_free_all> certBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certBio.p, x.p), "PEM_write_bio_X509");
  out.certPem = drain(certBio.p);
  Owned<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(keyBio.p, key.p, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
  out.keyPem = drain(keyBio.p);
  int ok = 0;
  // OpenSSL looks up CAs in a certificate directory by this file name: the subject hash in eight
  // hex digits, then a counter. A hash of 0x1a2b3c gives "001a2b3c.0".
  unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  check(ok, "X509_NAME_hash_ex");
  out.hashName = common::format("%08lx.0", hash);
  return out;
}

// ---- Forwarder ----

struct Forwarder::Impl {
  Impl(int backendPort, Options options) : backendPort(backendPort), loop(options.host) {
    if (options.tls) {
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(options.tls->certPem));
      tls->use_private_key(asio::buffer(options.tls->keyPem), ssl::context::pem);
    }
    // Comes after the TLS setup, since accept() reads tls on the loop's thread.
    loop.start([this](tcp::socket s) { accept(std::move(s)); });
  }

  // Counts the connection before trying the backend, so refused and failed ones are included. The
  // connect blocks the loop's thread, holding up other connections meanwhile.
  void accept(tcp::socket s) {
    ++accepted;
    tcp::socket backend(loop.io());
    error_code ec;
    backend.connect(loopback(this->backendPort), ec);
    if (ec) return;  // both close
    if (!tls) {
      std::make_shared<Tunnel<tcp::socket>>(std::move(s), std::move(backend))->start();
      return;
    }
    auto t = std::make_shared<Tunnel<ssl::stream<tcp::socket>>>(ssl::stream<tcp::socket>(std::move(s), *tls),
                                                                  std::move(backend));
    // If the handshake fails, the handler drops the last reference to the tunnel and both sockets
    // close.
    t->client.async_handshake(ssl::stream_base::server, [t](error_code ec) {
      if (!ec) t->start();
    });
  }

  int backendPort;
  std::optional<ssl::context> tls;
  std::atomic<size_t> accepted{0};
  Loop loop;  // last: stopped first, while the rest still stands
};

Forwarder::Forwarder(int backendPort, Options options) : impl_(std::make_unique<Impl>(backendPort, std::move(options))) {}
Forwarder::~Forwarder() = default;
int Forwarder::port() const { return impl_->loop.port(); }
size_t Forwarder::connections() const { return impl_->accepted; }

// ---- ConnectProxy ----

namespace {

struct ProxySession : std::enable_shared_from_this<ProxySession> {
  ProxySession(tcp::socket s, std::function<void(const std::string&)> record)
      : client(std::move(s)), record(std::move(record)) {}

  void start() {
    // The read may run past the blank line; n counts only up to and including it.
    asio::async_read_until(client, head, "\r\n\r\n", [self = shared_from_this()](error_code ec, size_t n) {
      if (!ec) self->onHead(n);
    });
  }

  void onHead(size_t n) {
    std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + std::ptrdiff_t(n));
    head.consume(n);
    // Whatever follows the head already belongs to the tunnel. With "AB" sent right after the
    // blank line, early is "AB".
    std::string early(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    // "CONNECT host:port HTTP/1.1"
    auto parts = common::split(text.substr(0, text.find("\r\n")), ' ');
    if (parts.size() != 3 || parts[0] != "CONNECT") return answer("HTTP/1.1 405 Method Not Allowed");
    std::string target = parts[1];
    // Recorded before the target is parsed or reached, so tunnels() also lists targets that end in
    // 400 or 502.
    record(target);
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:443" gives "[::1]" and "443".
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return answer("HTTP/1.1 400 Bad Request");
    std::string host = common::trimChars(target.substr(0, colon), "[]"), port = target.substr(colon + 1);
    // Names under .test skip DNS and lead to this machine, with the port unchanged.
    if (common::endsWith(host, ".test")) host = "127.0.0.1";

    tcp::socket backend(client.get_executor());
    error_code ec;
    tcp::resolver resolver(client.get_executor());
    auto found = resolver.resolve(host, port, ec);
    if (!ec) asio::connect(backend, found, ec);
    if (ec) return answer("HTTP/1.1 502 Bad Gateway");

    auto reply = std::make_shared<std::string>("HTTP/1.1 200 Connection established\r\n\r\n");
    // The client socket is moved away only here, because answer() above still needs it to report
    // failures.
    auto tunnel = std::make_shared<Tunnel<tcp::socket>>(std::move(client), std::move(backend));
    // The tunnel starts after the 200 reply is written, so no backend bytes can reach the client
    // ahead of it.
    asio::async_write(tunnel->client, asio::buffer(*reply),
                      [reply, tunnel, early = std::move(early)](error_code ec, size_t) mutable {
                        if (!ec) tunnel->start(std::move(early));
                      });
  }

  void answer(const std::string& statusLine) {
    auto reply = std::make_shared<std::string>(statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    asio::async_write(client, asio::buffer(*reply), [reply, self = shared_from_this()](error_code, size_t) {
      error_code ec;
      self->client.shutdown(tcp::socket::shutdown_both, ec);
    });
  }

  tcp::socket client;
  asio::streambuf head;
  std::function<void(const std::string&)> record;
};

}  // namespace

struct ConnectProxy::Impl {
  Impl() : loop("127.0.0.1") {
    loop.start([this](tcp::socket s) {
      std::make_shared<ProxySession>(std::move(s), [this](const std::string& target) {
        std::lock_guard lock(mu);
        tunnels.push_back(target);
      })->start();
    });
  }
  // Guards tunnels, which the loop's thread appends to while callers copy it.
  mutable std::mutex mu;
  std::vector<std::string> tunnels;
  // Declared last so that its thread has stopped before the list and mutex used by the sessions
  // are destroyed.
  Loop loop;
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}
ConnectProxy::~ConnectProxy() = default;
int ConnectProxy::port() const { return impl_->loop.port(); }
std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tunnels;
}

// ---- CannedServer ----

namespace {

struct CannedSession : std::enable_shared_from_this<CannedSession> {
  CannedSession(tcp::socket s, const std::string& bytes, std::atomic<size_t>& served)
      : sock(std::move(s)), bytes(bytes), served(served) {}

  // Serves requests one after another on the same connection. Bytes of a following request stay in
  // the buffer and are used by the next read.
  void next() {
    asio::async_read_until(sock, in, "\r\n\r\n", [self = shared_from_this()](error_code ec, size_t n) {
      if (ec) return;
      std::string head(asio::buffers_begin(self->in.data()), asio::buffers_begin(self->in.data()) + std::ptrdiff_t(n));
      self->in.consume(n);
      size_t length = 0;
      for (const auto& line : common::split(head, '\n')) {
        auto colon = line.find(':');
        // Splitting at '\n' leaves a '\r' on each line, which the trimming removes from the value.
        // Without this header the length stays 0.
        if (colon != std::string::npos && common::equalFold(common::trimSpace(line.substr(0, colon)), "content-length"))
          length = std::stoul(common::trimSpace(line.substr(colon + 1)));
      }
      self->skipBody(length);
    });
  }

  void skipBody(size_t length) {
    // With a length of 10 and 4 bytes buffered, 4 are dropped here and 6 are read below. With 15
    // buffered, the last 5 remain for the next request.
    size_t have = std::min(length, in.size());
    in.consume(have);
    if (have == length) return reply();
    asio::async_read(sock, in, asio::transfer_exactly(length - have),
                     [self = shared_from_this(), rest = length - have](error_code ec, size_t) {
                       if (ec) return;
                       self->in.consume(rest);
                       self->reply();
                     });
  }

  void reply() {
    asio::async_write(sock, asio::buffer(bytes), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return;
      // Counted after the write completes, so a client may hold its reply a moment before
      // requests() shows it.
      ++self->served;
      self->next();
    });
  }

  tcp::socket sock;
  asio::streambuf in;
  // Refers to the server's own string, like served below; both must outlive the session.
  const std::string& bytes;
  std::atomic<size_t>& served;
};

}  // namespace

struct CannedServer::Impl {
  explicit Impl(std::string bytes) : bytes(std::move(bytes)), loop("127.0.0.1") {
    // this->bytes is the member; the plain name would mean the constructor parameter, which has
    // been moved from.
    loop.start([this](tcp::socket s) { std::make_shared<CannedSession>(std::move(s), this->bytes, served)->next(); });
  }
  std::string bytes;
  std::atomic<size_t> served{0};
  // Last again, so the thread stops before bytes and served go away.
  Loop loop;
};

CannedServer::CannedServer(std::string bytes) : impl_(std::make_unique<Impl>(std::move(bytes))) {}
CannedServer::~CannedServer() = default;
int CannedServer::port() const { return impl_->loop.port(); }
std::string CannedServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port()); }
size_t CannedServer::requests() const { return impl_->served; }

}  // namespace corvane::fakes
