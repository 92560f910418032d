// What the desktop shell needs from the operating system.
//
// Process-wide calls (registry, process set-up) and the headless form live here for every
// platform. A window toolkit (`Toolkit`) gives the client window with its embedded
// browser, the tray icon and message boxes; on Linux it is the GTK form, loaded from a
// module beside the executable when a display is available. Without one the shell runs
// headless: no window or tray, SIGINT/SIGTERM play the tray's Quit, message boxes go to
// standard error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::desktop::platform {

// One string value of a per-user registry key; empty when there is none (always on Linux).
std::string readRegistryString(const std::string& key, const std::string& value);
// Prepares the process before any thread starts (quit signals blocked, broken pipes ignored).
void initProcess();
// The program's arguments as UTF-8, the program's name first.
std::vector<std::string> commandLineArgs(int argc, char** argv);
// Full path of the running executable; empty when it cannot be told.
std::string executablePath();
// Raises the limit on open files as far as the system allows (logged when it cannot):
// every relayed call holds a client and an upstream connection.
void raiseOpenFileLimit();
// The user's folder for temporary files.
std::string tempDir();

// Headless form.
// Tells the user something went wrong when there may be no console to read.
void messageBox(const std::string& title, const std::string& text);
// Returns when SIGINT or SIGTERM arrives (the headless form's Quit; on Windows Ctrl-C,
// Ctrl-Break, the console's closing, log-off or shutdown).
void waitForQuitSignal();
// What must still run when the user's session ends while the window's event loop runs
// (Windows ends the process as soon as it has been told); nothing calls it elsewhere.
void onSessionEnd(std::function<void()> finish);

// One entry of the tray menu: its title, its tool tip and what a click does.
struct TrayEntry {
  std::string title;
  std::string tip;
  std::function<void()> onClick;
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  // Read when the window is asked to close: false hides it, true closes it for real.
  const std::atomic<bool>* quitting = nullptr;
};

// A window toolkit. Every call is made on the thread that opened it, except showWindow
// and closeWindow, which any thread may call (they hand the work to that thread).
class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // The embedded browser's name, for the message when the window cannot be made.
  virtual std::string browserName() const = 0;
  // What the window needs from the system, for the same message.
  virtual std::string windowRequirement() const = 0;
  // False for a browser that the toolkit starts but does not embed: it runs no start
  // script, so the access key travels in the address's fragment instead.
  virtual bool runsStartScripts() const { return true; }
  // A modal error box with an OK button; returns when it is dismissed.
  virtual void messageBox(const std::string& title, const std::string& text) = 0;

  // Puts the icon (ICO file bytes) with its tool tip and menu into the notification area.
  // Entries are clicked on a thread of the toolkit's choosing.
  virtual void startTray(const std::string& ico, const std::string& tip, std::vector<TrayEntry> entries) = 0;
  // Removes the tray icon; a second call does nothing.
  virtual void quitTray() = 0;

  // Makes the window (centred, not shown yet); false when the browser cannot be created.
  virtual bool createWindow(const WindowOptions& options) = 0;
  // Gives the window the icon in the ICO file at `path`; keeps the default when it
  // cannot be loaded.
  virtual void setWindowIcon(const std::string& path) = 0;
  // Registers a script that runs before the page's own scripts on every page the window
  // loads (top frame only).
  virtual void addStartScript(const std::string& script) = 0;
  // Loads `url` and shows the window.
  virtual void navigate(const std::string& url) = 0;
  // Runs the window's event loop until the window has been closed for real. SIGINT and
  // SIGTERM call `onQuitSignal` with the signal's number while the loop runs.
  virtual void runLoop(const std::function<void(int)>& onQuitSignal) = 0;
  // Shows the window and brings it to the front; nothing before the window exists.
  virtual void showWindow() = 0;
  // Asks the window to close, as its close box does (see WindowOptions::quitting).
  virtual void closeWindow() = 0;
  // Destroys the window when it still exists.
  virtual void destroyWindow() = 0;
};

// The toolkit when a display is available and the toolkit could be loaded; otherwise
// null, and the shell runs headless. `exeDir` is where the toolkit's module lives.
std::unique_ptr<Toolkit> openToolkit(const std::string& exeDir);

}  // namespace corvane::desktop::platform
