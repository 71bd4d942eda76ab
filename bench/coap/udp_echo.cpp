// The bare baseline for the CoAP benchmark: one thread, one UDP socket, recvmmsg/sendmmsg in
// batches, and for every datagram a fixed 70-byte reply. The reply is what the CoAP surface sends
// for a GET of a 64-byte text world with an empty token (ACK 2.05, Content-Format 0, payload
// marker, 64 bytes), carrying the request's type bits, message ID and token so that the load
// client matches it as it matches the server's. It parses nothing beyond the token length.
//
// Usage: udp_echo HOST PORT   (PORT 0: a free port). Prints "port N" once bound; runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kBatch = 64;
constexpr std::size_t kReplyBytes = 70;
constexpr std::size_t kMaxDatagram = 1500;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "udp_echo: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The reply to `request`: header, message ID and token from the request, then the fixed rest.
void fill_reply(const std::uint8_t* request, std::size_t length,
                std::array<std::uint8_t, kReplyBytes>& reply) {
  std::size_t token_length = length >= 4 ? (request[0] & 0x0Fu) : 0;
  if (token_length > 8 || 4 + token_length > length) token_length = 0;
  const bool confirmable = length >= 1 && (request[0] & 0x30u) == 0;
  reply.fill('e');
  reply[0] = static_cast<std::uint8_t>((confirmable ? 0x60u : 0x50u) | token_length);
  reply[1] = 0x45;  // 2.05
  reply[2] = length >= 4 ? request[2] : 0;
  reply[3] = length >= 4 ? request[3] : 0;
  std::memcpy(reply.data() + 4, request + 4, token_length);
  reply[4 + token_length] = 0xC0;  // Content-Format (12), empty value: 0
  reply[5 + token_length] = 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: udp_echo HOST PORT\n");
    return 2;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
    std::fprintf(stderr, "udp_echo: not an IPv4 address: %s\n", argv[1]);
    return 2;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t address_length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    fail("getsockname");
  }
  std::printf("port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);

  static std::array<std::array<std::uint8_t, kMaxDatagram>, kBatch> requests{};
  static std::array<std::array<std::uint8_t, kReplyBytes>, kBatch> replies{};
  std::array<sockaddr_in, kBatch> peers{};
  std::array<iovec, kBatch> in_vectors{};
  std::array<iovec, kBatch> out_vectors{};
  std::array<mmsghdr, kBatch> in{};
  std::array<mmsghdr, kBatch> out{};
  for (std::size_t i = 0; i < kBatch; ++i) {
    in_vectors[i] = {requests[i].data(), requests[i].size()};
    out_vectors[i] = {replies[i].data(), replies[i].size()};
  }
  for (;;) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_name = &peers[i];
      in[i].msg_hdr.msg_namelen = sizeof peers[i];
      in[i].msg_hdr.msg_iov = &in_vectors[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = recvmmsg(fd, in.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (received < 0) {
      if (errno == EINTR) continue;
      fail("recvmmsg");
    }
    for (int i = 0; i < received; ++i) {
      fill_reply(requests[i].data(), in[i].msg_len, replies[i]);
      out[i].msg_hdr = {};
      out[i].msg_hdr.msg_name = &peers[i];
      out[i].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
      out[i].msg_hdr.msg_iov = &out_vectors[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
    // A datagram sendmmsg could not send is dropped, as a full socket buffer drops it; the client
    // counts it as lost.
    int sent = 0;
    while (sent < received) {
      const int n = sendmmsg(fd, out.data() + sent, static_cast<unsigned>(received - sent), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        ++sent;
        continue;
      }
      sent += n;
    }
  }
}
