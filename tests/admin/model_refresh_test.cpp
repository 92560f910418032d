// The automatic model refresh and its background task.
#include "admin/model_refresh.h"

#include <future>

#include "admin_fixture.h"
#include "support/wait.h"
#include "fakes/fake_upstream.h"

namespace corvane::admintest {
namespace {

using namespace std::chrono_literals;
using fakes::FakeUpstream;
using fakes::Reply;
using Names = std::vector<std::string>;

// The smallest model list the refresh has to understand: {"data":[{"id":"a"}]} for the single name
// "a".
std::string modelsBody(const Names& ids) {
  json::array data;
  for (const auto& id : ids) data.emplace_back(json::object{{"id", id}});
  return common::toJSON(json::object{{"data", std::move(data)}});
}

class AdminModelRefresh : public AdminFixture {
 protected:
  // The list in the running configuration; storedModels reads the same list from disk, so a test
  // can tell a change in memory from a saved one.
  Names models(size_t i) { return app().Config()->Channels.at(i).Models; }
  Names storedModels(size_t i) {
    Names out;
    auto file = storedFile();
    for (const auto& m : file.at("channels").at(i).at("models").as_array())
      out.emplace_back(m.as_string());
    return out;
  }
  // Two upstreams, each with its own request counter, so a test can show which channel was asked.
  FakeUpstream up_, other_;
};

TEST_F(AdminModelRefresh, AddsNewNamesAndSkipsDisabledAndCatchAllChannels) {
  auto grows = makeChannel("grows", up_.baseURL(), {"a", "b"});
  auto same = makeChannel("same", other_.baseURL(), {"a", "b"});
  // Nothing is expected to listen on port 1, so this fetch fails at once and stands for an
  // unreachable upstream.
  auto broken = makeChannel("broken", "http://127.0.0.1:1", {"z"});
  // This channel and the catch-all one point below up_, so a request made for either by mistake
  // would raise its count above 1.
  auto off = makeChannel("off", up_.baseURL() + "/off", {"x"});
  off.Enabled = false;
  auto all = makeChannel("all", up_.baseURL() + "/all");
  all.CatchAll = true;
  config::Config cfg;
  cfg.Channels = {grows, same, broken, off, all};
  start(cfg);
  // "B" matches the channel's "b" without regard to case and "c" is new. The fetched names come
  // first in their own spelling, then the channel's remaining names: B, c, a.
  up_.enqueue("/v1/models", Reply::text(200, modelsBody({"B", "c"})));
  other_.enqueue("/v1/models", Reply::text(200, modelsBody({"b", "A"})));

  auto counts = admin::RefreshModelsAuto(app());
  EXPECT_EQ(counts.updated, 1);
  EXPECT_EQ(counts.failed, 1);  // the unreachable one; the others were still refreshed
  EXPECT_EQ(models(0), (Names{"B", "c", "a"}));
  EXPECT_EQ(models(1), (Names{"a", "b"}));  // same names in another order and case: unchanged
  EXPECT_EQ(models(3), (Names{"x"}));
  // The merged list must reach config.json too, or a restart would lose the new names.
  EXPECT_EQ(storedModels(0), (Names{"B", "c", "a"}));
  // Only the enabled, non-catch-all channels were asked.
  EXPECT_EQ(up_.requestCount(), 1u);
  EXPECT_EQ(other_.requestCount(), 1u);
}

TEST_F(AdminModelRefresh, NothingNewMeansNothingSaved) {
  config::Config cfg;
  // These are the names the fake upstream reports when no reply is queued, one of them in another
  // case, so the fetch succeeds but brings nothing new.
  cfg.Channels = {makeChannel("c", up_.baseURL(), {"fake-model", "FAKE-EMBEDDING"})};
  start(cfg);
  auto counts = admin::RefreshModelsAuto(app());
  EXPECT_EQ(counts.updated, 0);
  EXPECT_EQ(counts.failed, 0);
  // A null tree means config.json does not exist: a refresh without changes must not write it.
  EXPECT_TRUE(storedFile().is_null());
}

// A channel edited through the API while its list is being fetched keeps the edit and
// still gains the fetched names.
TEST_F(AdminModelRefresh, EditsMadeDuringTheFetchAreKept) {
  config::Config cfg;
  cfg.Channels = {makeChannel("c", up_.baseURL(), {"a"})};
  start(cfg);
  auto hold = fakes::makeHold();
  // Holding back the reply's headers keeps the fetch in flight while the test changes the
  // configuration.
  up_.enqueue("/v1/models", Reply::text(200, modelsBody({"new"})).holdHeaders(hold));
  // The refresh blocks on the held reply, so it needs a thread of its own.
  auto refresh = std::async(std::launch::async, [&] { return admin::RefreshModelsAuto(app()); });
  // Only once the request has arrived has the refresh begun from the old channel; an edit made
  // earlier would not test the overlap.
  ASSERT_TRUE(hold->waitReached());

  std::string id = app().Config()->Channels.at(0).ID;
  auto edit = call("PUT", "/api/channels/" + id, R"({"note":"edited","models":["a","mine"]})");
  ASSERT_EQ(edit.status, 200);
  // A channel added meanwhile must survive as well, which it would not if the refresh wrote back
  // the configuration it began with.
  auto created = call("POST", "/api/channels", R"({"name":"added","base_url":"http://h","api_key":"k"})");
  ASSERT_EQ(created.status, 200);
  hold->release();
  auto counts = refresh.get();
  EXPECT_EQ(counts.updated, 1);

  const auto& ch = app().Config()->Channels.at(0);
  EXPECT_EQ(ch.Note, "edited");
  // The fetched name is merged into the edited list, not into the one read before the fetch: "new"
  // goes in front of "a" and "mine". Merging into the old list would lose "mine".
  EXPECT_EQ(ch.Models, (Names{"new", "a", "mine"}));
  EXPECT_EQ(app().Config()->Channels.size(), 2u);
  // Memory and disk must agree after both the edits and the refresh have saved.
  EXPECT_EQ(storedText(), config::encodeConfig(*app().Config()));
}

TEST_F(AdminModelRefresh, NamesFromAnUpstreamThatWasReplacedAreDropped) {
  config::Config cfg;
  cfg.Channels = {makeChannel("c", up_.baseURL(), {"a"})};
  start(cfg);
  auto hold = fakes::makeHold();
  up_.enqueue("/v1/models", Reply::text(200, modelsBody({"old-upstream-model"})).holdHeaders(hold));
  auto refresh = std::async(std::launch::async, [&] { return admin::RefreshModelsAuto(app()); });
  ASSERT_TRUE(hold->waitReached());
  std::string id = app().Config()->Channels.at(0).ID;
  // The channel now points elsewhere, so the held reply describes models of an upstream it no
  // longer uses.
  ASSERT_EQ(call("PUT", "/api/channels/" + id, R"({"base_url":"http://elsewhere"})").status, 200);
  hold->release();
  // The late reply is dropped and not counted as an update, and the channel keeps its own list.
  EXPECT_EQ(refresh.get().updated, 0);
  EXPECT_EQ(models(0), (Names{"a"}));
}

TEST_F(AdminModelRefresh, TaskOffStartsNothing) {
  config::Config cfg;
  cfg.AutoFetchModels = false;
  cfg.Channels = {makeChannel("c", up_.baseURL(), {"a"})};
  start(cfg);
  // A null handle tells the caller that no task exists.
  EXPECT_EQ(admin::StartAutoFetch(app()), nullptr);
  // Gives a task started by mistake time to send a request before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up_.requestCount(), 0u);
}

TEST_F(AdminModelRefresh, TaskWithoutIntervalRefreshesOnceAtOnce) {
  config::Config cfg;
  cfg.AutoFetchModels = true;
  // No interval means a single round at start, not a task that repeats without pause.
  cfg.AutoFetchMinutes = 0;
  cfg.Channels = {makeChannel("c", up_.baseURL(), {"a"})};
  start(cfg);
  auto task = admin::StartAutoFetch(app());
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(testing::waitFor([&] { return task->rounds() >= 1; }));
  EXPECT_EQ(task->rounds(), 1);
  // The upstream's default names are put in front and the channel's own "a" is kept, as in a
  // refresh called directly.
  EXPECT_EQ(models(0), (Names{"fake-model", "fake-embedding", "a"}));
  task.reset();  // the single run is over: returns at once
  EXPECT_EQ(up_.requestCount(), 1u);
}

TEST_F(AdminModelRefresh, TaskEndsPromptlyOnTheStopSignal) {
  config::Config cfg;
  cfg.AutoFetchModels = true;
  cfg.AutoFetchMinutes = 60;
  // Both channels share one upstream, so its request count shows whether the round went on to the
  // second one.
  cfg.Channels = {makeChannel("c", up_.baseURL(), {"a"}), makeChannel("d", up_.baseURL(), {"d"})};
  start(cfg);
  // The first upstream never answers until released: the stop must not wait for it.
  auto hold = fakes::makeHold();
  up_.enqueue("/v1/models", Reply::text(200, modelsBody({"x"})).holdHeaders(hold));
  auto task = admin::StartAutoFetch(app());
  ASSERT_TRUE(hold->waitReached());

  auto started = std::chrono::steady_clock::now();
  // Close gives the stop signal while the first call is still held; destroying the handle then has
  // to return without that call's reply.
  app().Close();
  task.reset();
  // Waiting for the held call would take until the channel's 900 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  EXPECT_EQ(up_.requestCount(), 1u) << "the second channel is not asked after the stop";
  // Released only after the measurement, so a quick end cannot be due to the reply arriving.
  hold->release();
}

TEST_F(AdminModelRefresh, TaskWaitsForTheIntervalAndStopsWhileWaiting) {
  config::Config cfg;
  cfg.AutoFetchModels = true;
  cfg.AutoFetchMinutes = 60;
  cfg.Channels = {makeChannel("c", up_.baseURL(), {"a"})};
  start(cfg);
  auto task = admin::StartAutoFetch(app());
  ASSERT_TRUE(testing::waitFor([&] { return task->rounds() >= 1; }));
  ASSERT_EQ(task->rounds(), 1);
  // Long enough for a task that ignores the interval to begin another round, which the count would
  // show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(task->rounds(), 1) << "the next round waits for the interval";
  auto started = std::chrono::steady_clock::now();
  task.reset();  // the handle alone stops it too, long before the hour is up
  // A generous limit for slow machines, yet far below the 60 minutes the task would otherwise
  // sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

}  // namespace
}  // namespace corvane::admintest
