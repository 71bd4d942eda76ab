// The clients' socket to 127.0.0.1: closed when it goes, with blocking waits bounded so that a
// server that stopped answering never hangs the loop.
#pragma once

#include <netinet/in.h>

#include <chrono>

namespace quarnel_core::crash_loop {

sockaddr_in loopback(unsigned short port);

class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type);  // SOCK_STREAM or SOCK_DGRAM; fd() < 0 on failure
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int fd() const { return fd_; }
  // Each receive, and each send too when `sends`, blocks at most `limit`.
  void limit_waits(std::chrono::microseconds limit, bool sends) const;
  bool connect(unsigned short port) const;

 private:
  int fd_;
};

}  // namespace quarnel_core::crash_loop
