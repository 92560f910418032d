/*
 * Starts real processes for the window tests and observes them from outside. VirtualDisplay runs
 * an X server and questions it over one Xlib connection; TrayHost runs a message bus, answers tray
 * registrations on a thread of its own and shares the list of items with the test thread under a
 * mutex; Program runs the executable, which learns the display name and bus address from the
 * environment map it is given. Waiting is done by polling through waitFor, and the destructors end
 * the processes that were started.
 */
#include "desktop/window_support.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace corvane::testing {

using namespace std::chrono_literals;

// The other desktop tests expect the headless form, so the executables they start must
// not find the display of the session the tests run in; the window tests hand theirs one
// of their own.
[[maybe_unused]] const bool kNoInheritedDisplay = [] {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // The value means nothing; it gives the initialiser something to return, so that the two calls
  // run during static initialisation and processes forked later inherit the cleaned environment.
  return true;
}();

// The condition is tested before the deadline, so it runs at least once even with a limit of 0,
// and once more after the last sleep. With a limit of 50 ms and a step of 20 ms it is asked at
// about 0, 20, 40 and 60 ms before the result is false. A slow condition lengthens the wait by its
// own running time.
bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

// The caller owns the returned descriptor. Nobody accepts here, but the kernel completes
// connections up to the backlog, so a client connects and then gets no answer. Close-on-exec keeps
// started programs from inheriting the socket and holding the port after the test closes it.
int listenOnFreePort(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::pair<int, int> pngSize(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {0, 0};
  // 24 bytes reach just far enough: 8 of signature, 4 of chunk length, 4 of chunk type, then width
  // at 16 and height at 20.
  unsigned char h[24];
  size_t n = std::fread(h, 1, sizeof h, f);
  std::fclose(f);
  if (n < sizeof h || std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) != 0) return {0, 0};
  // PNG numbers are big-endian: the bytes 00 00 06 40 give 0x640, which is 1600. The array is
  // unsigned so that bytes from 0x80 up do not turn negative before the shift.
  auto be32 = [&](int at) { return int(h[at] << 24 | h[at + 1] << 16 | h[at + 2] << 8 | h[at + 3]); };
  return {be32(16), be32(20)};
}

namespace {

// Starts a helper program found through PATH and returns its pid, which the caller must collect
// with waitpid or reap. Input and error output go to /dev/null, as does standard output unless a
// descriptor is given. A program that cannot be started shows up as exit status 127.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1, int extraFd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // out of the terminal's signals
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
    ::dup2(null, 2);
    // Comes after the other redirections because /dev/null may itself have been opened as
    // descriptor 3, which this call replaces.
    if (extraFd >= 0) ::dup2(extraFd, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // _exit and not exit: the child holds copies of the test's stdio buffers and exit handlers,
    // which must not run a second time.
    _exit(127);
  }
  return pid;
}

// Asks politely first and uses SIGKILL after 5 seconds. The guard matters because kill gives 0 and
// negative numbers a wider meaning: -1, the value of a pid never set, would signal every process
// the user may signal.
void reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitFor([pid] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 5s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Windows vanish between a listing and a question about them; Xlib's default handler
// would end the test process.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

VirtualDisplay::VirtualDisplay() {
  XSetErrorHandler(ignoreXErrors);
  for (int n = 90; n < 200 && !dpy_; ++n) {
    // A running X server leaves a lock file and a socket named after its number; either one rules
    // the number out.
    if (exists("/tmp/.X" + std::to_string(n) + "-lock") || exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    std::string name = ":" + std::to_string(n);
    pid_t pid = spawn({"Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"});
    // Another session may take the same number at the same moment: Xvfb then exits.
    Display* dpy = nullptr;
    bool up = waitFor(
        [&] {
          // True here means that waiting is pointless, not that the server is up, which is why the
          // code below also checks dpy.
          if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
          dpy = XOpenDisplay(name.c_str());
          return dpy != nullptr;
        },
        10s, 50ms);
    if (up && dpy) {
      name_ = name;
      pid_ = pid;
      dpy_ = dpy;
    } else {
      reap(pid);
    }
  }
  if (!dpy_) throw std::runtime_error("no Xvfb display could be started");
}

VirtualDisplay::~VirtualDisplay() {
  // The connection is closed while the server still runs; Xlib treats a lost server as fatal and
  // would end the test process.
  if (dpy_) XCloseDisplay(dpy_);
  reap(pid_);
}

std::vector<VirtualDisplay::Window> VirtualDisplay::windows(const std::string& title) {
  // Inside the class, Window is the struct with id and pid, while ::Window is Xlib's plain window
  // number.
  std::vector<Window> out;
  ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned count = 0;
  // Lists the direct children of the root, so a titled window nested inside another one is not
  // found.
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return out;
  Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  Atom netPid = XInternAtom(dpy_, "_NET_WM_PID", False);
  for (unsigned i = 0; i < count; ++i) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so up to 4096 bytes of title are read. A window without this
    // property leaves data null and is passed over.
    if (XGetWindowProperty(dpy_, children[i], netName, 0, 1024, False, utf8, &type, &format, &n, &after, &data) !=
            Success ||
        !data)
      continue;
    std::string name(reinterpret_cast<char*>(data), n);
    XFree(data);
    if (name != title) continue;
    // The pid stays 0 when the window does not announce one, and the window is still listed.
    Window w{children[i], 0};
    if (XGetWindowProperty(dpy_, children[i], netPid, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data) {
      if (n == 1) w.pid = pid_t(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    out.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

// A mapped window inside an unmapped parent does not count as viewable. One that has vanished
// gives false, because the error handler lets the failed request return.
bool VirtualDisplay::viewable(::Window w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
}

// X gives the position relative to the parent, which equals the screen position for top-level
// windows. A vanished window yields all zeros, which colourCount and contentHash take as nothing
// to read.
VirtualDisplay::Geometry VirtualDisplay::geometry(::Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, w, &a)) return {};
  return {a.x, a.y, a.width, a.height};
}

size_t VirtualDisplay::viewableCount() {
  ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return 0;
  size_t n = 0;
  for (unsigned i = 0; i < count; ++i) n += viewable(children[i]) ? 1 : 0;
  if (children) XFree(children);
  return n;
}

void VirtualDisplay::rightClick(::Window w, int x, int y) {
  // DISPLAY is set through env because it was removed from this process at start-up. The
  // coordinates count from the window's top left corner, and waiting for xdotool means that the
  // click has been issued before the test goes on.
  pid_t pid = spawn({"env", "DISPLAY=" + name_, "xdotool", "mousemove", "--window", std::to_string(w),
                     std::to_string(x), std::to_string(y), "click", "3"});
  ::waitpid(pid, nullptr, 0);
}

void VirtualDisplay::clickCloseBox(::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask X delivers the event to the client that created the window. That
  // client decides what closing means, so the window need not disappear.
  XSendEvent(dpy_, w, False, NoEventMask, &ev);
  // No reply is awaited, so without the flush the event could sit in Xlib's output buffer.
  XFlush(dpy_);
}

std::map<int, std::vector<unsigned long>> VirtualDisplay::icons(::Window w) {
  std::map<int, std::vector<unsigned long>> out;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_ICON", False), 0, 1 << 20, False, XA_CARDINAL, &type,
                         &format, &n, &after, &data) != Success ||
      !data)
    return out;
  // Xlib hands 32-bit items over as longs: width, height, then width x height pixels.
  auto* v = reinterpret_cast<unsigned long*>(data);
  // Each image takes 2 + width x height items: a 16x16 icon fills 0 to 257, a 32x32 one after it
  // 258 to 1283, and the walk ends at 1284. An image that claims more items than are left ends the
  // walk, and the ones before it are kept.
  for (unsigned long i = 0; i + 2 <= n;) {
    unsigned long width = v[i], height = v[i + 1];
    if (width == 0 || i + 2 + width * height > n) break;
    // The key is the width alone, so a later image of equal width replaces the earlier one.
    out[int(width)] = std::vector<unsigned long>(v + i + 2, v + i + 2 + width * height);
    i += 2 + width * height;
  }
  XFree(data);
  return out;
}

size_t VirtualDisplay::colourCount(::Window w) {
  Geometry g = geometry(w);
  // XGetImage fails for a window that is not viewable, so that is asked first. The window may
  // still vanish in between, hence the null check on the image.
  if (g.width <= 0 || !viewable(w)) return 0;
  XImage* img = XGetImage(dpy_, w, 0, 0, unsigned(g.width), unsigned(g.height), AllPlanes, ZPixmap);
  if (!img) return 0;
  std::unordered_set<unsigned long> colours;
  // The cap is tested once per row, so the result can exceed 1000: 990 colours before a row that
  // adds 100 give 1090. It bounds the work on photographic content.
  for (int y = 0; y < img->height && colours.size() < 1000; ++y)
    for (int x = 0; x < img->width; ++x) colours.insert(XGetPixel(img, x, y));
  XDestroyImage(img);
  return colours.size();
}

size_t VirtualDisplay::contentHash(::Window w) {
  Geometry g = geometry(w);
  if (g.width <= 0 || !viewable(w)) return 0;
  XImage* img = XGetImage(dpy_, w, 0, 0, unsigned(g.width), unsigned(g.height), AllPlanes, ZPixmap);
  if (!img) return 0;
  // Hashes whole rows as stored: at 4 bytes per pixel a 400x300 image is 480000 bytes. std::hash
  // promises equal results within one run, so compare hashes in the same process and do not store
  // them.
  size_t h = std::hash<std::string_view>()(std::string_view(img->data, size_t(img->bytes_per_line) * img->height));
  XDestroyImage(img);
  return h;
}

bool VirtualDisplay::screenshot(::Window w, const std::string& path) {
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w);
  // The explicit window id keeps import from waiting for someone to pick a window with the mouse.
  pid_t pid = spawn({"import", "-display", name_, "-window", id, path});
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && exists(path);
}

namespace {

// GDBus checks incoming calls against this description and refuses members not listed in it, so
// the handlers below need no branch for unknown names.
const char kWatcherXml[] = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Strings and object paths are returned bare because g_variant_print would put quotes around them;
// other types use the printed form, such as true for a boolean.
std::string text(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v, nullptr);
  gchar* s = g_variant_print(v, FALSE);
  std::string out = s;
  g_free(s);
  return out;
}

}  // namespace

TrayHost::TrayHost() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The daemon writes its address to descriptor 3, the pipe's write end. --nofork keeps it in the
  // process whose pid is stored, so the destructor can stop it.
  daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, -1, fds[1]);
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
  ::close(fds[0]);
  if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");

  GError* err = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus_) throw std::runtime_error(std::string("session bus: ") + err->message);

  // Calls to the watcher are served on a thread of our own.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls to the context that is the thread default at registration.
  // Without this push they would go to the global default context, which nothing here runs.
  g_main_context_push_thread_default(context_);
  static GDBusInterfaceVTable vtable{};
  vtable.method_call = [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Items name either their object path (on the caller's connection) or their bus name.
      Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
      std::lock_guard lock(host->mu_);
      host->items_.push_back(item);
    }
    // Both methods return nothing, so an empty reply suits either. It goes out after the item is
    // stored, so a caller that has its answer is already in the list.
    g_dbus_method_invocation_return_value(inv, nullptr);
  };
  vtable.get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer self) -> GVariant* {
    auto* host = static_cast<TrayHost*>(self);
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(host->mu_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    // Name and path are joined into one string, for example :1.5/app/item.
    for (const auto& item : host->items_) g_variant_builder_add(&b, "s", (item.sender + item.path).c_str());
    return g_variant_builder_end(&b);
  };
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(info);
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });

  // The name is requested last, when the object is registered and its thread started, so no client
  // can find the name without something behind it.
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                         g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */));
  // Stays 0 when the call fails; the bus answers 1 when the caller has become the name's primary
  // owner.
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1) throw std::runtime_error("could not own the StatusNotifierWatcher name");
}

TrayHost::~TrayHost() {
  // The loop must stop and its thread be joined first, since the handlers use this object, the
  // connection and the context released below.
  g_main_loop_quit(loop_);
  thread_.join();
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  reap(daemon_);
}

// Blocks for up to 10 seconds and returns null on any error, without details. The caller must
// unref a reply; floating args are consumed by the call.
GVariant* TrayHost::call(const std::string& dest, const std::string& path, const std::string& iface,
                         const std::string& method, GVariant* args) {
  return g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
}

bool TrayHost::itemOf(pid_t pid, Item& out, std::chrono::milliseconds limit) {
  return waitFor(
      [&] {
        std::vector<Item> items;
        {
          std::lock_guard lock(mu_);
          // Copied so that the bus calls below run without the mutex, which the handler thread
          // needs to add new items in the meantime.
          items = items_;
        }
        for (const auto& item : items) {
          GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", g_variant_new("(s)", item.sender.c_str()));
          if (!reply) continue;  // that process has left the bus
          guint32 owner = 0;
          g_variant_get(reply, "(u)", &owner);
          g_variant_unref(reply);
          // The bus reports which process owns the name, so the match does not depend on anything
          // the item says about itself. out is left alone until a match is found.
          if (pid_t(owner) == pid) {
            out = item;
            return true;
          }
        }
        return false;
      },
      limit, 50ms);
}

// The reply wraps the value in a variant, which is unpacked before conversion. A failed call and
// an empty string both give an empty result.
std::string TrayHost::property(const Item& item, const std::string& name) {
  GVariant* reply = call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()));
  if (!reply) return {};
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  std::string out = text(boxed);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  return out;
}

std::vector<std::pair<int, std::string>> TrayHost::menu(const Item& item) {
  std::vector<std::pair<int, std::string>> out;
  std::string menuPath = property(item, "Menu");
  if (menuPath.empty()) return out;
  // Asks for the tree from the root entry 0, at any depth (-1), with an empty name list, which
  // stands for all properties.
  GVariant* reply = call(item.sender, menuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return out;
  GVariant* layout = g_variant_get_child_value(reply, 1);    // (ia{sv}av)
  GVariant* children = g_variant_get_child_value(layout, 2);  // av
  // Visits the first level alone; submenu entries are not collected.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // Entries without a label, as separators often are, are left out. The label points into props,
    // so it is copied into the result before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

std::vector<std::string> TrayHost::menuLabels(const Item& item) {
  std::vector<std::string> out;
  for (const auto& [id, label] : menu(item)) out.push_back(label);
  return out;
}

// Reads the menu afresh to turn the label into its current id, and the first exact match wins.
// True means that the program answered the event, not that the action behind the entry has
// finished.
bool TrayHost::click(const Item& item, const std::string& label) {
  std::string menuPath = property(item, "Menu");
  for (const auto& [id, l] : menu(item)) {
    if (l != label) continue;
    GVariant* reply = call(item.sender, menuPath, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

Program::Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    // Set in the child after the fork, so the test's own environment stays as it was. This is also
    // how a program gets the DISPLAY removed at start-up.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(CORVANE_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(CORVANE_BINARY, argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its copy of the write end, so reading meets end of file when the program
  // exits instead of blocking for good.
  out_ = fds[0];
}

Program::~Program() {
  // A process already collected is left alone, because its pid may belong to another one by now.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
}

// Reads byte by byte so that nothing after the line break is consumed and a further call returns
// the next line. It has no time limit; a program that exits without output gives an empty string.
std::string Program::firstLine() {
  std::string line;
  char c;
  while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

bool Program::running() {
  if (exited_) return false;
  int status = 0;
  // waitpid hands out the exit status once, so it is stored together with exited_, and later calls
  // answer from there.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exited_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return false;
}

int Program::wait(std::chrono::milliseconds limit) {
  // The result can be ignored because running() records the exit in exited_ and status_.
  waitFor([this] { return !running(); }, limit);
  return exited_ ? status_ : -1;
}

// A program that handles the signal and ends normally gives its exit status; one killed by the
// signal gives -1.
int Program::stop(int sig) {
  ::kill(pid_, sig);
  return wait();
}

}  // namespace corvane::testing
