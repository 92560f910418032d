// POSIX: a descriptor Asio waits on without owning it.
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "gateway/socket_watch.h"

namespace corvane::gateway {

struct SocketWatch::Impl {
  boost::asio::posix::stream_descriptor fd;
};

SocketWatch::SocketWatch(boost::asio::io_context& io, curl_socket_t s)
    : impl_(new Impl{boost::asio::posix::stream_descriptor(io, s)}) {}

SocketWatch::~SocketWatch() {
  // Stops the reactor's watch and hands the descriptor back without closing it.
  impl_->fd.release();
}

int closeSocket(curl_socket_t s) { return ::close(s); }

void SocketWatch::waitReadable(Handler done) {
  impl_->fd.async_wait(boost::asio::posix::stream_descriptor::wait_read, std::move(done));
}

void SocketWatch::waitWritable(Handler done) {
  impl_->fd.async_wait(boost::asio::posix::stream_descriptor::wait_write, std::move(done));
}

}  // namespace corvane::gateway
