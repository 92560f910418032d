/*
 * Drives the configuration document through its whole cycle: JSON text is decoded onto a default
 * document, normalised, used, then encoded and written back through a temporary file. The
 * file-based tests share a fixture with a private directory and go through Load and SaveAtomic,
 * while the rest call the decoder, encoder or normaliser directly to see one stage alone. Order
 * matters in that cycle: decoding settles which members were absent, and normalisation then fills
 * gaps, stamps records and rebuilds the derived privacy items. Loading changes the document in
 * memory and leaves the file as it was, so generated values last only once the document is saved.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "common/crypto.h"
#include "common/strings.h"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp per test, removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/corvane-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name = "config.json") const { return dir_ + "/" + name; }

  std::string write(const std::string& text, const std::string& name = "config.json") const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the path is handed to a reader.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }

  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Writes the text to the default path and loads it, replacing what an earlier call wrote there.
  // A function that returns a value cannot use ASSERT, so a failed load is recorded and an empty
  // Config is returned to let the caller go on.
  Config load(const std::string& text) {
    auto r = Load(write(text));
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r.value() : Config{};
  }

  std::string dir_;
};

// A missing file is not an error: the result equals Config{} and has not been normalised. That is
// why Hint and Auto are still absent here, whereas a file without them has Auto filled in on load.
TEST_F(ConfigFileTest, MissingFileGivesTheDefaultDocumentAndWritesNothing) {
  auto r = Load(path());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const Config& c = r.value();
  EXPECT_EQ(c.Port, 8787);
  EXPECT_EQ(c.AccessKey, "");
  EXPECT_EQ(c.MaxBody, 33554432);
  EXPECT_TRUE(c.Channels.empty());
  EXPECT_FALSE(c.Privacy.Enabled);
  EXPECT_TRUE(c.Privacy.Items.empty());
  EXPECT_TRUE(c.Verify.Passive);
  EXPECT_FALSE(c.Verify.ProbeOn);
  EXPECT_EQ(c.Verify.ProbeMin, 0);
  EXPECT_TRUE(c.AutoFetchModels);
  EXPECT_EQ(c.AutoFetchMinutes, 0);
  EXPECT_TRUE(c.LogDetailPersist);
  EXPECT_EQ(c.LogDetailKeep, 100);
  // Not normalised: the optional privacy members stay absent, and still read as their meaning.
  EXPECT_FALSE(c.Privacy.Hint.has_value());
  EXPECT_FALSE(c.Privacy.Auto.has_value());
  EXPECT_TRUE(c.Privacy.HintOn());
  EXPECT_FALSE(c.Privacy.AutoOn());
  EXPECT_EQ(c, Config{});
  // Loading must not create the file it failed to find.
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Only a missing file yields defaults. Other read failures are returned, and without the
// parse-failure prefix, so the two kinds of error can be told apart.
TEST_F(ConfigFileTest, UnreadableFileReturnsTheReadError) {
  fs::create_directory(path());  // a directory where the file should be
  auto r = Load(path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.find("解析配置"), std::string::npos) << r.error().message;
}

// A value out of range does not fail the load; it is replaced. Port falls back to 8787 outside 1
// to 65535, max_body to 32 MiB below 1, and log_detail_keep to 100 below 1, but a high
// log_detail_keep is cut to its limit, so 1000 becomes 500. The member pointer lets one table
// cover four settings.
TEST_F(ConfigFileTest, LoadBoundsTheNumericSettings) {
  struct Case {
    const char* json;
    int64_t Config::*member;
    int64_t want;
  } cases[] = {
      {R"({"port": 0})", &Config::Port, 8787},
      {R"({"port": 70000})", &Config::Port, 8787},
      {R"({"port": -1})", &Config::Port, 8787},
      {R"({"port": 65535})", &Config::Port, 65535},
      {R"({"port": 1})", &Config::Port, 1},
      {R"({"max_body": -1})", &Config::MaxBody, 33554432},
      {R"({"max_body": 0})", &Config::MaxBody, 33554432},
      {R"({"max_body": 1})", &Config::MaxBody, 1},
      {R"({"log_detail_keep": 1000})", &Config::LogDetailKeep, 500},
      {R"({"log_detail_keep": 500})", &Config::LogDetailKeep, 500},
      {R"({"log_detail_keep": 0})", &Config::LogDetailKeep, 100},
      {R"({"log_detail_keep": -7})", &Config::LogDetailKeep, 100},
      {R"({"log_detail_keep": 1})", &Config::LogDetailKeep, 1},
      {R"({"auto_fetch_minutes": -5})", &Config::AutoFetchMinutes, 0},
      {R"({"auto_fetch_minutes": 30})", &Config::AutoFetchMinutes, 30},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.json).*c.member, c.want) << c.json;
}

// Whether the verify settings survive depends on the raw text holding "verify" with both quotes,
// not on which key was decoded. In the fourth row a channel name supplies that text, so
// passive=false from the "VERIFY" key stands. In the fifth, "verify me" has no quote after the
// word, so the settings return to passive on and probing off.
TEST_F(ConfigFileTest, VerifySettingsResetUnlessTheQuotedWordAppears) {
  struct Case {
    const char* json;
    bool passive;
    bool probeOn;
  } cases[] = {
      // Older files without the member get passive checks on.
      {R"({"port": 8787})", true, false},
      {R"({"verify": {"passive": false, "probe_on": true}})", false, true},
      // Decoded through a differently cased key, but the writer's spelling is absent.
      {R"({"Verify": {"passive": false, "probe_on": true}})", true, false},
      // The quoted word anywhere, even inside a value, lets the decoded members stand.
      {R"({"channels": [{"name": "verify"}], "VERIFY": {"passive": false}})", false, false},
      // The word inside a longer text is not enough.
      {R"({"access_key": "verify me", "VERIFY": {"passive": false}})", true, false},
  };
  for (const auto& c : cases) {
    Config cfg = load(c.json);
    EXPECT_EQ(cfg.Verify.Passive, c.passive) << c.json;
    EXPECT_EQ(cfg.Verify.ProbeOn, c.probeOn) << c.json;
  }
}

// One bad member rejects the whole document instead of being skipped. Integers must be written
// without fraction or exponent, so 1.0 and 1e3 fail although their values are whole, and
// 9223372036854775808 fails for being one above the 64-bit maximum. Type errors name the member by
// its path, with array positions counted from 0.
TEST_F(ConfigFileTest, UndecodableFilesFailTheWholeLoad) {
  struct Case {
    const char* text;
    const char* detail;  // expected somewhere in the reason
  } cases[] = {
      {R"({"port": "8787"})", "\"port\""},
      {R"({"port": 1.5})", "\"port\""},
      {R"({"port": 1.0})", "\"port\""},
      {R"({"max_body": 1e3})", "\"max_body\""},
      {R"({"max_body": 9223372036854775808})", "\"max_body\""},
      {R"({"auto_fetch_models": 1})", "\"auto_fetch_models\""},
      {R"({"channels": {}})", "\"channels\""},
      {R"({"channels": [{"name": "a"}, {"priority": "1"}]})", "\"channels[1].priority\""},
      {R"({"privacy": {"hint": "yes"}})", "\"privacy.hint\""},
      {R"({"resources": [{"fields": {"host": 1}}]})", "\"resources[0].fields.host\""},
      {R"({"verify": {"extra_questions": [{"expected": "a"}]}})", "\"verify.extra_questions[0].expected\""},
      {R"([1, 2])", "object"},
      {"", ""},
      {"\xEF\xBB\xBF{}", ""},
      {R"({"port": 1} {})", ""},
      {R"({"port": 1,})", ""},
  };
  for (const auto& c : cases) {
    std::string p = write(c.text);
    auto r = Load(p);
    ASSERT_FALSE(r.ok()) << c.text;
    const std::string& msg = r.error().message;
    std::string prefix = "解析配置 " + p + " 失败: ";
    EXPECT_EQ(msg.substr(0, prefix.size()), prefix) << msg;
    // Rows with an empty detail match any text in the search below, so this check is what requires
    // them to give a reason.
    EXPECT_GT(msg.size(), prefix.size()) << "no reason given for " << c.text;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
  }
}

// A top-level null counts as a document that sets nothing, unlike an array or an empty file, which
// are errors.
TEST_F(ConfigFileTest, TopLevelNullLoadsAsDefaults) {
  Config cfg = load("null");
  EXPECT_EQ(cfg.Port, 8787);
  EXPECT_TRUE(cfg.Verify.Passive);
}

// "PORT" and "port" are the same member and are applied in file order, so 4321 replaces 1234. The
// "verify" key is in lower case on purpose: any other spelling would reset the probe settings
// checked below. Name and base URL come back trimmed because Load also normalises.
TEST_F(ConfigFileTest, MemberNamesMatchIgnoringLetterCaseAndTheLastDuplicateWins) {
  Config cfg = load(R"({
    "PORT": 1234, "Access_Key": "k1", "port": 4321,
    "Channels": [{"NAME": " a ", "Base_URL": "http://x/", "Models": ["m"], "ENABLED": true}],
    "verify": {"Probe_On": true, "PROBE_MIN": 5}
  })");
  EXPECT_EQ(cfg.Port, 4321);
  EXPECT_EQ(cfg.AccessKey, "k1");
  ASSERT_EQ(cfg.Channels.size(), 1u);
  EXPECT_EQ(cfg.Channels[0].Name, "a");
  EXPECT_EQ(cfg.Channels[0].BaseURL, "http://x");
  EXPECT_EQ(cfg.Channels[0].Models, std::vector<std::string>{"m"});
  EXPECT_TRUE(cfg.Channels[0].Enabled);
  EXPECT_TRUE(cfg.Verify.ProbeOn);
  EXPECT_EQ(cfg.Verify.ProbeMin, 5);
}

TEST_F(ConfigFileTest, NullLeavesScalarsAtTheirDefaults) {
  Config cfg = load(R"({"port": null, "access_key": null, "auto_fetch_models": null,
                        "channels": null, "verify": null, "privacy": {"items": null, "auto": null}})");
  EXPECT_EQ(cfg.Port, 8787);
  EXPECT_EQ(cfg.AccessKey, "");
  EXPECT_TRUE(cfg.AutoFetchModels);
  EXPECT_TRUE(cfg.Channels.empty());
  // The quoted word is in the file, so no reset takes place; passive stays on because null left
  // the default alone.
  EXPECT_TRUE(cfg.Verify.Passive);
  // Absent after decoding, then created by normalisation with its defaults.
  EXPECT_EQ(cfg.Privacy.Auto, PrivacyAuto{});
}

// Saving encodes the decoded record and not the original text, so members the decoder does not
// know cannot survive a load followed by a save.
TEST_F(ConfigFileTest, UnknownMembersAreDroppedAtTheNextSave) {
  Config cfg = load(R"({"mystery": {"x": 1}, "port": 9000,
                        "channels": [{"name": "a", "secret_extra": true}],
                        "privacy": {"enabled": true, "also_unknown": 1}})");
  EXPECT_EQ(cfg.Port, 9000);
  EXPECT_TRUE(cfg.Privacy.Enabled);
  // SaveAtomic returns an optional error, so an empty result means success and the negation reads
  // as "saved".
  ASSERT_TRUE(!SaveAtomic(path(), cfg));
  std::string text = read(path());
  EXPECT_EQ(text.find("mystery"), std::string::npos);
  EXPECT_EQ(text.find("secret_extra"), std::string::npos);
  EXPECT_EQ(text.find("also_unknown"), std::string::npos);
  EXPECT_NE(text.find("\"port\": 9000"), std::string::npos);
}

// IDs and timestamps are made up in memory when they are missing. Two loads of the same file
// therefore disagree on the ID, and code that needs a stable one has to save after loading. Values
// already in the file are kept, as created_at shows.
TEST_F(ConfigFileTest, RecordsWithoutIdentityGetItAtEveryLoad) {
  std::string p = write(R"({"channels": [{"name": "a"}], "resources": [{"kind": "custom", "name": "r",
                            "fields": {"value": "v"}, "created_at": "2024-01-01T00:00:00Z"}]})");
  auto first = Load(p);
  auto second = Load(p);
  ASSERT_TRUE(first.ok() && second.ok());
  const Channel& ch = first->Channels.at(0);
  EXPECT_TRUE(std::regex_match(ch.ID, std::regex("[0-9a-f]{12}"))) << ch.ID;
  EXPECT_FALSE(ch.CreatedAt.empty());
  EXPECT_FALSE(ch.UpdatedAt.empty());
  EXPECT_NE(ch.ID, second->Channels.at(0).ID);
  const Resource& r = first->Resources.at(0);
  EXPECT_EQ(r.ID.size(), 12u);
  EXPECT_NE(r.ID, second->Resources.at(0).ID);
  EXPECT_EQ(r.CreatedAt, "2024-01-01T00:00:00Z");  // kept when present
  EXPECT_FALSE(r.UpdatedAt.empty());
  EXPECT_EQ(read(p).find("\"id\""), std::string::npos) << "Load must not rewrite the file";
}

// Old privacy items move into the resource list, and their type picks the kind: server_ip becomes
// server and key becomes apikey. The item list is then empty, so saving and loading again does not
// convert them twice. The enabled flag moves along with each.
TEST_F(ConfigFileTest, LegacyPrivacyItemsBecomeResourcesAtLoad) {
  Config cfg = load(R"({"privacy": {"enabled": true, "items": [
      {"name": "db", "value": "10.0.0.5", "type": "server_ip", "enabled": true},
      {"name": "k", "value": "sk-123", "type": "key", "enabled": false}]}})");
  EXPECT_TRUE(cfg.Privacy.Items.empty());
  ASSERT_EQ(cfg.Resources.size(), 2u);
  EXPECT_EQ(cfg.Resources[0].Kind, "server");
  EXPECT_EQ(cfg.Resources[0].ID.size(), 12u);  // the second normalisation gave them identity
  EXPECT_FALSE(cfg.Resources[0].CreatedAt.empty());
  EXPECT_EQ(cfg.Resources[1].Kind, "apikey");
  EXPECT_FALSE(cfg.Resources[1].Enabled);
  // Only the enabled resource reaches the shield, through the derived items.
  ASSERT_EQ(cfg.Privacy.Derived.size(), 1u);
  EXPECT_EQ(cfg.Privacy.Derived[0].Value, "10.0.0.5");
  EXPECT_EQ(cfg.Privacy.Derived[0].Replacement, "192.0.2.1");
}

// Pins the file byte for byte: member order, two-space indent, escaped angle brackets and
// ampersand, and no newline at the end. Empty lists are not treated alike: items and
// allowed_origins appear as [], while resources and extra_questions are left out when empty.
TEST_F(ConfigFileTest, SavedFileHasTheExactLayout) {
  Config cfg;
  cfg.AccessKey = "<b>&";
  Channel ch;
  ch.ID = "0123456789ab";
  ch.Name = "主线";
  ch.Kind = "openai";
  ch.BaseURL = "https://api.example.com";
  ch.APIKey = "sk";
  ch.Models = {"gpt-4o"};
  ch.Enabled = true;
  ch.Priority = 10;
  ch.TimeoutSec = 900;
  ch.FirstByteSec = 120;
  ch.StreamIdleSec = 600;
  ch.CreatedAt = "2024-05-01T09:30:00+08:00";
  ch.UpdatedAt = "2024-05-01T09:30:00+08:00";
  cfg.Channels.push_back(ch);
  // Saving does not normalise, as the unchanged updated_at in the expected text shows, so both
  // optional members are set here to make them appear in the output.
  cfg.Privacy.Hint = true;
  cfg.Privacy.Auto = PrivacyAuto{};
  ASSERT_TRUE(!SaveAtomic(path(), cfg));
  const char* want = R"({
  "port": 8787,
  "access_key": "\u003cb\u003e\u0026",
  "max_body": 33554432,
  "channels": [
    {
      "id": "0123456789ab",
      "name": "主线",
      "kind": "openai",
      "base_url": "https://api.example.com",
      "api_key": "sk",
      "auth_mode": "",
      "models": [
        "gpt-4o"
      ],
      "catch_all": false,
      "enabled": true,
      "priority": 10,
      "timeout_sec": 900,
      "first_byte_sec": 120,
      "stream_idle_sec": 600,
      "note": "",
      "created_at": "2024-05-01T09:30:00+08:00",
      "updated_at": "2024-05-01T09:30:00+08:00"
    }
  ],
  "privacy": {
    "enabled": false,
    "items": [],
    "hint": true,
    "auto": {
      "enabled": false,
      "ipv4": true,
      "ipv6": true,
      "email": true,
      "phone": true,
      "mac": true,
      "key": true,
      "host_port": true
    }
  },
  "verify": {
    "passive": true,
    "probe_on": false,
    "probe_min": 0
  },
  "auto_fetch_models": true,
  "auto_fetch_minutes": 0,
  "log_detail_persist": true,
  "log_detail_keep": 100,
  "allowed_origins": []
})";
  EXPECT_EQ(read(path()), want);
  EXPECT_EQ(encodeConfig(cfg), want);

  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  // The file holds API keys in clear text, so just the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A successful save leaves no temporary file beside the document.
  EXPECT_FALSE(fs::exists(path() + ".tmp"));

  auto back = Load(path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->AccessKey, "<b>&");
}

// The first save has to create a/b, and the second has to replace an existing file, which is the
// usual case in a running program.
TEST_F(ConfigFileTest, SaveCreatesMissingDirectoriesAndReplacesTheFile) {
  std::string p = dir_ + "/a/b/config.json";
  Config cfg;
  cfg.Port = 1000;
  ASSERT_TRUE(!SaveAtomic(p, cfg));
  cfg.Port = 2000;
  ASSERT_TRUE(!SaveAtomic(p, cfg));
  auto back = Load(p);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Port, 2000);
}

// New content goes to a temporary file first, so a failure at that step must be reported and leave
// the old document untouched, down to its original spacing.
TEST_F(ConfigFileTest, SaveFailureLeavesThePreviousFile) {
  std::string p = write(R"({"port": 1111})");
  fs::create_directory(p + ".tmp");  // the temporary file cannot be created
  Config cfg;
  cfg.Port = 2222;
  EXPECT_TRUE(SaveAtomic(p, cfg).has_value());
  EXPECT_EQ(read(p), R"({"port": 1111})");
}

// A document using every record and optional member, normalised as SaveConfig leaves it.
Config fullDocument() {
  // The second channel leaves kind, priority and timeout unset so that normalisation has defaults
  // to fill in, and the note holds U+2028 to take a character the writer escapes through the round
  // trip.
  Config c;
  c.Port = 9001;
  c.AccessKey = "access <&>";
  c.MaxBody = 1024;
  Channel a;
  a.Name = "Anthropic 主";
  a.Kind = "anthropic";
  a.BaseURL = "https://api.anthropic.com/v1";
  a.APIKey = "sk-ant";
  a.AuthMode = "x-api-key";
  a.Models = {"claude-3", "claude-4"};
  a.Enabled = true;
  a.Priority = 3;
  a.TimeoutSec = 60;
  a.Note = "note \u2028 line";
  Channel b;
  b.Name = "any";
  b.BaseURL = "http://localhost:8080";
  b.APIKey = "k";
  b.CatchAll = true;
  c.Channels = {a, b};
  c.Privacy.Enabled = true;
  c.Privacy.Hint = false;
  // Alternating values make a mix-up of two neighbouring members in the encoder or decoder show up
  // as a difference.
  c.Privacy.Auto = PrivacyAuto{true, false, true, false, true, false, true, false};
  c.Verify = {false, true, 15, {{"What is 2+2?", {"4", "four"}, "arith"}, {"Capital of France?", {"Paris"}, ""}}};
  Resource srv;
  srv.Kind = "server";
  srv.Name = "生产";
  srv.Fields = {{"host", "10.1.2.3"}, {"port", "22"}, {"password", "pw"}};
  srv.Note = "rack 4";
  srv.Enabled = true;
  Resource cus;
  cus.Kind = "custom";
  cus.Name = "token";
  cus.Fields = {{"value", "abc"}, {"replacement", "XYZ-1"}};
  cus.Enabled = true;
  c.Resources = {srv, cus};
  c.AutoFetchModels = false;
  c.AutoFetchMinutes = 45;
  c.LogDetailPersist = false;
  c.LogDetailKeep = 250;
  // This assigns IDs and creation times before the document is saved. Without them Load would
  // invent its own, and the loaded document could not equal the saved one.
  normalize(c);
  return c;
}

TEST_F(ConfigFileTest, FullDocumentSurvivesSaveAndLoad) {
  Config saved = fullDocument();
  ASSERT_TRUE(!SaveAtomic(path(), saved));
  auto loaded = Load(path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  Config got = loaded.value();
  // Loading normalises, which stamps updated_at with the load time.
  ASSERT_EQ(got.Channels.size(), saved.Channels.size());
  ASSERT_EQ(got.Resources.size(), saved.Resources.size());
  // The sizes were asserted equal above, so the index is valid in both lists. UpdatedAt is the one
  // member copied over; everything else still takes part in the comparison.
  for (size_t i = 0; i < got.Channels.size(); ++i) got.Channels[i].UpdatedAt = saved.Channels[i].UpdatedAt;
  for (size_t i = 0; i < got.Resources.size(); ++i) got.Resources[i].UpdatedAt = saved.Resources[i].UpdatedAt;
  EXPECT_EQ(got, saved);
  EXPECT_EQ(encodeConfig(got), encodeConfig(saved));
  ASSERT_EQ(got.Privacy.Derived.size(), 3u);  // host, password, custom value; never the port
  // Derived items follow resource order, so the custom value comes third, after the server's two.
  // Its own replacement field is used instead of a generated text.
  EXPECT_EQ(got.Privacy.Derived[2].Replacement, "XYZ-1");
}

// Works below Load, with no normalisation, because that would turn the stored items into
// resources. Hint is set to false to prove that a present false is written and does not come back
// as absent.
TEST(ConfigDecode, StoredItemsAndOptionalsRoundTripThroughTheEncoder) {
  Privacy p;
  p.Enabled = true;
  p.Items = {{"a", "v1", "other", "manual", "rep-1", true}, {"b", "v2", "key", "", "", false}};
  p.Hint = false;
  p.Auto = PrivacyAuto{true, false, false, true, true, false, false, true};
  // Filled so that the encoder has something to leave out; an empty list would prove nothing.
  p.Derived = {{"d", "dv", "key", "", "x", true}};
  Privacy back;
  ASSERT_TRUE(!decodeInto(json::value(encode(p)), back));
  EXPECT_EQ(back.Items, p.Items);
  EXPECT_EQ(back.Hint, p.Hint);
  EXPECT_EQ(back.Auto, p.Auto);
  EXPECT_TRUE(back.Derived.empty()) << "derived items are never written";
}

// The record is filled beforehand so that the effect of null can be seen. For a plain number null
// means no change, and Port stays 1234; for lists, maps and optionals it means clear, so Hint goes
// from false to absent and not to some default.
TEST(ConfigDecode, NullEmptiesListsAndOptionalsButLeavesOtherMembers) {
  Config c;
  c.Port = 1234;
  c.Channels.resize(2);
  c.Privacy.Hint = false;
  c.Privacy.Auto = PrivacyAuto{};
  c.Privacy.Items.resize(1);
  c.Resources.resize(1);
  c.Resources[0].Fields["host"] = "h";
  auto v = json::parse(R"({"port": null, "channels": null, "privacy": {"hint": null, "auto": null, "items": null},
                           "resources": [{"fields": null, "name": null}]})");
  ASSERT_TRUE(!decodeInto(v, c));
  EXPECT_EQ(c.Port, 1234);
  EXPECT_TRUE(c.Channels.empty());
  EXPECT_FALSE(c.Privacy.Hint.has_value());
  EXPECT_FALSE(c.Privacy.Auto.has_value());
  EXPECT_TRUE(c.Privacy.Items.empty());
  ASSERT_EQ(c.Resources.size(), 1u);
  EXPECT_TRUE(c.Resources[0].Fields.empty());
}

// Null succeeds and leaves the earlier port in place. A wrong type at the top has no member path
// to report, while a nested one does: models[1] is the number after "a".
TEST(ConfigDecode, TopLevelValues) {
  Config c;
  c.Port = 42;
  EXPECT_FALSE(decodeInto(json::value(nullptr), c).has_value());
  EXPECT_EQ(c.Port, 42);
  auto err = decodeInto(json::value("text"), c);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "json: expected object, got string");
  Channel ch;
  auto bad = decodeJSON(R"({"models": ["a", 3]})", ch);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->message, "json: \"models[1]\": expected string, got number");
}

// Both ends of the signed 64-bit range are accepted and the next integer beyond either is refused,
// neither clamped nor rounded.
TEST(ConfigDecode, IntegerRange) {
  struct Case {
    const char* json;
    bool ok;
    int64_t want;
  } cases[] = {
      {R"({"probe_min": 9223372036854775807})", true, INT64_MAX},
      {R"({"probe_min": -9223372036854775808})", true, INT64_MIN},
      {R"({"probe_min": -0})", true, 0},
      {R"({"probe_min": 9223372036854775808})", false, 0},
      {R"({"probe_min": -9223372036854775809})", false, 0},
      {R"({"probe_min": 2.0})", false, 0},
      {R"({"probe_min": 1E2})", false, 0},
      {R"({"probe_min": true})", false, 0},
  };
  for (const auto& c : cases) {
    Verify v;
    // A start value that no row expects: a failed decode has to leave it at 7, and a successful
    // one visibly replaces it, even with 0.
    v.ProbeMin = 7;
    auto err = decodeJSON(c.json, v);
    EXPECT_EQ(!err, c.ok) << c.json << (err ? " " + err->message : "");
    if (c.ok) {
      EXPECT_EQ(v.ProbeMin, c.want) << c.json;
    } else if (err) {
      EXPECT_EQ(v.ProbeMin, 7) << c.json;
      EXPECT_NE(err->message.find("\"probe_min\""), std::string::npos) << err->message;
    }
  }
}

// A nested object of the file fills a record that starts from zero values, as the
// document itself starts from the default document: members it leaves out are false, 0 or
// empty, whatever defaults the record has elsewhere.
TEST_F(ConfigFileTest, NestedObjectsStartFromZeroValues) {
  // Builds the expected record from two flags, the main switch and one value shared by the seven
  // kinds. An auto object that says just "enabled" is autoOf(true, false), while a missing one is
  // autoOf(false, true).
  auto autoOf = [](bool enabled, bool kinds) { return PrivacyAuto{enabled, kinds, kinds, kinds, kinds, kinds, kinds, kinds}; };
  struct Case {
    const char* json;
    std::function<void(const Config&)> check;
  } cases[] = {
      {R"({"privacy": {"auto": {"enabled": true}}})",
       [&](const Config& c) {
         // The optional equals a plain record only if it holds a value, so this also proves that
         // Auto is present.
         EXPECT_EQ(c.Privacy.Auto, autoOf(true, false));
         // The main switch alone decides AutoOn, even with the seven kinds off.
         EXPECT_TRUE(c.Privacy.AutoOn());
       }},
      {R"({"privacy": {"auto": {"enabled": true, "EMAIL": true}}})",
       [&](const Config& c) {
         auto want = autoOf(true, false);
         want.Email = true;
         EXPECT_EQ(c.Privacy.Auto, want);
       }},
      {R"({"privacy": {"auto": {}}})", [&](const Config& c) { EXPECT_EQ(c.Privacy.Auto, autoOf(false, false)); }},
      // Only an absent record as a whole is filled in, by normalisation.
      {R"({"privacy": {"enabled": true}})", [&](const Config& c) { EXPECT_EQ(c.Privacy.Auto, autoOf(false, true)); }},
      {R"({"privacy": {"auto": null}})", [&](const Config& c) { EXPECT_EQ(c.Privacy.Auto, autoOf(false, true)); }},
      // A member of the default document keeps that document's values.
      {R"({"verify": {"probe_on": true}})",
       [&](const Config& c) {
         // The file does not mention passive; it stays on because verify is decoded onto the
         // default document and not onto a zeroed record.
         EXPECT_TRUE(c.Verify.Passive);
         EXPECT_TRUE(c.Verify.ProbeOn);
       }},
      {R"({"channels": [{"name": "a", "base_url": "http://h"}]})",
       [&](const Config& c) {
         ASSERT_EQ(c.Channels.size(), 1u);
         EXPECT_FALSE(c.Channels[0].Enabled);
         EXPECT_FALSE(c.Channels[0].CatchAll);
       }},
      {R"({"verify": {"extra_questions": [{"prompt": "p", "expected": ["a"]}]}})",
       [&](const Config& c) {
         ASSERT_EQ(c.Verify.Extra.size(), 1u);
         EXPECT_EQ(c.Verify.Extra[0].Note, "");
       }},
  };
  for (const auto& c : cases) {
    // The checks sit in lambdas shared by one loop, so the trace tells which document failed. A
    // fatal assertion in a lambda leaves just that lambda, and the next case still runs.
    SCOPED_TRACE(c.json);
    c.check(load(c.json));
  }
}

// Existing IDs and creation times are kept, but updated_at is replaced on each normalisation, even
// for a record that did not change. Channels stay in document order and are not sorted by name, as
// z, a, m shows.
TEST(ConfigNormalize, StampsRecordsAndKeepsOrder) {
  Config c;
  c.Channels.resize(3);
  c.Channels[0].Name = "z";
  c.Channels[1].Name = "a";
  c.Channels[1].ID = "keep";
  c.Channels[1].CreatedAt = "2020-01-01T00:00:00Z";
  c.Channels[1].UpdatedAt = "2020-01-01T00:00:00Z";
  c.Channels[2].Name = "m";
  normalize(c);
  ASSERT_EQ(c.Channels.size(), 3u);
  EXPECT_EQ(c.Channels[0].Name, "z");
  EXPECT_EQ(c.Channels[1].Name, "a");
  EXPECT_EQ(c.Channels[2].Name, "m");
  EXPECT_EQ(c.Channels[1].ID, "keep");
  EXPECT_EQ(c.Channels[1].CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_NE(c.Channels[1].UpdatedAt, "2020-01-01T00:00:00Z");
  EXPECT_NE(c.Channels[0].ID, c.Channels[2].ID);
  EXPECT_EQ(c.Channels[0].Priority, 10);  // channel normalisation applied
}

// Derived items are rebuilt from the resources and not added to what is there: the stale entry
// vanishes, and switching the only resource off empties the list on the next call. Code that edits
// resources has to normalise again before the derived items reflect it.
TEST(ConfigNormalize, DerivedItemsFollowTheResources) {
  Config c;
  Resource r;
  r.Kind = "apikey";
  r.Name = "openai";
  r.Fields = {{"key", "sk-1"}};
  r.Enabled = true;
  c.Resources = {r};
  c.Privacy.Derived = {{"stale", "old", "key", "", "", true}};
  normalize(c);
  ASSERT_EQ(c.Privacy.Derived.size(), 1u);
  EXPECT_EQ(c.Privacy.Derived[0].Name, "openai · API Key");
  // With no replacement given, an API key is replaced by its MD5 in hex, so the same key gets the
  // same text each time.
  EXPECT_EQ(c.Privacy.Derived[0].Replacement, common::md5Hex("sk-1"));
  c.Resources[0].Enabled = false;
  normalize(c);
  EXPECT_TRUE(c.Privacy.Derived.empty());
}

// The offset may be Z or numeric because the result depends on the time zone of the machine
// running the test.
TEST(ConfigHelpers, IdentifiersAndTimestamps) {
  std::string a = NewID(), b = NewID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
  std::string now = nowStr();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << now;
}

// Model names come from enabled channels that are not catch-alls, so "hidden" and "ca-model" are
// left out. They are lower-cased, merged and sorted, which turns GPT-4o and gpt-4o into one entry.
TEST(ConfigUniqueModels, NamesFromExplicitChannelsAndSortedCatchAlls) {
  auto channel = [](std::string name, std::vector<std::string> models, bool enabled, bool catchAll, int64_t prio) {
    Channel c;
    c.Name = std::move(name);
    c.Models = std::move(models);
    c.Enabled = enabled;
    c.CatchAll = catchAll;
    c.Priority = prio;
    return c;
  };
  Config c;
  c.Channels = {
      channel("one", {"GPT-4o", "b-model"}, true, false, 1),
      channel("off", {"hidden"}, false, false, 1),
      channel("ca-late", {"ca-model"}, true, true, 20),
      channel("two", {"gpt-4o", "A-model"}, true, false, 2),
      channel("ca-first", {}, true, true, 5),
      channel("ca-off", {}, false, true, 1),
      channel("ca-tie", {}, true, true, 20),
  };
  auto s = c.UniqueModels();
  EXPECT_EQ(s.Models, (std::vector<std::string>{"a-model", "b-model", "gpt-4o"}));
  std::vector<std::string> names;
  for (const auto& ch : s.CatchAll) names.push_back(ch.Name);
  // Lower priority numbers come first, 5 before 20. The two channels with 20 keep their document
  // order, so the sort has to be stable.
  EXPECT_EQ(names, (std::vector<std::string>{"ca-first", "ca-late", "ca-tie"}));
}

}  // namespace
}  // namespace corvane::config
