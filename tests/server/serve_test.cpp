#include "server/http/serve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/http/route.hpp"

namespace quarnel_core::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kMaxTestWait = 10s;

// A server on 127.0.0.1 with the real router around a fake world handler; "slow" waits until
// the test opens the gate.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { start(make_services()); }

  std::shared_ptr<RouteServices> make_services() {
    auto services = std::make_shared<RouteServices>();
    services->request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    services->body_cap = RequestBodyCap{16};
    // A handler that uses every body: it collects it first, as the world pipeline does for a
    // write.
    // The cap is read per request, so that a test may change it after this.
    services->world = [this, caps = services.get()](
                          RequestId, Request& request, std::string world,
                          BodyCollector& body) -> asio::awaitable<RoutedResponse> {
      if (!body.has_no_body()) {
        auto collected = co_await body.collect(caps->body_cap.limit);
        if (!collected.has_value()) {
          co_return body_error_response(collected.error(), request.version());
        }
        request.body() = std::move(*collected);
      }
      ++world_calls;
      if (world == "slow") {
        slow_entered.set_value();
        co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      Response response{http::status::ok, request.version()};
      if (world == "big") {
        // Far more than a socket takes at once.
        response.body().resize(std::size_t{8} * 1024 * 1024);
        for (std::size_t i = 0; i < response.body().size(); ++i) {
          response.body()[i] = static_cast<char>('a' + i % 26);
        }
        co_return response;
      }
      if (world == "throws") throw std::runtime_error("handler failed");
      if (world == "shared") {
        // All of the shared bytes but their first and last.
        const std::string_view all(*shared_bytes);
        co_return RoutedResponse(std::move(response),
                                 SharedBody{shared_bytes, all.substr(1, all.size() - 2)});
      }
      if (world == "placed") {
        response.set(http::field::content_length, "3");
        response.set("x-after", "1");
        response.body() = "abc";
        co_return response;
      }
      response.body() = "world=" + world + " body=" + request.body();
      co_return response;
    };
    services->proc = [this](RouteHandler row, const Request& request, std::string,
                            ClientWatch& client) -> asio::awaitable<Response> {
      // The disk-usage row watches its client until it leaves, then answers all the same.
      if (row == RouteHandler::ProcDu) {
        co_await client.client_gone();
        client_left = true;
      }
      co_return Response{http::status::ok, request.version()};
    };
    return services;
  }

  void start(std::shared_ptr<RouteServices> services, ServeOptions options = {}) {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
    auto shutdown = [](asio::steady_timer& signal) -> asio::awaitable<void> {
      co_await signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }(stop_signal);
    served = asio::co_spawn(
        io,
        serve_http(std::move(acceptor), io.get_executor(), make_router(std::move(services)),
                   std::move(shutdown), std::move(options)),
        asio::use_future);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    open_gate();
    stop();
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(kMaxTestWait), std::future_status::ready);
    }
    work.reset();
    for (auto& t : threads) t.join();
  }

  void stop() {
    asio::post(io, [this] { stop_signal.cancel(); });
  }
  void open_gate() {
    asio::post(io, [this] { gate.cancel(); });
  }

  tcp::socket connect() {
    tcp::socket socket(client_io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
  }

  static void send(tcp::socket& socket, std::string_view bytes) {
    asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  }

  static http::response<http::string_body> read_response(tcp::socket& socket,
                                                         beast::flat_buffer& buffer,
                                                         bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    http::read(socket, buffer, parser);
    return parser.release();
  }

  // Reads until the server closes; returns what arrived.
  static std::string read_to_close(tcp::socket& socket) {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }

  // Reads until the server closes, or gives nothing when it has not closed within `wait`.
  // `each_pause`, when given, runs after every `pause` of the wait.
  std::optional<std::string> read_to_close_within(
      tcp::socket& socket, std::chrono::steady_clock::duration wait,
      const std::function<void()>& each_pause = {},
      std::chrono::steady_clock::duration pause = std::chrono::steady_clock::duration::max()) {
    std::string out;
    bool closed = false;
    std::array<char, 4096> buf;
    std::function<void()> read_more = [&] {
      socket.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        out.append(buf.data(), n);
        if (ec) {
          closed = true;
          return;
        }
        read_more();
      });
    };
    read_more();
    client_io.restart();
    const auto give_up = std::chrono::steady_clock::now() + wait;
    for (auto now = std::chrono::steady_clock::now(); !closed && now < give_up;
         now = std::chrono::steady_clock::now()) {
      client_io.run_for(std::min(pause, give_up - now));
      if (!closed && each_pause) each_pause();
    }
    if (!closed) {
      socket.close();
      client_io.restart();
      client_io.run();
      return std::nullopt;
    }
    return out;
  }

  // The responses, one after another, in `raw`.
  static std::vector<http::response<http::string_body>> parse_responses(std::string_view raw) {
    std::vector<http::response<http::string_body>> responses;
    while (!raw.empty()) {
      http::response_parser<http::string_body> parser;
      parser.eager(true);
      beast::error_code ec;
      const std::size_t used = parser.put(asio::buffer(raw.data(), raw.size()), ec);
      if (ec || !parser.is_done()) {
        ADD_FAILURE() << "not a response: " << raw;
        break;
      }
      responses.push_back(parser.release());
      raw.remove_prefix(used);
    }
    return responses;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::steady_timer stop_signal{io, asio::steady_timer::time_point::max()};
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
  std::promise<void> slow_entered;
  std::atomic<int> world_calls{0};
  std::atomic<bool> client_left{false};
  // Far more than a socket takes at once, so that its writing has to wait for the client.
  const std::shared_ptr<const std::string> shared_bytes = [] {
    auto bytes = std::make_shared<std::string>(std::size_t{8} * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>('a' + i % 26);
    return bytes;
  }();
  std::future<Result<void, std::string>> served;
  std::vector<std::thread> threads;
  asio::io_context client_io;
  unsigned short port = 0;
};

TEST_F(ServeTest, AHandlerWatchingItsClientSeesItLeaveAndNothingIsSent) {
  tcp::socket socket = connect();
  send(socket, "GET /proc/du HTTP/1.1\r\nHost: x\r\n\r\n");
  socket.shutdown(tcp::socket::shutdown_send);
  const std::optional<std::string> answer = read_to_close_within(socket, kMaxTestWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "");
  EXPECT_TRUE(client_left);
}

TEST_F(ServeTest, ServesRequestsOfOneConnectionInOrderWithIds) {
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  send(s, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /tmp/b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = read_response(s, buffer);
  auto second = read_response(s, buffer);
  EXPECT_EQ(first.body(), "world=a body=");
  EXPECT_EQ(first["x-request-id"], "1");
  EXPECT_EQ(second.body(), "world=tmp/b body=");
  EXPECT_EQ(second["x-request-id"], "2");
  EXPECT_EQ(second["vary"], "Authorization");
  EXPECT_EQ(second["x-content-type-options"], "nosniff");
}

TEST_F(ServeTest, HeadIsAnsweredWithoutBody) {
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  send(s, "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = read_response(s, buffer, true);
  EXPECT_EQ(head[http::field::content_length], std::to_string(std::string("world=a body=").size()));
  // The next response follows the head response's header directly.
  auto next = read_response(s, buffer);
  EXPECT_EQ(next.body(), "world=b body=");
}

TEST_F(ServeTest, ResponseLargerThanTheSocketTakesArrivesWholeBeforeTheNext) {
  tcp::socket s = connect();
  send(s, "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing for a while, so the server finds the socket full.
  std::this_thread::sleep_for(200ms);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{16} * 1024 * 1024);
  http::read(s, buffer, parser);
  const std::string& body = parser.get().body();
  ASSERT_EQ(body.size(), 8u * 1024 * 1024);
  bool intact = true;
  for (std::size_t i = 0; i < body.size() && intact; ++i) {
    intact = body[i] == static_cast<char>('a' + i % 26);
  }
  EXPECT_TRUE(intact);
  EXPECT_EQ(read_response(s, buffer).body(), "world=a body=");
}

TEST_F(ServeTest, SharedBodySendsItsPartToGetAndOnlyItsLengthToHead) {
  tcp::socket s = connect();
  send(s,
       "GET /shared HTTP/1.1\r\nHost: x\r\n\r\nHEAD /shared HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing for a while, so the server finds the socket full.
  std::this_thread::sleep_for(200ms);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(std::uint64_t{16} * 1024 * 1024);
  http::read(s, buffer, parser);
  const std::string expected = shared_bytes->substr(1, shared_bytes->size() - 2);
  EXPECT_EQ(parser.get()[http::field::content_length], std::to_string(expected.size()));
  EXPECT_TRUE(parser.get().body() == expected);
  auto head = read_response(s, buffer, true);
  EXPECT_EQ(head[http::field::content_length], std::to_string(expected.size()));
  // The next response follows the head response's header directly.
  EXPECT_EQ(read_response(s, buffer).body(), "world=a body=");
}

TEST_F(ServeTest, LongAuthorizationValuesAreStillServed) {
  // Values just past the graded length still reach the router (and grade as anonymous there).
  for (std::size_t length : {std::size_t{8192}, std::size_t{8193}, std::size_t{12000}}) {
    tcp::socket s = connect();
    beast::flat_buffer buffer;
    send(s, "GET /a HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(length - 7, 't') +
                "\r\n\r\n");
    auto r = read_response(s, buffer);
    EXPECT_EQ(r.result(), http::status::ok) << length;
    EXPECT_EQ(r.body(), "world=a body=") << length;
  }
}

TEST_F(ServeTest, OversizedHeaderClosesOnlyItsConnection) {
  for (std::size_t length : {std::size_t{20000}, std::size_t{70000}}) {
    tcp::socket s = connect();
    const std::string request =
        "GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(length, 'v') + "\r\n\r\n";
    boost::system::error_code ec;  // the server may close before everything is sent
    asio::write(s, asio::buffer(request), ec);
    EXPECT_EQ(read_to_close(s), "") << length;
  }
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  send(s, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_response(s, buffer).body(), "world=a body=");
}

TEST_F(ServeTest, FailingHandlerIs500AndOnlyItsConnectionCloses) {
  tcp::socket s = connect();
  send(s, "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string raw = read_to_close(s);
  EXPECT_EQ(raw.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "internal error: request handling failed\n");

  tcp::socket next = connect();
  beast::flat_buffer buffer;
  send(next, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_response(next, buffer).body(), "world=a body=");
}

// Framing that two readers of the same bytes could split differently is refused before routing,
// and the connection closed, so that nothing after such a header is taken as a request.
TEST_F(ServeTest, AmbiguousRequestFramingIsRefusedAndClosesTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
    bool closes;      // else a second request on the connection is served
    int world_calls;  // requests that reached the world handler
  };
  const std::string chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"identity hides a request",
       "PUT /tmp/te HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n"
       "GET /tmp/smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       400, true, 0},
      {"gzip alone", "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nzzzz", 400, true,
       0},
      {"not quite chunked",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + chunked_hello, 400,
       true, 0},
      {"chunked not last",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + chunked_hello,
       400, true, 0},
      {"chunked twice",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunked_hello,
       400, true, 0},
      {"a coding before chunked",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hello,
       501, true, 0},
      {"a coding before chunked in its own field",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunked_hello,
       501, true, 0},
      {"no Host", "GET /a HTTP/1.1\r\n\r\n", 400, true, 0},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400, true, 0},
      {"HTTP/1.0 with a transfer coding",
       "PUT /a HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunked_hello,
       200, true, 1},
      {"HTTP/1.0 without Host", "GET /a HTTP/1.0\r\n\r\n", 200, true, 1},
      {"an empty line first", "\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, false, 1},
      {"two empty lines first", "\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n", 200, false, 1},
      {"chunked in any case",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunked_hello, 200,
       false, 1},
  };
  for (const Case& c : cases) {
    world_calls = 0;
    tcp::socket s = connect();
    send(s, c.bytes);
    if (!c.closes) send(s, "GET /probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::optional<std::string> raw = read_to_close_within(s, kMaxTestWait);
    if (!raw) {
      ADD_FAILURE() << c.name << ": the connection stayed open";
      continue;
    }
    const auto responses = parse_responses(*raw);
    if (responses.size() != (c.closes ? 1u : 2u)) {
      ADD_FAILURE() << c.name << ": " << responses.size() << " responses:\n" << *raw;
      continue;
    }
    EXPECT_EQ(responses[0].result_int(), c.status) << c.name;
    if (!c.closes) {
      EXPECT_EQ(responses[1].body(), "world=probe body=") << c.name;
    }
    EXPECT_EQ(world_calls, c.world_calls + (c.closes ? 0 : 1)) << c.name;
  }
}

// A chunk's size line with its extensions and the trailer section are held to the header block's
// limit: past it the connection closes without a response, whatever follows, and others go on.
TEST_F(ServeTest, ChunkLineOrTrailerOverTheHeaderLimitClosesOnlyItsConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* response_start;  // empty: closed without a response
  };
  const std::string put = "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string small_fields;
  for (int i = 0; i < 2000; ++i) small_fields += "X-T: 0123456789\r\n";
  const Case cases[] = {
      {"no Host, then a trailer value of 65535 bytes",
       "GET /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(65535, 'v') +
           "\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a trailer value of 65535 bytes", put + "0\r\nX: " + std::string(65535, 'v') + "\r\n\r\n",
       ""},
      {"a trailer name of 70000 bytes", put + "0\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       ""},
      {"many small trailer fields", put + "5\r\nhello\r\n0\r\n" + small_fields + "\r\n", ""},
      {"a chunk extension of 1 MiB",
       put + "5;" + std::string(std::size_t{1024} * 1024, 'e') + "\r\nhello\r\n0\r\n\r\n", ""},
      {"an extension and a trailer within the limit",
       "PUT /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
           std::string(8000, 'e') + "\r\nhello\r\n0\r\nX: " + std::string(8000, 'v') + "\r\n\r\n",
       "HTTP/1.1 200 "},
  };
  for (const Case& c : cases) {
    tcp::socket s = connect();
    boost::system::error_code ec;  // the server may close before everything is sent
    asio::write(s, asio::buffer(c.bytes), ec);
    const std::optional<std::string> raw = read_to_close_within(s, kMaxTestWait);
    if (!raw) {
      ADD_FAILURE() << c.name << ": the connection stayed open";
      continue;
    }
    EXPECT_EQ(raw->substr(0, std::strlen(c.response_start)), c.response_start) << c.name;
    if (*c.response_start == '\0') {
      EXPECT_EQ(*raw, "") << c.name;
    }

    tcp::socket next = connect();
    beast::flat_buffer buffer;
    send(next, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(next, buffer).body(), "world=a body=") << c.name;
  }
}

TEST_F(ServeTest, ContentLengthKeepsTheHandlersPlace) {
  tcp::socket s = connect();
  send(s, "GET /placed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string raw = read_to_close(s);
  const std::size_t length = raw.find("Content-Length: 3\r\n");
  const std::size_t after = raw.find("x-after: 1\r\n");
  const std::size_t id = raw.find("x-request-id: 1\r\n");
  ASSERT_NE(length, std::string::npos) << raw;
  ASSERT_NE(after, std::string::npos) << raw;
  ASSERT_NE(id, std::string::npos) << raw;
  EXPECT_LT(length, after) << raw;
  EXPECT_LT(after, id) << raw;
  EXPECT_EQ(raw.find("Content-Length", length + 1), std::string::npos) << raw;
  EXPECT_EQ(raw.substr(raw.size() - 7), "\r\n\r\nabc");
}

TEST_F(ServeTest, AsteriskTargetGetsTheRoutersOwn404) {
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  send(s, "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = read_response(s, buffer);
  EXPECT_EQ(r.result(), http::status::not_found);
  EXPECT_EQ(r.body(), "");
  EXPECT_EQ(r["x-request-id"], "1");
  EXPECT_EQ(r["x-content-type-options"], "nosniff");
}

TEST_F(ServeTest, BodyCapAcceptsTheLimitAndRefusesOneMoreInEitherFraming) {
  static const struct {
    const char* name;
    const char* request;
    http::status status;
    const char* body;
  } cases[] = {
      {"length at the cap",
       "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef", http::status::ok,
       "world=a body=0123456789abcdef"},
      {"length one over",
       "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n0123456789abcdefg",
       http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"},
      {"chunks at the cap",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n",
       http::status::ok, "world=a body=0123456789abcdef"},
      {"chunks one over",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n",
       http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    tcp::socket s = connect();
    beast::flat_buffer buffer;
    send(s, c.request);
    auto r = read_response(s, buffer);
    EXPECT_EQ(r.result(), c.status) << c.name;
    EXPECT_EQ(r.body(), c.body) << c.name;
    EXPECT_EQ(r["x-request-id"], std::to_string(++id)) << c.name;
    if (c.status == http::status::payload_too_large) {
      EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8") << c.name;
    }
  }
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  send(s, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(read_response(s, buffer)["x-request-id"], std::to_string(++id));
}

TEST_F(ServeTest, BrokenChunkedBodyIs400) {
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  send(s, "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  auto r = read_response(s, buffer);
  EXPECT_EQ(r.result(), http::status::bad_request);
  EXPECT_EQ(r.body().rfind("Failed to buffer the request body: ", 0), 0u);
}

TEST_F(ServeTest, BodyIsIgnoredOutsideTheWorldRoute) {
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  send(s,
       "POST /proc/worlds HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
       "0123456789012345678901234567890123456789");
  auto r = read_response(s, buffer);
  EXPECT_NE(r.result(), http::status::payload_too_large);
}

TEST_F(ServeTest, CatchAllThatIsNotUtf8Is400NamingTheParameter) {
  static const struct {
    const char* target;
    const char* body;
  } cases[] = {
      {"/%FF", "Invalid URL: Invalid UTF-8 in `world`"},
      {"/listen/%FF", "Invalid URL: Invalid UTF-8 in `pattern`"},
      {"/proc/audit/%FF", "Invalid URL: Invalid UTF-8 in `audit_path`"},
  };
  for (const auto& c : cases) {
    tcp::socket s = connect();
    beast::flat_buffer buffer;
    send(s, std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = read_response(s, buffer);
    EXPECT_EQ(r.result(), http::status::bad_request) << c.target;
    EXPECT_EQ(r.body(), c.body);
    EXPECT_FALSE(r["x-request-id"].empty());
  }
}

TEST_F(ServeTest, ExpectContinueGetsAnInterimResponse) {
  tcp::socket s = connect();
  send(s, "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string interim(25, '\0');
  asio::read(s, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send(s, "hello");
  beast::flat_buffer buffer;
  EXPECT_EQ(read_response(s, buffer).body(), "world=a body=hello");
}

// A control byte in a header value does not stop the request; the bytes of its body and of the
// next request on the connection (after an empty line) reach their readers as they were sent.
TEST_F(ServeTest, ControlByteInAHeaderValueLeavesBodyAndNextRequestAsSent) {
  tcp::socket s = connect();
  send(s,
       "PUT /a HTTP/1.1\r\nHost: x\r\nX-A: \x01\r\nContent-Length: 4\r\n\r\n\x01\x7f\r\n"
       "\r\nPUT /b HTTP/1.1\r\nHost: x\r\nX-B: \x7f\r\nContent-Length: 1\r\n"
       "Connection: close\r\n\r\n\x02");
  const std::optional<std::string> raw = read_to_close_within(s, kMaxTestWait);
  ASSERT_TRUE(raw.has_value());
  const auto responses = parse_responses(*raw);
  ASSERT_EQ(responses.size(), 2u) << *raw;
  EXPECT_EQ(responses[0].body(), "world=a body=\x01\x7f\r\n");
  EXPECT_EQ(responses[1].body(), "world=b body=\x02");
}

TEST_F(ServeTest, Http2PrefaceIsClosedWithoutResponse) {
  tcp::socket s = connect();
  send(s, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(read_to_close(s), "");
}

TEST_F(ServeTest, MalformedRequestClosesTheConnection) {
  tcp::socket s = connect();
  send(s, "GET /a HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(read_to_close(s), "");
}

TEST_F(ServeTest, ShutdownClosesIdleConnectionsAndLetsRunningRequestsFinish) {
  tcp::socket idle = connect();
  tcp::socket busy = connect();
  send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_entered.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  // The idle connection is known to the server once it has served a request on it.
  beast::flat_buffer idle_buffer;
  send(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  read_response(idle, idle_buffer);

  stop();
  EXPECT_EQ(read_to_close(idle), "");
  EXPECT_EQ(served.wait_for(100ms), std::future_status::timeout);

  open_gate();
  beast::flat_buffer buffer;
  auto r = read_response(busy, buffer);
  EXPECT_EQ(r.body(), "world=slow body=");
  EXPECT_FALSE(r.keep_alive());
  ASSERT_EQ(served.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  served = {};

  tcp::socket late(client_io);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
}

class ServeTimeoutTest : public ServeTest {
 protected:
  void SetUp() override {
    auto services = std::make_shared<RouteServices>();
    services->request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    services->world = [](RequestId, Request& request, std::string,
                         BodyCollector&) -> asio::awaitable<RoutedResponse> {
      co_return Response{http::status::ok, request.version()};
    };
    ServeOptions options;
    options.header_timeout = 200ms;
    start(std::move(services), options);
  }
};

TEST_F(ServeTimeoutTest, ConnectionWithoutCompleteHeaderIsClosed) {
  tcp::socket silent = connect();
  tcp::socket partial = connect();
  send(partial, "GET /a HTTP/1.1\r\nHost");
  EXPECT_EQ(read_to_close(silent), "");
  EXPECT_EQ(read_to_close(partial), "");
}

// A clock that moves only when the test moves it, so that no pause of the test's own threads can
// pass a header deadline.
std::atomic<std::int64_t> g_manual_clock_ns{0};

std::chrono::steady_clock::time_point manual_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(g_manual_clock_ns.load()));
}

void advance_manual_clock(std::chrono::steady_clock::duration by) {
  g_manual_clock_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
}

// The header timeout bounds the wait for a request header only, restarting with each request.
// Deadlines are read on the manual clock; the watchdog still wakes once per timeout of real time,
// so each step waits a few of those for it to look.
class ServeHeaderTimeoutTest : public ServeTest {
 protected:
  static constexpr auto kTimeout = 50ms;
  static constexpr auto kWatchdogLooks = 4 * kTimeout;

  void SetUp() override {
    ServeOptions options;
    options.header_timeout = kTimeout;
    options.header_clock = &manual_clock;
    start(make_services(), options);
  }
};

TEST_F(ServeHeaderTimeoutTest, RunningRequestOutlivesTheHeaderTimeout) {
  tcp::socket s = connect();
  // The next request is already sent, so nothing waits on the test's own speed afterwards.
  send(s, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_entered.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  advance_manual_clock(10 * kTimeout);
  std::this_thread::sleep_for(kWatchdogLooks);
  open_gate();
  beast::flat_buffer buffer;
  EXPECT_EQ(read_response(s, buffer).body(), "world=slow body=");
  // The connection went on to its next request.
  EXPECT_EQ(read_response(s, buffer).body(), "world=a body=");
}

TEST_F(ServeHeaderTimeoutTest, EachRequestStartsAFreshWait) {
  tcp::socket s = connect();
  beast::flat_buffer buffer;
  // Together the waits pass the timeout; each alone stays below it.
  for (int i = 0; i < 3; ++i) {
    advance_manual_clock(kTimeout * 3 / 5);
    std::this_thread::sleep_for(kWatchdogLooks);
    send(s, "GET /a" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(s, buffer).body(), "world=a" + std::to_string(i) + " body=") << i;
  }
  // A wait past the timeout closes the idle connection. The clock moves on until it does: the
  // server may begin this wait only after the test has read the last response.
  EXPECT_EQ(read_to_close_within(
                s, kMaxTestWait, [] { advance_manual_clock(kTimeout); }, kWatchdogLooks),
            "");
}

// A body that stops arriving is as late as a header: after the timeout without a byte the
// connection closes without an answer, and the handler never runs.
TEST_F(ServeHeaderTimeoutTest, BodyThatStopsArrivingIsClosedWithoutAnAnswer) {
  tcp::socket s = connect();
  send(s, "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(read_to_close_within(
                s, kMaxTestWait, [] { advance_manual_clock(kTimeout); }, kWatchdogLooks),
            "");
  EXPECT_EQ(world_calls.load(), 0);
}

TEST_F(ServeTest, ShutdownClosesAConnectionStillReceivingItsBody) {
  tcp::socket s = connect();
  // The interim answer says that the body is being read.
  send(s, "PUT /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string interim(kContinue.size(), '\0');
  asio::read(s, asio::buffer(interim));
  ASSERT_EQ(interim, kContinue);
  send(s, "abc");

  stop();
  EXPECT_EQ(read_to_close_within(s, kMaxTestWait), "");
  ASSERT_EQ(served.wait_for(kMaxTestWait), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  served = {};
  EXPECT_EQ(world_calls.load(), 0);
}

// At the connection share the longest-idle connection makes room; with none idle, a new client
// is refused at once.
class ServeConnectionShareTest : public ServeTest {
 protected:
  void SetUp() override {}
  void start_with_share(std::size_t max_connections) {
    ServeOptions options;
    options.max_connections = max_connections;
    start(make_services(), options);
  }
  static std::string get(tcp::socket& socket, std::string_view target) {
    send(socket, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    beast::flat_buffer buffer;
    return read_response(socket, buffer).body();
  }
};

TEST_F(ServeConnectionShareTest, TheLongestIdleConnectionMakesRoom) {
  start_with_share(2);
  tcp::socket oldest = connect();
  ASSERT_EQ(get(oldest, "/a"), "world=a body=");
  // The server marks a connection idle only after its answer has left, so on a loaded machine
  // the newer one could be marked first; the pause lets the oldest be marked before it.
  std::this_thread::sleep_for(300ms);
  tcp::socket newer = connect();
  ASSERT_EQ(get(newer, "/b"), "world=b body=");

  tcp::socket third = connect();
  EXPECT_EQ(get(third, "/c"), "world=c body=");
  EXPECT_EQ(read_to_close_within(oldest, kMaxTestWait), "");
  EXPECT_EQ(get(newer, "/b2"), "world=b2 body=");
}

TEST_F(ServeConnectionShareTest, WithNoneIdleANewClientIsRefusedUntilOneIsIdle) {
  start_with_share(1);
  tcp::socket busy = connect();
  send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_entered.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  tcp::socket refused = connect();
  send(refused, "GET /w HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::optional<std::string> answer = read_to_close_within(refused, kMaxTestWait);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->rfind("HTTP/1.1 503 ", 0), 0u) << *answer;
  EXPECT_EQ(world_calls.load(), 1);

  open_gate();
  beast::flat_buffer busy_buffer;
  EXPECT_EQ(read_response(busy, busy_buffer).body(), "world=slow body=");
  // The server marks the first connection idle just after its answer has left, so a client that
  // comes sooner may still be refused.
  std::string served_body;
  for (auto give_up = std::chrono::steady_clock::now() + kMaxTestWait;
       served_body != "world=w body=" && std::chrono::steady_clock::now() < give_up;) {
    tcp::socket next = connect();
    served_body = get(next, "/w");
  }
  EXPECT_EQ(served_body, "world=w body=");
  // Idle after its answer, the first connection was closed to let the next one in.
  EXPECT_EQ(read_to_close_within(busy, kMaxTestWait), "");
}

// Bodies share a budget of 100 bytes, and each may have up to 100: a body that finds no room
// waits for it without its read deadline running, and after `wait` is answered 503.
class ServeBodyBudgetTest : public ServeTest {
 protected:
  void SetUp() override {}
  void start_with_wait(std::chrono::steady_clock::duration wait) {
    auto services = make_services();
    services->body_cap = RequestBodyCap{100};
    ServeOptions options;
    options.body_budget = budget;
    options.body_budget_wait = wait;
    start(std::move(services), options);
  }
  // A PUT of /slow whose 60 bytes stay in the budget until the test opens the gate.
  tcp::socket hold_sixty() {
    tcp::socket socket = connect();
    send(socket,
         "PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 60\r\n\r\n" + std::string(60, 's'));
    EXPECT_EQ(slow_entered.get_future().wait_for(kMaxTestWait), std::future_status::ready);
    EXPECT_EQ(budget->in_use(), 60u);
    return socket;
  }
  // The bytes still reserved once every reservation has been given back, or after a long wait.
  std::uint64_t settled_in_use() const {
    const auto give_up = std::chrono::steady_clock::now() + kMaxTestWait;
    while (budget->in_use() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    return budget->in_use();
  }

  const std::shared_ptr<BodyBudget> budget = BodyBudget::create(100);
};

TEST_F(ServeBodyBudgetTest, BodyWithoutRoomWaitsUntilAnotherIsDone) {
  start_with_wait(std::chrono::hours(1));
  tcp::socket holder = hold_sixty();
  // One body announces its length, the other does not: each waits for its room.
  const std::string requests[] = {
      "PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n" + std::string(50, 'b'),
      "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nccccc\r\n0\r\n\r\n",
  };
  std::vector<tcp::socket> waiting;
  for (const std::string& request : requests) {
    waiting.push_back(connect());
    send(waiting.back(), request);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(world_calls.load(), 1);

  open_gate();
  beast::flat_buffer holder_buffer;
  EXPECT_EQ(read_response(holder, holder_buffer).body(), "world=slow body=" + std::string(60, 's'));
  beast::flat_buffer b_buffer;
  EXPECT_EQ(read_response(waiting[0], b_buffer).body(), "world=b body=" + std::string(50, 'b'));
  beast::flat_buffer c_buffer;
  EXPECT_EQ(read_response(waiting[1], c_buffer).body(), "world=c body=ccccc");
  EXPECT_EQ(settled_in_use(), 0u);
}

TEST_F(ServeBodyBudgetTest, BodyThatFindsNoRoomInTimeIs503WithRetryAfter) {
  start_with_wait(100ms);
  tcp::socket holder = hold_sixty();
  for (const std::string& request : {
           std::string("PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n"),
           std::string("PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"),
       }) {
    tcp::socket socket = connect();
    send(socket, request);
    // Closed after the answer: the body was never read.
    const std::optional<std::string> raw = read_to_close_within(socket, kMaxTestWait);
    ASSERT_TRUE(raw.has_value()) << request;
    const auto responses = parse_responses(*raw);
    ASSERT_EQ(responses.size(), 1u) << *raw;
    EXPECT_EQ(responses[0].result(), http::status::service_unavailable);
    EXPECT_EQ(responses[0][http::field::retry_after], "1");
    EXPECT_EQ(responses[0].body(),
              "Failed to buffer the request body: request body budget full, retry later");
  }
  EXPECT_EQ(world_calls.load(), 1);
  open_gate();
  beast::flat_buffer buffer;
  EXPECT_EQ(read_response(holder, buffer).result(), http::status::ok);
  EXPECT_EQ(settled_in_use(), 0u);
}

TEST_F(ServeBodyBudgetTest, ShutdownClosesAConnectionWaitingForRoom) {
  start_with_wait(std::chrono::hours(1));
  tcp::socket holder = hold_sixty();
  tcp::socket waiting = connect();
  send(waiting, "PUT /b HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  stop();
  EXPECT_EQ(read_to_close_within(waiting, kMaxTestWait), "");
  open_gate();
  beast::flat_buffer buffer;
  EXPECT_EQ(read_response(holder, buffer).result(), http::status::ok);
  EXPECT_EQ(world_calls.load(), 1);
  EXPECT_EQ(settled_in_use(), 0u);
}

// Whatever becomes of a request, its body's room is given back.
TEST_F(ServeBodyBudgetTest, RoomIsGivenBackOnEveryPath) {
  start_with_wait(std::chrono::hours(1));
  struct Case {
    std::string name;
    std::string request;
    bool leaves_early;  // the client closes without waiting for an answer
  };
  const Case cases[] = {
      {"served", "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", false},
      {"handler fails", "PUT /throws HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", false},
      {"chunked",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false},
      {"broken chunk",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\nabc\r\n",
       false},
      {"over the cap while chunked",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
           std::string(101, 'x') + "\r\n0\r\n\r\n",
       false},
      {"client leaves mid-body", "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 90\r\n\r\nabc",
       true},
      {"client leaves mid-chunk",
       "PUT /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50\r\nabc", true},
  };
  for (const Case& c : cases) {
    tcp::socket socket = connect();
    send(socket, c.request);
    if (c.leaves_early) {
      std::this_thread::sleep_for(100ms);  // the body's read has begun
      socket.close();
    } else {
      beast::flat_buffer buffer;
      const auto response = read_response(socket, buffer);
      EXPECT_NE(response.result(), http::status::service_unavailable) << c.name;
    }
    EXPECT_EQ(settled_in_use(), 0u) << c.name;
  }
}

// One connection thread: a request that waits does not hold up the other connections.
class ServeOneThreadTest : public ServeTest {
 protected:
  void SetUp() override {
    ServeOptions options;
    options.connection_threads = 1;
    start(make_services(), options);
  }
};

TEST_F(ServeOneThreadTest, WaitingRequestLeavesOtherConnectionsServed) {
  tcp::socket busy = connect();
  send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_entered.get_future().wait_for(kMaxTestWait), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    tcp::socket other = connect();
    beast::flat_buffer buffer;
    send(other, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(read_response(other, buffer).body(), "world=b body=") << i;
  }
  open_gate();
  beast::flat_buffer buffer;
  EXPECT_EQ(read_response(busy, buffer).body(), "world=slow body=");
}

// The response header as written is byte for byte what the HTTP library's serializer writes.
TEST(SerializeResponseHeader, MatchesTheLibrarySerializer) {
  struct Case {
    unsigned status;
    unsigned version;
    const char* reason;  // empty: the status's own phrase
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {200, 11, "", {}},
      {200,
       11,
       "",
       {{"Content-Type", "application/octet-stream"},
        {"Link", "</listen/home/a>; rel=\"monitor\""},
        {"Link", "</proc/worlds>; rel=\"collection\""},
        {"x-custom", "a\tb"},
        {"Content-Length", "1024"}}},
      {304, 10, "", {{"ETag", "\"abc\""}, {"Connection", "keep-alive"}}},
      {404, 11, "", {{"x-request-id", "7"}, {"empty", ""}}},
      {599, 11, "", {{"a", "b"}}},
      {200, 11, "Fine", {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    Response response{static_cast<http::status>(c.status), c.version};
    if (*c.reason != '\0') response.reason(c.reason);
    for (const auto& [name, value] : c.fields) response.insert(name, value);
    response.body() = "body bytes";

    http::response_serializer<http::string_body> serializer(response);
    beast::flat_buffer expected_buffer;
    beast::error_code ec;
    serializer.split(true);
    while (!serializer.is_header_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        const std::size_t n = beast::buffer_bytes(buffers);
        expected_buffer.commit(asio::buffer_copy(expected_buffer.prepare(n), buffers));
        serializer.consume(n);
      });
      ASSERT_FALSE(ec);
    }
    std::string written = "left over";
    serialize_response_header(response, written);
    EXPECT_EQ(written, beast::buffers_to_string(expected_buffer.data())) << c.status;
  }
}

}  // namespace
}  // namespace quarnel_core::server
