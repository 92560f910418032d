// Network pieces that put the fake upstream where real upstreams live: behind TLS with a
// certificate made on the spot, on another listening address, behind an HTTP CONNECT
// proxy; and a server that answers with bytes the test writes itself (for answers the
// fake's HTTP server cannot produce, such as trailer fields or interim 1xx answers).
//
// Each object serves on its own thread from construction to destruction.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fakes {

// A self-signed certificate (its own authority) and its private key, PEM-encoded.
struct TestCert {
  std::string certPem;
  std::string keyPem;
  // "<subject hash>.0": the name the certificate must have in a certificate folder.
  std::string hashName;

  // A certificate for these DNS names and IP addresses ("upstream.test", "127.0.0.1", "::1").
  static TestCert make(const std::vector<std::string>& names);
};

// Accepts connections on `host` (a free port) and joins each one to a new connection to
// 127.0.0.1:`backendPort`, after a TLS handshake when a certificate is given.
class Forwarder {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // "::1" for the IPv6 loopback
    std::optional<TestCert> tls;
  };
  Forwarder(int backendPort, Options options);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  int port() const;
  size_t connections() const;  // accepted so far

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An HTTP proxy that serves CONNECT (and answers 405 to anything else). Host names ending
// in ".test" lead to 127.0.0.1, so a test can give a channel a host name that is not a
// loopback name and still reach a local fake; other names are resolved as usual. A target
// that cannot be reached is answered 502.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  // The target ("host:port") of every CONNECT received, in order.
  std::vector<std::string> tunnels() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Answers every request (read up to the end of its body) with `bytes` exactly as given,
// and keeps the connection for the next request.
class CannedServer {
 public:
  explicit CannedServer(std::string bytes);
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>"
  size_t requests() const;      // answered so far

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::fakes
