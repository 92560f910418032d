// Windows: sockets that child processes do not inherit, and a listener no other program
// can share (Windows' SO_REUSEADDR would let another socket take the same port).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "gateway/os.h"

namespace corvane::gateway::os {

namespace {

// Winsock keeps its own per-thread error, not errno; take it before another call replaces it.
boost::system::error_code lastError() { return {WSAGetLastError(), boost::system::system_category()}; }

}  // namespace

NativeSocket listenSocket(const boost::asio::ip::tcp::endpoint& ep, int backlog, boost::system::error_code& ec) {
  SOCKET s = WSASocketW(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec = lastError();
    return INVALID_SOCKET;
  }
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, ep.data(), int(ep.size())) != 0 || ::listen(s, backlog) != 0) {
    ec = lastError();
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  ec = {};
  return s;
}

// An empty queue gives would_block only if the caller has made the listener non-blocking;
// listenSocket leaves it blocking.
NativeSocket acceptOne(NativeSocket listener, boost::system::error_code& ec) {
  SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int err = WSAGetLastError();
    ec = err == WSAEWOULDBLOCK ? boost::system::error_code(boost::asio::error::would_block) : lastError();
    return INVALID_SOCKET;
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  ec = {};
  return s;
}

std::string stackTrace() {
  // Addresses within their modules; the program carries no symbols to name them.
  void* frames[64];
  // No frames are skipped, so the trace starts here; beyond 64 the outermost callers are cut off.
  USHORT n = CaptureStackBackTrace(0, 64, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    HMODULE mod = nullptr;
    char name[MAX_PATH] = "?";
    // UNCHANGED_REFCOUNT takes no reference, so no FreeLibrary is owed. For an address in no
    // module, mod stays null and the line shows ? with the absolute address.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(frames[i]), &mod))
      GetModuleFileNameA(mod, name, sizeof name);
    const char* base = std::strrchr(name, '\\');
    // Room for the longest line: 259 name characters, 3 for +0x, 16 hex digits, newline and
    // terminator make 280 of 300.
    char line[MAX_PATH + 40];
    // A frame at 0x140001a2b in app.exe loaded at 0x140000000 prints app.exe+0x1a2b, the same
    // wherever the module is loaded.
    std::snprintf(line, sizeof line, "%s+0x%llx\n", base ? base + 1 : name,
                  (unsigned long long)(static_cast<char*>(frames[i]) - reinterpret_cast<char*>(mod)));
    out += line;
  }
  return out;
}

}  // namespace corvane::gateway::os
