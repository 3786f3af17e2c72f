// The page's connections held within bounds, tried with raw sockets as a crowd, a slow client and
// an endless request would use them: a connection beyond the threads and the queue is closed at
// once, a request's head is cut at its size, its lines and its deadline, and the server answers
// again once the crowd is gone.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support.h"
#include "web/connections.h"

namespace {

// A server of one route ("/" answers "ok") within `limits` on a free loopback port, served on a
// thread of its own until the end of the test.
struct test_server {
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::thread thread;

  explicit test_server(const connection_limits& limits) {
    std::string problem;
    server = make_bounded_server(limits, std::nullopt, problem);
    server->Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
    port = server->bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server->listen_after_bind(); });
  }
  ~test_server() {
    while (!server->is_running()) std::this_thread::sleep_for(1ms);
    server->stop();
    thread.join();
  }
};

// A connection to 127.0.0.1:`port`, or -1.
int connect_to(int port) {
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(peer, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(peer);
    return -1;
  }
  return peer;
}

// What the server says on `peer` until it closes the connection (or `patience` passes), and
// whether it closed it.
struct heard {
  std::string answer;
  bool closed = false;
};
heard listen_to(int peer, std::chrono::milliseconds patience = ample) {
  timeval wait{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(patience).count()),
               static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  heard said;
  char chunk[512];
  ssize_t read = 0;
  while ((read = ::recv(peer, chunk, sizeof chunk, 0)) > 0) said.answer.append(chunk, static_cast<std::size_t>(read));
  // A reset after the answer (the client's unread bytes) ends it too.
  said.closed = read == 0 || (read == -1 && errno == ECONNRESET);
  return said;
}

// Sends all of `bytes` on `peer`; false once the server closed the connection.
bool send_bytes(int peer, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

TEST(Connections, BeyondItsThreadsAndItsQueueAConnectionIsClosedAtOnceAndTheServerAnswersOnceTheyGo) {
  connection_limits limits;
  limits.threads = 2;
  limits.waiting = 1;
  limits.head_time = ample;  // the held connections stay until the test closes them
  const test_server server(limits);
  std::vector<int> peers;
  for (int i = 0; i < 10; ++i) peers.push_back(connect_to(server.port));
  int turned_away = 0;
  for (const int peer : peers) {
    ASSERT_NE(peer, -1);
    // A connection that is held hears nothing; one turned away hears 503 and the end at once.
    const heard said = listen_to(peer, 1s);
    if (said.closed) {
      EXPECT_EQ(said.answer.substr(0, 12), "HTTP/1.1 503") << said.answer;
      ++turned_away;
    }
  }
  // Two threads and a place in the queue: three held at most, the rest closed.
  EXPECT_GE(turned_away, 7);
  for (const int peer : peers) ::close(peer);
  EXPECT_TRUE(eventually([&] {
    const int peer = connect_to(server.port);
    const bool answered = send_bytes(peer, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") &&
                          listen_to(peer).answer.starts_with("HTTP/1.1 200");
    ::close(peer);
    return answered;
  }));
}

TEST(Connections, ARequestsHeadIsCutAtItsSizeItsLinesAndItsDeadline) {
  connection_limits limits;
  limits.head_time = 2s;
  const test_server server(limits);
  const std::string request_line = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string many_lines = request_line;
  for (int i = 0; i < 150; ++i) many_lines += fmt::format("X-{}: y\r\n", i);
  const struct {
    const char* what;
    std::string sent;
    std::chrono::milliseconds between_bytes;
    std::string answer;  // how the answer begins; empty: none, the connection closed
  } cases[] = {
      {"a whole request", request_line + "\r\n", 0ms, "HTTP/1.1 200"},
      {"150 short header lines", many_lines + "\r\n", 0ms, "HTTP/1.1 431"},
      {"one header line of 20 KiB", request_line + "X-Long: " + std::string(20 << 10, 'a') + "\r\n\r\n", 0ms,
       "HTTP/1.1 431"},
      {"three header lines of 8000 bytes",
       request_line + fmt::format("A: {0}\r\nB: {0}\r\nC: {0}\r\n\r\n", std::string(8000, 'a')), 0ms, "HTTP/1.1 431"},
      {"a head that never ends", request_line + "X-Endless: aaaa", 0ms, "HTTP/1.1 408"},
      {"a byte every 300 ms", request_line + "X-Slow: " + std::string(40, 'a') + "\r\n\r\n", 300ms, "HTTP/1.1 408"},
      {"nothing", "", 0ms, ""},
  };
  for (const auto& each : cases) {
    const int peer = connect_to(server.port);
    ASSERT_NE(peer, -1) << each.what;
    const auto start = std::chrono::steady_clock::now();
    if (each.between_bytes == 0ms) {
      send_bytes(peer, each.sent);
    } else {
      for (const char byte : each.sent) {
        if (!send_bytes(peer, std::string_view(&byte, 1))) break;
        std::this_thread::sleep_for(each.between_bytes);
      }
    }
    const heard said = listen_to(peer);
    ::close(peer);
    EXPECT_TRUE(said.closed || each.answer == "HTTP/1.1 200") << each.what;
    EXPECT_EQ(said.answer.substr(0, std::max<std::size_t>(each.answer.size(), 12)), each.answer)
        << each.what << ": " << said.answer;
    // Cut within its deadline, however slowly it came: never held for the whole of it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, ample / 2) << each.what;
  }
}

}  // namespace
