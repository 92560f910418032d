/*
 * Exercises a gateway over loopback from the client side and hosts one inside the test process.
 * httpRequest() makes complete calls through libcurl, while connectLoopback(), rawPost() and
 * readUntil() work on a bare socket. RunningGateway serves from a background thread, so a test can
 * call it and read its App directly. ScopedEnv and TempDir undo their changes when destroyed.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <stdexcept>

#include "webui/webui.h"

namespace corvane::testing {

namespace {

size_t collectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Any other count makes libcurl abort the transfer.
  return size * n;
}

size_t collectHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  // Only the first colon splits, so a URL in a value stays whole. The status line "HTTP/1.1 200
  // OK" has none and is skipped; "Content-Type: text/html" is stored as "content-type" with
  // "text/html".
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name, value);
  }
  return size * n;
}

}  // namespace

std::string HttpResult::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

HttpResult httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers, long timeoutMs) {
  HttpResult r;
  CURL* h = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  // A name without a value removes the header, so libcurl does not hold back a larger body to wait
  // for 100 Continue.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the tests' own calls never take a proxy from the environment
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // Setting only the method word to HEAD would leave libcurl waiting for the body that
  // Content-Length announces.
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // POST and PUT take this path even when empty, so they send a length of 0. libcurl does not copy
  // the data: `body` must live until the transfer ends. The explicit size lets it contain zero
  // bytes.
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // Stays 0 when no response arrived; `error` then tells why.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  return r;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string readUntil(int fd, const std::string& needle, int ms) {
  std::string got;
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Searches everything received so far, so a needle split across two reads is found. The result
  // may run on past the needle.
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Short waits let the loop check the deadline about every 50 ms on a silent connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got;
}

std::string rawPost(const std::string& path, const std::string& body) {
  // The length counts bytes, not characters: the body "{}" gives 2, and "é" in UTF-8 also gives 2.
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

config::Channel relayChannel(const std::string& name, const std::string& base, std::vector<std::string> models,
                             int64_t priority) {
  config::Channel c;
  c.Name = name;
  c.BaseURL = base;
  c.APIKey = "key-" + name;
  c.Models = std::move(models);
  c.Enabled = true;
  c.Priority = priority;
  return c.Normalize();
}

boost::json::value parseOrNull(std::string_view text) {
  // A text that is the JSON literal null gives the same result as one that fails to parse.
  auto v = common::parseJSON(text);
  return v ? std::move(v.value()) : boost::json::value();
}

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::optional<std::string>>>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = getenv(name.c_str());
    // nullopt records that the variable was unset, which differs from set but empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? (void)setenv(name.c_str(), value->c_str(), 1) : (void)unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Goes backwards because a name listed twice has its original value in the earlier entry, which
  // must be written last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
    it->second ? (void)setenv(it->first.c_str(), it->second->c_str(), 1) : (void)unsetenv(it->first.c_str());
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/corvane-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
std::shared_ptr<const webui::FileTree> embeddedTree() {
  auto web = webui::FS();
  return web ? web.value() : nullptr;
}
}  // namespace

RunningGateway::RunningGateway(config::Config doc, std::string cfgPath)
    : RunningGateway(std::move(doc), std::move(cfgPath), embeddedTree()) {}

RunningGateway::RunningGateway(config::Config doc, std::string cfgPath, std::shared_ptr<const webui::FileTree> web,
                               size_t loopCount) {
  // The app and the server receive a raw pointer to the loops, so these come first. The member
  // order also destroys them last.
  loops_ = std::make_unique<gateway::EventLoops>(loopCount);
  app_ = gateway::App::New(std::move(doc), std::move(cfgPath), std::move(web), loops_.get());
  server_ = std::make_unique<gateway::Server>(nullptr, gateway::ServerOptions{}, loops_.get());
  server_->setAsyncHandler(app_->Routes());
  // Port 0 lets the system choose. Listening before the thread starts means a failure throws with
  // no thread to join.
  if (auto err = server_->listen("127.0.0.1:0")) throw std::runtime_error(err->message);
  thread_ = std::thread([this] { server_->serve(); });
}

RunningGateway::~RunningGateway() {
  // As the executable stops: the calls in flight finish, then the final saves.
  shutdown(std::chrono::seconds(3));
  // The serving thread has been joined by now, so serve() has returned before the app closes.
  app_->Close();
}

void RunningGateway::shutdown(std::chrono::milliseconds limit) {
  server_->shutdown(limit);
  // The destructor calls this again after a test's own shutdown; the thread is then no longer
  // joinable, and a second join would throw.
  if (thread_.joinable()) thread_.join();
}

std::string RunningGateway::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
}

}  // namespace corvane::testing
