// The GTK form of the window toolkit: a GTK window holding a WebKitGTK view, an Ayatana
// AppIndicator in the notification area, GTK message dialogs. Built as a module of its
// own (see gtk_module.h), so that only a run with a display loads these libraries.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <glib-unix.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include "desktop/platform/gtk_module.h"
#include "desktop/platform/platform.h"

namespace corvane::desktop::platform {

namespace {

// Runs `fn` on the GTK thread: at once when called there, else from its event loop.
template <class Fn>
void onGtkThread(Fn fn) {
  auto* heap = new Fn(std::move(fn));
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<Fn*>(p);
        (*f)();
        delete f;
        return G_SOURCE_REMOVE;
      },
      heap);
}

// The icon as the toolkit takes it: the ICO bytes decoded by GdkPixbuf (which picks the
// largest image), or null when they cannot be.
GdkPixbuf* pixbufFromICO(const char* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  if (!loader) return nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data), size, nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

class GtkToolkit final : public Toolkit {
 public:
  ~GtkToolkit() override {
    destroyWindow();
    quitTray();
  }

  std::string browserName() const override { return "WebKitGTK"; }
  std::string windowRequirement() const override { return "需要 WebKitGTK 4.1 及图形界面"; }

  void messageBox(const std::string& title, const std::string& text) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // GTK 3 dialogs leave the icon out unless given one; an error box shows it.
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
    gtk_widget_show(icon);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the dialog leave the screen before the caller goes on.
    while (gtk_events_pending()) gtk_main_iteration();
  }

  void startTray(const std::string& ico, const std::string& tip, std::vector<TrayEntry> entries) override {
    entries_ = std::move(entries);
    // An indicator names its icon; tray hosts read it from a PNG file in a theme folder.
    std::string dir = g_get_tmp_dir();
    std::string iconName = "corvane-tray";
    if (!writeTrayPNG(ico, dir + "/" + iconName + ".png")) iconName = "application-x-executable";
    tray_ = app_indicator_new_with_path("corvane", iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        dir.c_str());
    app_indicator_set_title(tray_, tip.c_str());
    app_indicator_set_icon_full(tray_, iconName.c_str(), tip.c_str());
    GtkWidget* menu = gtk_menu_new();
    for (size_t i = 0; i < entries_.size(); ++i) {
      GtkWidget* item = gtk_menu_item_new_with_label(entries_[i].title.c_str());
      gtk_widget_set_tooltip_text(item, entries_[i].tip.c_str());
      g_object_set_data(G_OBJECT(item), "entry", GSIZE_TO_POINTER(i));
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         size_t i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "entry"));
                         static_cast<GtkToolkit*>(self)->entries_[i].onClick();
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray_, GTK_MENU(menu));
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void quitTray() override {
    if (!tray_) return;
    app_indicator_set_status(tray_, APP_INDICATOR_STATUS_PASSIVE);
    // Quit is usually clicked in the tray's own menu: let that click finish first.
    if (gtk_main_level() > 0) {
      g_idle_add(
          [](gpointer tray) -> gboolean {
            g_object_unref(tray);
            return G_SOURCE_REMOVE;
          },
          tray_);
    } else {
      g_object_unref(tray_);
    }
    tray_ = nullptr;
  }

  bool createWindow(const WindowOptions& options) override {
    quitting_ = options.quitting;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                       auto* tk = static_cast<GtkToolkit*>(self);
                       if (tk->quitting_ && tk->quitting_->load()) return FALSE;  // close for real
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* tk = static_cast<GtkToolkit*>(self);
                       tk->window_ = nullptr;
                       tk->view_ = nullptr;
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
    // The window is on the screen at once; the browser fills it as it comes up.
    gtk_widget_show(window_);
    gdk_display_flush(gtk_widget_get_display(window_));

    scripts_ = webkit_user_content_manager_new();
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(scripts_);
    if (!view) {
      g_object_unref(scripts_);
      scripts_ = nullptr;
      gtk_widget_destroy(window_);  // the destroy handler clears window_
      return false;
    }
    view_ = WEBKIT_WEB_VIEW(view);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The console is a plain document: drawn by the processor it shows in a fraction of
    // the time that GL compositing takes where GL is emulated in software (no GPU, remote
    // sessions, virtual machines), and a GPU gains it nothing visible.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),  // no default menu
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_), view);
    gtk_widget_show(view);
    return true;
  }

  void setWindowIcon(const std::string& path) override {
    if (!window_) return;
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_file(path.c_str(), nullptr)) {
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      g_object_unref(icon);
    }
  }

  void addStartScript(const std::string& script) override {
    WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts_, s);
    webkit_user_script_unref(s);
  }

  void navigate(const std::string& url) override {
    if (!window_) return;
    webkit_web_view_load_uri(view_, url.c_str());
    present();
  }

  void runLoop(const std::function<void(int)>& onQuitSignal) override {
    if (!window_) return;
    // The quit signals are blocked in every thread; a signal descriptor turns them into
    // events of this loop.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    struct Watch {
      int fd;
      const std::function<void(int)>* onQuitSignal;
    } watch{fd, &onQuitSignal};
    guint source = 0;
    if (fd >= 0) {
      source = g_unix_fd_add(
          fd, G_IO_IN,
          [](gint, GIOCondition, gpointer p) -> gboolean {
            auto* w = static_cast<Watch*>(p);
            signalfd_siginfo info;
            while (::read(w->fd, &info, sizeof info) == sizeof info) (*w->onQuitSignal)(int(info.ssi_signo));
            return G_SOURCE_CONTINUE;
          },
          &watch);
    }
    gtk_main();
    if (source) g_source_remove(source);
    if (fd >= 0) ::close(fd);
  }

  void showWindow() override {
    onGtkThread([this] {
      if (window_) present();
    });
  }

  void closeWindow() override {
    onGtkThread([this] {
      if (window_) gtk_window_close(GTK_WINDOW(window_));
    });
  }

  void destroyWindow() override {
    // The web process ends with the window, not some time after the program.
    if (view_) webkit_web_view_terminate_web_process(view_);
    if (window_) gtk_widget_destroy(window_);  // the destroy handler clears window_
    if (scripts_) {
      g_object_unref(scripts_);
      scripts_ = nullptr;
    }
  }

 private:
  void present() {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  // Converts the ICO bytes to a PNG file; written under a fresh name and renamed, as the
  // temporary folder is shared.
  static bool writeTrayPNG(const std::string& ico, const std::string& path) {
    GdkPixbuf* pixbuf = pixbufFromICO(ico.data(), ico.size());
    if (!pixbuf) return false;
    gchar* png = nullptr;
    gsize size = 0;
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    ok = ok && g_file_set_contents_full(path.c_str(), png, gssize(size), G_FILE_SET_CONTENTS_CONSISTENT, 0644, nullptr);
    g_free(png);
    return ok;
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* scripts_ = nullptr;
  AppIndicator* tray_ = nullptr;
  std::vector<TrayEntry> entries_;
  const std::atomic<bool>* quitting_ = nullptr;
};

}  // namespace

}  // namespace corvane::desktop::platform

extern "C" __attribute__((visibility("default"))) corvane::desktop::platform::Toolkit* corvane_open_gtk_toolkit() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new corvane::desktop::platform::GtkToolkit();
}
