// scripts/install-desktop.sh: the menu entry it installs starts the installed program
// with its data directory (launched the way a desktop launches it, through GIO), and the
// theme gets the generated icon.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fileio.h"
#include "desktop/window_support.h"
#include "support/http_client.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

TEST(InstallDesktop, MenuEntryStartsTheInstalledProgram) {
  TempDir tmp;
  // Blanks and characters that the entry's quoting must escape (not a trailing quote: the
  // program drops that from -data-dir).
  const std::string prefix = tmp.path() + "/pre fix", dataDir = tmp.path() + "/da$ta \"d\" `x` 100%";
  std::string command = "CORVANE_BUILD_DIR='" + std::string(CORVANE_BUILD_DIR) + "' CORVANE_DATA_DIR='" + dataDir +
                        "' '" + CORVANE_SOURCE_DIR + "/scripts/install-desktop.sh' '" + prefix + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  for (int size : {16, 32}) {
    std::string png = prefix + "/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                      "/apps/corvane.png";
    EXPECT_EQ(pngSize(png), std::make_pair(size, size)) << png;
  }

  std::string entry = prefix + "/share/applications/corvane.desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << "not a valid desktop entry: " << entry;
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Corvane");
  gchar* icon = g_icon_to_string(g_app_info_get_icon(G_APP_INFO(info)));
  EXPECT_STREQ(icon, "corvane");
  g_free(icon);

  int port = freePort();
  ASSERT_FALSE(common::writeFileAtomic(dataDir + "/config.json",
                                       "{\"port\": " + std::to_string(port) + ", \"auto_fetch_models\": false}", 0600));
  GPid pid = 0;
  GError* err = nullptr;
  gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
      [](GDesktopAppInfo*, GPid p, gpointer out) { *static_cast<GPid*>(out) = p; }, &pid, &err);
  g_object_unref(info);
  ASSERT_TRUE(launched) << (err ? err->message : "");
  ASSERT_GT(pid, 0);

  std::string status = "http://127.0.0.1:" + std::to_string(port) + "/api/status";
  EXPECT_TRUE(waitFor([&] { return httpRequest("GET", status, "", {}, 1000).status == 200; }, 30s));
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The program ran from the installed copy and kept its files in the data directory.
  std::string log = common::readFile(dataDir + "/corvane.log").value();
  EXPECT_NE(log.find("[desktop] 启动,exe=" + prefix + "/lib/corvane data=" + dataDir), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::testing
