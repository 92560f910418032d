// What the window tests need around the real executable: a virtual X display (Xvfb), a
// private session bus with a stand-in tray host, and the executable started on them.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/binary.h"  // freePort, portOf

// Xlib's header defines macros (Status, Bool, ...) that clash with ours; it stays in the
// .cpp file.
struct _XDisplay;

namespace corvane::testing {

using XWindow = unsigned long;

// A socket listening on 127.0.0.1 at a port of the system's choice; its port in `port`.
int listenOnFreePort(int& port);
// Width and height from a PNG file's header; {0, 0} when it is not a PNG.
std::pair<int, int> pngSize(const std::string& path);

// Polls `ready` every `step` until it holds or `limit` has passed.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

// Xvfb on the first free display number from :90 up, with a 1600x1000 screen.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return name_; }  // ":90"

  struct Window {
    XWindow id = 0;
    pid_t pid = 0;
  };
  // Top-level windows whose title is `title`.
  std::vector<Window> windows(const std::string& title);
  bool viewable(XWindow w);
  // Position and size of the window on the screen.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry geometry(XWindow w);
  // How many top-level windows are on the screen (menus and popups included).
  size_t viewableCount();
  // A right click at (x, y) in the window, through the X test extension (xdotool).
  void rightClick(XWindow w, int x, int y);
  // What a window manager sends when the user clicks the close box.
  void clickCloseBox(XWindow w);
  // The window's icon images (_NET_WM_ICON): size -> ARGB pixels, top row first.
  std::map<int, std::vector<unsigned long>> icons(XWindow w);
  // Distinct colours of the window's content; 1 while nothing is drawn.
  size_t colourCount(XWindow w);
  // A hash of the window's pixels; 0 when it cannot be read.
  size_t contentHash(XWindow w);
  // Saves a PNG of the window (ImageMagick's import). False on failure.
  bool screenshot(XWindow w, const std::string& path);

 private:
  std::string name_;
  pid_t pid_ = -1;
  _XDisplay* dpy_ = nullptr;
};

// A session bus of our own (dbus-daemon) on which this process plays the tray host: it owns
// the StatusNotifierWatcher name, so that indicators register their items with it, and it
// reads and clicks their menus over the bus as a desktop's tray would.
class TrayHost {
 public:
  TrayHost();
  ~TrayHost();
  const std::string& address() const { return address_; }

  struct Item {
    std::string sender;  // the owner's unique bus name
    std::string path;    // the item's object path
  };
  // The item registered by process `pid`, waiting up to `limit` for it.
  bool itemOf(pid_t pid, Item& out, std::chrono::milliseconds limit);
  // A property of the item (org.kde.StatusNotifierItem) as text; empty when missing.
  std::string property(const Item& item, const std::string& name);
  // The labels of the item's menu entries, in order.
  std::vector<std::string> menuLabels(const Item& item);
  // Clicks the entry with that label, as a tray host does; false when there is none.
  bool click(const Item& item, const std::string& label);

 private:
  std::vector<std::pair<int, std::string>> menu(const Item& item);
  GVariant* call(const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args);

  std::string address_;
  pid_t daemon_ = -1;
  GDBusConnection* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Item> items_;
};

// The executable started with extra environment variables, standard output on a pipe.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~Program();
  pid_t pid() const { return pid_; }
  std::string firstLine();
  bool running();
  // Waits for the exit (up to `limit`); the exit status, or -1 (signal, or still running).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  int stop(int sig);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace corvane::testing
