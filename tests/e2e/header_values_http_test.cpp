// Request header values with bytes outside visible ASCII and tab, sent as raw bytes to the real
// binary: a control byte counts as absent for every reader of the header, as a byte from 0x80 up
// does, except that a write refuses such a condition; CR, LF and NUL inside a value still end the
// connection without an answer; a control byte in a field that frames or routes the request is
// refused by name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "server_process.hpp"

namespace quarnel_core::e2e {
namespace {

using namespace std::string_literals;

const ServerProcess::Env kEnv = {{"QUARNEL_WRITE_TOKEN", "writer"},
                                 {"QUARNEL_APPROVE_TOKEN", "approver"},
                                 {"QUARNEL_PERSIST_HEADERS", "x-ok, x-bad"}};

// Sends `bytes` on a new connection and returns everything that arrives until the server closes.
std::string raw_exchange(unsigned short port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "<no socket>";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{};
  wait.tv_sec = 10;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    out = "<no connection>";
  } else if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(bytes.size())) {
    out = "<not sent>";
  } else {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

std::string put_bytes(const std::string& world, const std::string& header_lines) {
  return "PUT /home/" + world + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer writer\r\n" +
         header_lines + "Content-Length: 3\r\nConnection: close\r\n\r\nabc";
}

std::string status_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

class HeaderValuesHttp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.wait_until_serving()) << server.stderr_text(); }
  void TearDown() override { EXPECT_EQ(server.interrupt_and_wait(), 0); }

  ServerProcess server{kEnv};
};

TEST_F(HeaderValuesHttp, ValueWithABytePastVisibleAsciiIsNotStoredAndTheOthersAre) {
  struct Case {
    const char* name;
    std::string x_bad_line;
    const char* stored;  // the x-bad value a read gives back; null: none
  };
  const Case cases[] = {
      {"DEL",
       "X-Bad: a\x7f"
       "b\r\n",
       nullptr},
      {"SOH",
       "X-Bad: a\x01"
       "b\r\n",
       nullptr},
      {"ESC",
       "X-Bad: a\x1b"
       "b\r\n",
       nullptr},
      {"control bytes only", "X-Bad: \x02\x1f\r\n", nullptr},
      {"0x80",
       "X-Bad: a\x80"
       "b\r\n",
       nullptr},
      {"0xFF",
       "X-Bad: a\xff"
       "b\r\n",
       nullptr},
      {"a control byte on a folded line",
       "X-Bad: a\r\n \x0b"
       "b\r\n",
       nullptr},
      {"tab", "X-Bad: a\tb\r\n", "a\tb"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string world = "c" + std::to_string(n++);
    const std::string put =
        raw_exchange(server.port(), put_bytes(world, "X-Ok: 1\r\n" + c.x_bad_line));
    EXPECT_EQ(status_line(put), "HTTP/1.1 201 Created") << c.name << ": " << put;
    const HttpResponse read = http_request(server.port(), "GET", "/home/" + world);
    EXPECT_EQ(read.status, 200u) << c.name;
    EXPECT_EQ(read.body, "abc") << c.name;
    EXPECT_EQ(read.headers.count("x-ok") ? read.headers.at("x-ok") : "<none>", "1") << c.name;
    if (c.stored == nullptr) {
      EXPECT_EQ(read.headers.count("x-bad"), 0u) << c.name;
    } else {
      EXPECT_EQ(read.headers.count("x-bad") ? read.headers.at("x-bad") : "<none>", c.stored)
          << c.name;
    }
  }
}

TEST_F(HeaderValuesHttp, CrLfOrNulInsideAValueClosesWithoutAnAnswer) {
  const std::pair<const char*, std::string> cases[] = {
      {"CR", "X-Bad: a\rb\r\n"}, {"LF", "X-Bad: a\nb\r\n"}, {"NUL", "X-Bad: a\0b\r\n"s}};
  int n = 0;
  for (const auto& [name, line] : cases) {
    const std::string world = "r" + std::to_string(n++);
    EXPECT_EQ(raw_exchange(server.port(), put_bytes(world, "X-Ok: 1\r\n" + line)), "") << name;
    EXPECT_EQ(http_request(server.port(), "GET", "/home/" + world).status, 404u) << name;
  }
}

// Every reader of a request header takes a value with a control byte as absent, but for the
// conditions of a write (below).
TEST_F(HeaderValuesHttp, EachReaderTakesAControlByteValueAsAbsent) {
  // The first Authorization counts; unreadable, it grades as anonymous.
  EXPECT_EQ(status_line(raw_exchange(
                server.port(),
                "PUT /home/a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer writer\x01\r\n"
                "Authorization: Bearer writer\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx")),
            "HTTP/1.1 401 Unauthorized");

  // Content-Type: the default type is stored.
  EXPECT_EQ(status_line(raw_exchange(server.port(),
                                     put_bytes("typed", "Content-Type: text/plain\x01\r\n"))),
            "HTTP/1.1 201 Created");
  EXPECT_EQ(http_request(server.port(), "GET", "/home/typed").headers.at("content-type"),
            "application/octet-stream");

  ASSERT_EQ(status_line(raw_exchange(server.port(), put_bytes("matched", ""))),
            "HTTP/1.1 201 Created");

  // Range: the whole body.
  const std::string ranged = raw_exchange(
      server.port(),
      "GET /home/matched HTTP/1.1\r\nHost: x\r\nRange: bytes=0-0\x1b\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_line(ranged), "HTTP/1.1 200 OK") << ranged;
  EXPECT_EQ(ranged.substr(ranged.find("\r\n\r\n") + 4), "abc");
}

// A write's If-Match or If-None-Match that cannot be read is refused, never dropped: dropped, the
// write would run unconditionally. The answer leaves the connection open for the next request.
TEST_F(HeaderValuesHttp, UnreadableConditionOfAWriteIs400AndTheConnectionGoesOn) {
  ASSERT_EQ(http_request(server.port(), "PUT", "/home/guarded", "abc",
                         {{"Authorization", "Bearer approver"}})
                .status,
            201u);
  const std::string methods[] = {"PUT", "POST", "DELETE"};
  const std::pair<std::string, std::string> conditions[] = {{"If-Match", "\"x{}\""},
                                                            {"If-None-Match", "*{}"}};
  const std::pair<const char*, std::string> bytes[] = {
      {"SOH", "\x01"}, {"DEL", "\x7f"}, {"0x80", "\x80"}, {"0xFF", "\xff"}};
  for (const std::string& method : methods) {
    for (const auto& [name, pattern] : conditions) {
      for (const auto& [byte_name, byte] : bytes) {
        std::string value = pattern;
        value.replace(value.find("{}"), 2, byte);
        const std::string body = method == "DELETE" ? "" : "xyz";
        std::string request = method;
        request += " /home/guarded HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer approver\r\n";
        request.append(name).append(": ").append(value).append("\r\nContent-Length: ");
        request.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
        request += "GET /home/guarded HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const std::string raw = raw_exchange(server.port(), request);
        SCOPED_TRACE(::testing::Message()
                     << method << " " << name << " " << byte_name << ": " << raw);
        EXPECT_EQ(status_line(raw), "HTTP/1.1 400 Bad Request");
        EXPECT_NE(raw.find("\r\n\r\nbad request: " + name +
                           " holds a byte outside visible ASCII and tab\nHTTP/1.1 200 OK\r\n"),
                  std::string::npos);
        EXPECT_TRUE(raw.ends_with("\r\n\r\nabc"));
      }
    }
  }
}

// Where the request ends, or whom it is for, cannot be read past such a byte: refused by name,
// and nothing after it is taken as a request.
TEST_F(HeaderValuesHttp, ControlByteInAFramingFieldIs400NamingIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-length", "PUT /home/f HTTP/1.1\r\nHost: x\r\nContent-Length: 3\x01\r\n\r\nabc"},
      {"transfer-encoding",
       "PUT /home/f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\x7f\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"host", "GET /home/f HTTP/1.1\r\nHost: x\x1b\r\n\r\n"},
      {"connection", "GET /home/f HTTP/1.1\r\nHost: x\r\nCONNECTION: keep-alive\x01\r\n\r\n"},
  };
  for (const auto& [field, bytes] : cases) {
    const std::string raw =
        raw_exchange(server.port(), bytes + "GET /home/f HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(raw), "HTTP/1.1 400 Bad Request") << field << ": " << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << field << ": " << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
              "bad request: control byte in the value of " + field + "\n");
  }
  EXPECT_EQ(http_request(server.port(), "GET", "/home/f").status, 404u);
}

}  // namespace
}  // namespace quarnel_core::e2e
