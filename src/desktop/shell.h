// The client window and the tray: the console in a window of its own, a tray icon whose
// menu shows the window again or quits, the access key handed to the console's pages.
#pragma once

#include <string>

#include "desktop/platform/platform.h"
#include "desktop/startup.h"

namespace corvane::desktop {

inline constexpr char kWindowTitle[] = "Corvane · 本地模型中转客户端";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;

// The script that stores the access key where the console looks for it (local storage
// "relayKey"). It acts only on pages of the gateway at `addr`, so that no other site the
// window may show receives the key. Empty when there is no key.
std::string accessKeyScript(const std::string& key, const std::string& addr);
// The address fragment that hands the key to a console in a browser we only start:
// "#relayKey=" and the key with every character but A-Z a-z 0-9 - _ . ! ~ * ' ( ) as %XX
// (what the console's decodeURIComponent reads back). Empty when there is no key.
std::string accessKeyFragment(const std::string& key);
// Reads the key from the configuration file again and hands it to the window: a start
// script where the toolkit runs one, else the returned fragment for the first address.
std::string injectAccessKey(const AppState& st, platform::Toolkit& tk);
// Tray, window and event loop: returns when the user quit, or after telling the user that
// the window could not be made. The window is destroyed and the tray quit on return.
void runWindowAndTray(AppState& st, platform::Toolkit& tk);

}  // namespace corvane::desktop
