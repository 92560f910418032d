// What the server needs from the operating system beyond Asio: sockets that child
// processes do not inherit, made so atomically (another thread may start a process at any
// moment), and the stack of a failed handler for the log. os_posix.cpp and os_windows.cpp
// give them.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace corvane::gateway::os {

using NativeSocket = boost::asio::ip::tcp::socket::native_handle_type;

// A bound, listening TCP socket.
NativeSocket listenSocket(const boost::asio::ip::tcp::endpoint& ep, int backlog, boost::system::error_code& ec);
// Takes one waiting connection from a listening socket; would_block when none waits.
NativeSocket acceptOne(NativeSocket listener, boost::system::error_code& ec);
// The calling thread's stack, one frame a line.
std::string stackTrace();

}  // namespace corvane::gateway::os
