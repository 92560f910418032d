#!/usr/bin/env bash
# Puts Corvane into the desktop's application menu for the current user: builds it, then
# installs the executable with its window module, the generated icon (16 and 32 pixels)
# and a .desktop entry.
#
#   scripts/install-desktop.sh [PREFIX]          PREFIX defaults to ~/.local
#
# Installed files (remove them to uninstall):
#   PREFIX/lib/corvane/corvane, PREFIX/lib/corvane/corvane-gtk.so
#   PREFIX/share/applications/corvane.desktop
#   PREFIX/share/icons/hicolor/{16x16,32x32}/apps/corvane.png
# The menu entry keeps its data in $CORVANE_DATA_DIR when that is set now, else in
# ${XDG_DATA_HOME:-~/.local/share}/corvane.
# CORVANE_BUILD_DIR=DIR installs what is already built there instead of building.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${1:-$HOME/.local}
data_dir=${CORVANE_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/corvane}

build=${CORVANE_BUILD_DIR:-}
if [ -z "$build" ]; then
  scripts/install-deps.sh
  build=build
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target corvane corvane-icon
fi
if [ ! -f "$build/corvane-gtk.so" ]; then
  echo "install-desktop: $build/corvane-gtk.so is missing (GTK 3, WebKitGTK 4.1 and AppIndicator were not found at build time)" >&2
  exit 1
fi

lib="$prefix/lib/corvane"
install -d "$lib" "$prefix/share/applications"
install -m 0755 "$build/corvane" "$lib/corvane"
install -m 0644 "$build/corvane-gtk.so" "$lib/corvane-gtk.so"

# The icon comes from the program's own drawing code; the theme takes PNG files.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/corvane-icon" >"$tmp/corvane.ico"
for size in 16 32; do
  index=$([ "$size" = 16 ] && echo 0 || echo 1)
  convert "$tmp/corvane.ico[$index]" "$tmp/corvane-$size.png"
  install -D -m 0644 "$tmp/corvane-$size.png" "$prefix/share/icons/hicolor/${size}x${size}/apps/corvane.png"
done

# An Exec argument: quoted, with the characters that are special inside quotes escaped
# (backslashes doubled once more for the file's own string escapes), and % doubled.
exec_arg() {
  local s=$1
  s=${s//\\/\\\\\\\\}
  s=${s//\"/\\\\\"}
  s=${s//\`/\\\\\`}
  s=${s//\$/\\\\\$}
  s=${s//%/%%}
  printf '"%s"' "$s"
}
exec_line="$(exec_arg "$lib/corvane") -data-dir $(exec_arg "$data_dir")"
# Spliced in as plain text: no character of the paths is special to the tool.
EXEC_LINE=$exec_line awk '{ i = index($0, "@EXEC@"); if (i) $0 = substr($0, 1, i - 1) ENVIRON["EXEC_LINE"] substr($0, i + 6); print }' \
  src/desktop/corvane.desktop.in >"$tmp/corvane.desktop"
install -m 0644 "$tmp/corvane.desktop" "$prefix/share/applications/corvane.desktop"

# Menus notice new entries by themselves; refresh the caches where the tools exist.
command -v update-desktop-database >/dev/null && update-desktop-database -q "$prefix/share/applications" || true
[ -f "$prefix/share/icons/hicolor/index.theme" ] && command -v gtk-update-icon-cache >/dev/null &&
  gtk-update-icon-cache -q -t "$prefix/share/icons/hicolor" || true

echo "Corvane installed: $prefix/share/applications/corvane.desktop (data in $data_dir)"
