// The console's files as a browser sees them: clean page paths, versioned links, entity
// tags, conditional and partial requests, and the 404 forms.
#include <gtest/gtest.h>

#include <regex>

#include "common/crypto.h"
#include "support/http_client.h"

namespace corvane {
namespace {

using testing::httpRequest;
using testing::RunningGateway;

// Each test starts a gateway over a file tree, sends it real HTTP requests and checks status, body
// and headers. Most trees come from a small set of strings held in the test, so expected bodies
// and link versions are computed from the same strings the gateway serves; the last test uses the
// console built into the program. The tree holds views, not copies, so the strings must be edited
// before the tree is made and must outlive the gateway.
const char kPage[] = R"(<html><link rel="stylesheet" href="/style.css"><script src="/app.js"></script></html>)";

// A console of the test's own; the strings live as long as the test.
struct Files {
  // Two pages share the same links and differ in a trailing comment, which tells which page was
  // served. The third has no links, so nothing in it can be rewritten.
  std::map<std::string, std::string> content = {
      {"index.html", std::string(kPage) + "<!--index-->"},
      {"channels.html", std::string(kPage) + "<!--channels-->"},
      {"logs.html", "<html>no links</html>"},
      {"app.js", "console.log('one');\n"},
      {"style.css", "body{color:red}\n"},
  };
  // The views point into content, so a Files object is declared before the gateway that uses its
  // tree and is destroyed after it. Each call builds a new tree over the same strings.
  std::shared_ptr<const webui::FileTree> tree() const {
    std::map<std::string, std::string_view> views;
    for (const auto& [name, text] : content) views.emplace(name, text);
    return std::make_shared<const webui::FileTree>(std::move(views));
  }
};

// Computes the expected link version independently of the gateway: the first 8 hex digits of the
// SHA-256 of the file's content.
std::string version(const std::string& content) { return common::sha256Hex(content).substr(0, 8); }

TEST(StaticFiles, PagePathsAndVersionedLinks) {
  Files files;
  RunningGateway gw(config::Config{}, "", files.tree());
  // Both links gain the version of the file they name, and the rest of the page, down to its
  // closing comment, must come through unchanged.
  std::string want = std::string(R"(<html><link rel="stylesheet" href="/style.css?v=)") + version(files.content["style.css"]) +
                     R"("><script src="/app.js?v=)" + version(files.content["app.js"]) + R"("></script></html><!--index-->)";
  for (const char* path : {"/", "/overview", "/index.html"}) {
    auto r = httpRequest("GET", gw.url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, want) << path;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
    // A page's own path carries no version, so a browser may store it but has to revalidate it
    // with the entity tag before each reuse.
    EXPECT_EQ(r.header("cache-control"), "no-cache") << path;
    // regex_match covers the whole header: 16 hex digits in quotes, with no W/ prefix, hence a
    // strong tag.
    EXPECT_TRUE(std::regex_match(r.header("etag"), std::regex("\"[0-9a-f]{16}\""))) << r.header("etag");
  }
  EXPECT_NE(httpRequest("GET", gw.url("/channels")).body.find("<!--channels-->"), std::string::npos);
  // The version parameter does not matter to the server, nor does the method.
  for (const char* path : {"/app.js", "/app.js?v=00000000", "/app.js?v=anything"}) {
    // A version that does not match the content still gets the current file, so a page cached with
    // old links keeps working.
    auto r = httpRequest("GET", gw.url(path));
    EXPECT_EQ(r.body, files.content["app.js"]) << path;
    EXPECT_EQ(r.header("content-type"), "text/javascript; charset=utf-8");
  }
  EXPECT_EQ(httpRequest("POST", gw.url("/style.css"), "x").body, files.content["style.css"]);
  auto head = httpRequest("HEAD", gw.url("/app.js"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length that GET would send, here 20 bytes, although its own body is empty.
  EXPECT_EQ(head.header("content-length"), std::to_string(files.content["app.js"].size()));
}

TEST(StaticFiles, EntityTagsFollowContent) {
  Files before, after;
  // The new text is as long as the old one, 20 bytes, so a tag made from the size alone would fail
  // this test. The edit comes before tree() is called.
  after.content["app.js"] = "console.log('two');\n";
  RunningGateway a(config::Config{}, "", before.tree());
  RunningGateway same(config::Config{}, "", before.tree());
  RunningGateway b(config::Config{}, "", after.tree());
  auto tag = [](RunningGateway& gw, const char* path) { return httpRequest("GET", gw.url(path)).header("etag"); };
  // Two separate instances over equal content must agree, so tags cannot depend on start time or
  // on anything else private to one instance.
  for (const char* path : {"/", "/app.js", "/style.css", "/logs"}) EXPECT_EQ(tag(a, path), tag(same, path)) << path;
  // The script changed: its tag and the tags of the pages that link it change; the style
  // sheet and a page without links keep theirs.
  EXPECT_NE(tag(a, "/app.js"), tag(b, "/app.js"));
  // The page's source text is the same in both trees. Its tag differs because the page as served
  // contains the new version of app.js.
  EXPECT_NE(tag(a, "/"), tag(b, "/"));
  EXPECT_NE(tag(a, "/channels"), tag(b, "/channels"));
  EXPECT_EQ(tag(a, "/style.css"), tag(b, "/style.css"));
  EXPECT_EQ(tag(a, "/logs"), tag(b, "/logs"));
  // A second request costs a lookup and gives the same answer.
  EXPECT_EQ(tag(a, "/"), tag(a, "/overview"));
}

TEST(StaticFiles, ConditionalRequests) {
  Files files;
  RunningGateway gw(config::Config{}, "", files.tree());
  std::string etag = httpRequest("GET", gw.url("/channels")).header("etag");
  // If-None-Match may hold one tag, a list or a star, and a W/ prefix does not prevent a match. A
  // match means 304 for GET and HEAD but 412 for POST. The tag of zeros stands for one that does
  // not match.
  struct Case {
    const char* method;
    std::string ifNoneMatch;
    long status;
  } cases[] = {
      {"GET", etag, 304},
      {"HEAD", etag, 304},
      {"GET", "W/" + etag, 304},
      {"GET", "\"0000000000000000\", " + etag, 304},
      {"GET", "*", 304},
      {"GET", "\"0000000000000000\"", 200},
      {"POST", etag, 412},
  };
  for (const auto& c : cases) {
    auto r = httpRequest(c.method, gw.url("/channels"), "", {"If-None-Match: " + c.ifNoneMatch});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.ifNoneMatch;
    // A 304 has no body but repeats the tag, so that the browser can keep it with its stored copy.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("etag"), etag);
    }
  }
}

TEST(StaticFiles, RangeRequests) {
  Files files;
  // Sixteen bytes, each different, so a wrong offset shows up in the body. The last valid offset
  // is 15.
  files.content["app.js"] = "0123456789abcdef";
  RunningGateway gw(config::Config{}, "", files.tree());
  std::string etag = httpRequest("GET", gw.url("/app.js")).header("etag");
  // Both ends of a range are inclusive: 2-5 is four bytes, -3 is the last three (13 to 15), and
  // 14-99 is cut to 14-15. A start of 16 lies past the end and gives 416. An If-Range tag that
  // does not match, or a unit other than bytes, yields the whole file with no Content-Range.
  struct Case {
    std::vector<std::string> headers;
    long status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {{"Range: bytes=2-5"}, 206, "2345", "bytes 2-5/16"},
      {{"Range: bytes=10-"}, 206, "abcdef", "bytes 10-15/16"},
      {{"Range: bytes=-3"}, 206, "def", "bytes 13-15/16"},
      {{"Range: bytes=14-99"}, 206, "ef", "bytes 14-15/16"},
      {{"Range: bytes=16-20"}, 416, "", "bytes */16"},
      {{"Range: bytes=2-5", "If-Range: " + etag}, 206, "2345", "bytes 2-5/16"},
      {{"Range: bytes=2-5", "If-Range: \"0000000000000000\""}, 200, "0123456789abcdef", ""},
      {{"Range: bytes=0-1,4-5"}, 200, "0123456789abcdef", ""},  // several ranges: the whole file
      {{"Range: lines=1-2"}, 200, "0123456789abcdef", ""},
  };
  for (const auto& c : cases) {
    auto r = httpRequest("GET", gw.url("/app.js"), "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers[0];
    // The table states no body for 416, so that case is checked by status and Content-Range alone.
    if (c.status != 416) EXPECT_EQ(r.body, c.body) << c.headers[0];
    EXPECT_EQ(r.header("content-range"), c.contentRange) << c.headers[0];
  }
}

TEST(StaticFiles, NotFound) {
  Files files;
  RunningGateway gw(config::Config{}, "", files.tree());
  // /verify is missing here because this tree has no verify.html. /index.html/ shows that a
  // trailing slash is not stripped, and /channels/x that a page has no paths below it.
  for (const char* path : {"/nothing", "/verify", "/a/b", "/channels/x", "/index.html/"}) {
    auto r = httpRequest("GET", gw.url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << path;
  }
  // With a null tree the gateway still starts and answers, and even the start page is a 404.
  RunningGateway bare(config::Config{}, "", nullptr);
  EXPECT_EQ(httpRequest("GET", bare.url("/")).body, "404 page not found\n");
}

TEST(StaticFiles, EmbeddedConsole) {
  config::Config doc;
  doc.AccessKey = "sekret";
  // Without a third argument the gateway serves its built-in console. The access key is set to
  // show that these files are served without it.
  RunningGateway gw(doc, "");
  const std::pair<const char*, const char*> pages[] = {
      {"/", "overview"},    {"/channels", "channels"}, {"/models", "models"},     {"/usage", "usage"},
      {"/verify", "verify"}, {"/privacy", "privacy"},  {"/settings", "settings"}, {"/logs", "logs"},
  };
  for (const auto& [path, key] : pages) {
    auto r = httpRequest("GET", gw.url(path));  // no key: console files are open
    // ASSERT stops the test at the first page that is missing, since the body checks below would
    // then say nothing useful.
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_NE(r.body.find(std::string("data-page=\"") + key + "\""), std::string::npos) << path;
    EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(href="/style\.css\?v=[0-9a-f]{8}")"))) << path;
    EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(src="/app\.js\?v=[0-9a-f]{8}")"))) << path;
  }
  // A second start of the program recognises a running instance by its start page.
  EXPECT_NE(httpRequest("GET", gw.url("/")).body.substr(0, 512).find("Corvane"), std::string::npos);
  EXPECT_EQ(httpRequest("GET", gw.url("/app.js")).status, 200);
  EXPECT_EQ(httpRequest("GET", gw.url("/style.css")).header("content-type"), "text/css; charset=utf-8");
}

}  // namespace
}  // namespace corvane
