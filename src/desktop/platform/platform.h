// What the desktop shell needs from the operating system. Linux builds the headless form:
// no window or tray, SIGINT/SIGTERM play the tray's Quit, message boxes go to stderr, and
// there is no registry.
#pragma once

#include <string>

namespace corvane::desktop::platform {

// One string value of a per-user registry key; empty when there is none (always on Linux).
std::string readRegistryString(const std::string& key, const std::string& value);
// Tells the user something went wrong when there may be no console to read.
void messageBox(const std::string& title, const std::string& text);
// Prepares the process before any thread starts (signal mask, broken pipes ignored).
void initProcess();
// Shows the console at `addr` and returns when the user quits.
void runShell(const std::string& addr, const std::string& accessKey);

}  // namespace corvane::desktop::platform
