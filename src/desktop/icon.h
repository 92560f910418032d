// The application icon, drawn by code: a badge of concentric rings in blues and white on
// a transparent background, at 16 and 32 pixels, packed into an ICO file image.
#pragma once

#include <string>

#include "common/error.h"

namespace corvane::desktop {

// Bitmap data of one n-pixel icon image: the 40-byte header, n rows of 32-bit BGRA
// pixels bottom row first, then an all-zero AND mask (rows padded to 32 bits).
std::string makeDIB(int n);
// The ICO file: 6-byte header, two 16-byte directory entries (16 and 32 pixels), then
// the two bitmaps. 5,430 bytes, the same every call.
std::string makeTrayICO();
// Writes the icon to "corvane-tray.ico" in the temporary-files folder ($TMPDIR, else
// /tmp), mode 0644, and returns its full path.
common::Result<std::string> writeTempIcon(const std::string& ico);

}  // namespace corvane::desktop
