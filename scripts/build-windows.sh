#!/usr/bin/env bash
# Cross-builds the Windows program: one static dist/corvane.exe with the console's files
# inside. Installs MinGW-w64 and friends (scripts/install-deps.sh --windows), builds
# libcurl (Schannel TLS, zlib) and RE2 from Debian's own source packages once, then the
# program. Everything it makes stays under build-win/ and dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh --windows

out=$root/build-win
deps=$out/deps          # where the libraries are installed
src=$out/src            # Debian's unpacked sources
mkdir -p "$src" "$root/dist"
export CORVANE_WIN_DEPS=$deps
toolchain=$root/cmake/mingw-w64.cmake
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX="$deps" -DBUILD_SHARED_LIBS=OFF)
start=$(date +%s)

# Unpacks Debian's source package (with Debian's patches applied) once; prints its folder.
source_dir() {
  local pkg=$1
  if ! compgen -G "$src/$pkg-*/" >/dev/null; then
    (cd "$src" && apt-get source -qq "$pkg" >/dev/null 2>&1) || (cd "$src" && apt-get source "$pkg")
  fi
  compgen -G "$src/$pkg-*/" | head -1
}

# libcurl: only what the gateway uses (HTTP and HTTPS, proxies, gzip), TLS by Schannel, so
# that Windows' certificate store applies.
if [ ! -f "$deps/.curl-done" ]; then
  curl_src=$(source_dir curl)
  cmake -S "$curl_src" -B "$out/curl" "${cmake_common[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_LTO=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNIX_SOCKETS=OFF -DENABLE_THREADED_RESOLVER=ON \
    -DCURL_ZLIB=ON \
    -DHTTP_ONLY=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_MIME=ON \
    -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON \
    -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_AWS=ON >/dev/null
  nice -n 10 cmake --build "$out/curl"
  cmake --install "$out/curl" >/dev/null
  touch "$deps/.curl-done"
fi

# RE2: the detection patterns' engine.
if [ ! -f "$deps/.re2-done" ]; then
  re2_src=$(source_dir re2)
  # Debian's source leaves out the generated tables; they are made from the system's
  # Unicode data as Debian's own build does.
  (cd "$re2_src" && perl re2/make_perl_groups.pl > re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py > re2/unicode_groups.cc)
  cmake -S "$re2_src" -B "$out/re2" "${cmake_common[@]}" -DRE2_BUILD_TESTING=OFF >/dev/null
  nice -n 10 cmake --build "$out/re2"
  cmake --install "$out/re2" >/dev/null
  touch "$deps/.re2-done"
fi
deps_done=$(date +%s)

# Boost is header-only here (Beast, Asio, JSON); the include folder holds Debian's headers
# alone, never the rest of /usr/include.
mkdir -p "$out/boost-include"
ln -sfn /usr/include/boost "$out/boost-include/boost"

cmake -S . -B "$out/corvane" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF -DCORVANE_GTK=OFF \
  -DCORVANE_WIN_BOOST_INCLUDE="$out/boost-include" ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null
nice -n 10 cmake --build "$out/corvane" --target corvane
cp "$out/corvane/corvane.exe" "$root/dist/corvane.exe"
end=$(date +%s)
echo "dist/corvane.exe: $(stat -c %s dist/corvane.exe) bytes; libraries $((deps_done - start)) s, program $((end - deps_done)) s"
