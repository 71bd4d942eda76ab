// The ways a client can send a write to the server. A channel says which operations it carries,
// so that the writers pick among every surface that can send an operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "world_model.hpp"

namespace quarnel_core::crash_loop {

inline constexpr auto kAnswerWait = std::chrono::seconds(30);

struct WriteAnswer {
  bool answered = false;  // false when the server died or never answered
  unsigned status = 0;    // an HTTP status (a CoAP 2.01 is 201, 2.04 is 200)
  std::string etag;       // quoted; empty when the surface sends none
};

class WriteChannel {
 public:
  virtual ~WriteChannel() = default;
  virtual const char* name() const = 0;
  virtual bool carries(const Operation& op) const = 0;
  virtual WriteAnswer send(const std::string& world, const Operation& op) = 0;
};

// PUT and POST with the write token, DELETE with the approve token.
class HttpWriteChannel : public WriteChannel {
 public:
  HttpWriteChannel(unsigned short port, std::string write_token, std::string approve_token);
  const char* name() const override { return "http"; }
  bool carries(const Operation&) const override { return true; }
  WriteAnswer send(const std::string& world, const Operation& op) override;

 private:
  unsigned short port_;
  std::string write_token_;
  std::string approve_token_;
};

// The media types a CoAP PUT stores: the first for Content-Format 0, the second for any other.
inline constexpr const char* kCoapTextType = "text/plain; charset=utf-8";
inline constexpr const char* kCoapBytesType = "application/octet-stream";

// PUT over CoAP, for bodies that fit in one datagram and the two media types it stores. The
// answer has no ETag.
class CoapWriteChannel : public WriteChannel {
 public:
  CoapWriteChannel(unsigned short port, std::string write_token);
  const char* name() const override { return "coap"; }
  bool carries(const Operation& op) const override;
  WriteAnswer send(const std::string& world, const Operation& op) override;

 private:
  unsigned short port_;
  std::string write_token_;
  std::atomic<std::uint32_t> next_id_{0};
};

}  // namespace quarnel_core::crash_loop
