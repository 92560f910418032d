// The GTK form is a module loaded at run time; this is how the executable finds it.
#pragma once

namespace corvane::desktop::platform {

class Toolkit;

// The module's file, beside the executable.
inline constexpr char kGtkModuleFile[] = "corvane-gtk.so";
// Its entry point: initialises GTK and returns the toolkit, or null when no display answers.
inline constexpr char kOpenGtkToolkitSymbol[] = "corvane_open_gtk_toolkit";
using OpenGtkToolkitFn = Toolkit* (*)();

}  // namespace corvane::desktop::platform
