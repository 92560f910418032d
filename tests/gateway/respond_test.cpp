#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <thread>

#include "common/strings.h"
#include "gateway/respond.h"
#include "support/http_client.h"

namespace corvane::gateway {
namespace {

// Serves one handler on a free port for the duration of a test.
class OneHandler {
 public:
  // Listening comes before the thread starts, so url() knows the port at once and early
  // connections wait until serve() runs.
  explicit OneHandler(Handler h) : server_(std::move(h)) {
    if (server_.listen("127.0.0.1:0")) throw std::runtime_error("listen");
    thread_ = std::thread([this] { server_.serve(); });
  }
  // The shutdown makes serve() return; without the join, destroying a running thread would
  // terminate the program.
  ~OneHandler() {
    server_.shutdown(std::chrono::seconds(1));
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }

 private:
  Server server_;
  std::thread thread_;
};

// Anything but a whole positive number that fits int64_t gives the default 50. "%2B7" decodes to
// "+7" and counts as 7, while a blank in front does not pass.
TEST(Respond, QueryInt) {
  struct Case {
    const char* query;
    int64_t want;
  } cases[] = {{"", 50},
               {"n=", 50},
               {"n=0", 50},
               {"n=-3", 50},
               {"n=abc", 50},
               {"n=7", 7},
               {"n=%2B7", 7},
               {"n=+7", 50},  // a plus in a query is a blank
               {"n=7x", 50},
               {"n=%207", 50},
               {"m=7", 50},
               {"n=9223372036854775807", INT64_MAX},
               {"n=9223372036854775808", 50},
               {"n=99999999999999999999", 50}};
  for (const auto& c : cases) {
    // No case expects -1, so it would reveal a handler that never ran.
    int64_t got = -1;
    OneHandler h([&](Request& req, ResponseWriter& w) {
      got = queryInt(req, "n", 50);
      writeJSON(w, 200, json::object{});
    });
    testing::httpRequest("GET", h.url(std::string("/x?") + c.query));
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(Respond, FormatDur) {
  EXPECT_EQ(formatDur(1500), "1.50 s");
  EXPECT_EQ(formatDur(999), "999 ms");
  EXPECT_EQ(formatDur(1000), "1.00 s");
  EXPECT_EQ(formatDur(0), "0 ms");
  // Seconds are rounded from the double as printf rounds it: 1.005 and 1.015 lie just
  // below their halves, 1.125 is exact and rounds to even.
  for (int64_t ms : std::initializer_list<int64_t>{1005, 1015, 1125, 1135, 2675, 59999, 999999, int64_t(1) << 40, -5}) {
    std::string want =
        ms > 999 ? common::format("%.2f s", double(ms) / 1000.0) : common::format("%lld ms", (long long)ms);
    EXPECT_EQ(formatDur(ms), want) << ms;
  }
}

// The call's log line is what the printf format gives for the same record, byte for byte:
// the console's readers and the tests of corvane.log parse it.
TEST(Respond, CallLogLineIsThePrintfLine) {
  auto printfLine = [](const records::LogEntry& e) {
    std::time_t t = common::Clock::to_time_t(e.Ts);
    std::tm tm{};
    localtime_r(&t, &tm);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    return common::format("[%s] %s %s model=%s channel=%s -> %d (%s) in=%lld out=%lld tok\n", clock,
                          e.Method.c_str(), e.Path.c_str(), e.Model.c_str(), e.Channel.c_str(), e.Status,
                          formatDur(e.DurMS).c_str(), (long long)e.TokensIn, (long long)e.TokensOut);
  };
  records::LogEntry plain;
  plain.Ts = common::Clock::from_time_t(1714527000) + std::chrono::milliseconds(999);
  plain.Method = "POST";
  plain.Path = "/v1/chat/completions";
  plain.Model = "gpt-4o-mini";
  plain.Channel = "main";
  plain.Status = 200;
  plain.DurMS = 12;
  plain.TokensIn = 12;
  plain.TokensOut = 14;
  records::LogEntry failed = plain;  // no channel answered, nothing counted
  failed.Channel.clear();
  failed.Model.clear();
  failed.Status = 502;
  failed.DurMS = 30017;
  failed.TokensIn = failed.TokensOut = 0;
  records::LogEntry odd = plain;  // printf's %s ends at a NUL; wide and negative numbers
  odd.Model = std::string("gpt\0hidden", 10);
  odd.Channel = "渠道 一";
  odd.Path = "/v1/" + std::string(3000, 'p');
  odd.Status = -1;
  odd.TokensIn = INT64_MAX;
  odd.TokensOut = INT64_MIN;
  odd.DurMS = 1005;
  for (const auto& e : {plain, failed, odd}) EXPECT_EQ(callLogLine(e), printfLine(e));
  EXPECT_EQ(callLogLine(odd).find("hidden"), std::string::npos);
}

TEST(Respond, DecodeJSONBodyLimit) {
  std::string outcome;
  OneHandler h([&](Request& req, ResponseWriter& w) {
    auto v = decodeJSONBody(req);
    outcome = v.ok() ? "ok" : "error";
    writeJSON(w, 200, json::object{});
  });
  // The two quotes count too: 2 plus kMaxManagementBody - 2 letters is exactly the limit, and the
  // next body is one byte longer.
  std::string inside = "\"" + std::string(kMaxManagementBody - 2, 'a') + "\"";
  testing::httpRequest("POST", h.url("/"), inside);
  EXPECT_EQ(outcome, "ok");
  std::string over = "\"" + std::string(kMaxManagementBody - 1, 'a') + "\"";
  testing::httpRequest("POST", h.url("/"), over);
  EXPECT_EQ(outcome, "error");
  testing::httpRequest("POST", h.url("/"), "{not json");
  EXPECT_EQ(outcome, "error");
  testing::httpRequest("POST", h.url("/"), "");
  EXPECT_EQ(outcome, "error");
  // The body's first value is what is read; text after it is not.
  testing::httpRequest("POST", h.url("/"), "{\"a\":1}\n{\"b\":2} and more");
  EXPECT_EQ(outcome, "ok");
}

TEST(Respond, WriteJSONEscapesAndEndsWithLineFeed) {
  OneHandler h([&](Request&, ResponseWriter& w) { writeJSON(w, 201, json::object{{"b", "<x>&"}, {"a", 1}}); });
  auto r = testing::httpRequest("GET", h.url("/"));
  EXPECT_EQ(r.status, 201);
  // Members keep the order of insertion, b before a.
  EXPECT_EQ(r.body, "{\"b\":\"\\u003cx\\u003e\\u0026\",\"a\":1}\n");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace corvane::gateway
