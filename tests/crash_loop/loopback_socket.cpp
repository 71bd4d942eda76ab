/*
 * Wraps one IPv4 socket aimed at 127.0.0.1. It is opened close-on-exec so started server processes
 * do not inherit it, closed by the destructor, and its blocking waits can be bounded.
 */
#include "loopback_socket.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quarnel_core::crash_loop {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

LoopbackSocket::LoopbackSocket(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackSocket::limit_waits(std::chrono::microseconds limit, bool sends) const {
  // Splits microseconds into a timeval: for example, 1'500'000 µs becomes 1 s and 500000 µs.
  timeval wait{static_cast<time_t>(limit.count() / 1'000'000),
               static_cast<suseconds_t>(limit.count() % 1'000'000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (sends) ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
}

bool LoopbackSocket::connect(unsigned short port) const {
  const sockaddr_in address = loopback(port);
  // A failed connect, such as to a port nobody listens on, returns false and leaves the socket to
  // be closed by its destructor.
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace quarnel_core::crash_loop
