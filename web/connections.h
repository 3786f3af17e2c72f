// The page's connections held within bounds, so that no client and no crowd of clients can take
// what the recording needs (descriptors, threads, memory): at most so many connections at once (one
// accepted beyond them is closed at once), each request's head within a size, a count of lines and
// a deadline (a TLS handshake included), every later read and write within a time. cpp-httplib
// parses and routes; the reads and writes under it, TLS's among them, are these.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

struct connection_limits {
  std::size_t threads = 72;  // connections served at once
  std::size_t waiting = 8;   // accepted connections waiting for a thread; one more is closed at once
  std::size_t head_bytes = 16 * 1024;  // a request's line and headers together
  std::size_t head_lines = 100;
  // From the connection's start (or the end of the answer before) to the end of the request's head.
  std::chrono::milliseconds head_time{5000};
  // Each read or write once the head is in: a client that does not take the answer is let go.
  std::chrono::milliseconds io_time{5000};
  std::size_t requests = 100;  // requests on one connection, one after another
};

// The certificate (with its chain) and the private key of a TLS server, as PEM files.
struct tls_files {
  std::string certificate;
  std::string key;
};

// A server for cpp-httplib's routes whose every connection is held within `limits`, over TLS with
// `tls` when given; or null, with `problem` saying in Russian why those files cannot serve TLS. A key
// locked by a pass phrase is refused: nothing ever asks for one.
std::unique_ptr<httplib::Server> make_bounded_server(const connection_limits& limits,
                                                     const std::optional<tls_files>& tls, std::string& problem);

// Whether `request` comes with a body. None is ever read: its connection ends after the answer.
bool request_has_body(const httplib::Request& request);
