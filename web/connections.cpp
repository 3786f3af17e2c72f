// The page's connections: a pool of threads that takes no more connections than it can hold, and a
// stream under cpp-httplib's parsing whose every wait has an end. Each connection's socket does
// not wait by itself; each wait is a poll of at most a tenth of a second, so that the server's stop
// is never held up by a client.
#include "web/connections.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "text/text.h"

namespace {

using steady = std::chrono::steady_clock;

// The longest single wait, so that a stop is noticed.
constexpr std::chrono::milliseconds wait_slice{100};

// Set while the pool hands the thread that accepts a connection it has no room for: the
// connection is closed at once, unread.
thread_local bool turned_away = false;

// Threads that serve the connections, and a short queue before them; a connection beyond both is
// handed back at once, marked as turned away.
class bounded_pool final : public httplib::TaskQueue {
 public:
  bounded_pool(std::size_t threads, std::size_t waiting) : waiting_limit_(waiting) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> job) override {
    {
      const std::lock_guard lock(mutex_);
      if (jobs_.size() < idle_ + waiting_limit_) {
        jobs_.push_back(std::move(job));
        wake_.notify_one();
        return;
      }
    }
    turned_away = true;
    job();
    turned_away = false;
  }

  void shutdown() override {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    block_stop_signals_in_this_thread();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  const std::size_t waiting_limit_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct ssl_context_free {
  void operator()(SSL_CTX* context) const {
    SSL_CTX_free(context);
  }
};
using ssl_context_ptr = std::unique_ptr<SSL_CTX, ssl_context_free>;
struct ssl_free {
  void operator()(SSL* ssl) const {
    SSL_free(ssl);
  }
};
using ssl_ptr = std::unique_ptr<SSL, ssl_free>;
struct bio_free {
  void operator()(BIO* bio) const {
    BIO_free(bio);
  }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
struct x509_free {
  void operator()(X509* certificate) const {
    X509_free(certificate);
  }
};
using x509_ptr = std::unique_ptr<X509, x509_free>;
struct key_free {
  void operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
  }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;

// OpenSSL's question for a pass phrase, answered with none: nothing ever reads the terminal.
int no_pass_phrase(char*, int, int, void*) {
  return 0;
}

// The PEM file `file` in memory, or null.
bio_ptr pem_bytes(const std::string& file, std::string& text) {
  small_file read = read_small_file(path_from_utf8(file), 1 << 20);
  if (read.problem != small_file_problem::none) return nullptr;
  text = std::move(read.text);
  return bio_ptr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Loads the certificate, the chain after it and the key into `context`; the problem, or empty.
std::string load_certificate_and_key(SSL_CTX* context, const tls_files& files) {
  constexpr std::string_view cannot_use = "web_settings/cert_file: сертификат не читается как сертификат PEM";
  std::string certificate_text;
  const bio_ptr certificates = pem_bytes(files.certificate, certificate_text);
  if (!certificates) return std::string(cannot_use);
  const x509_ptr leaf(PEM_read_bio_X509_AUX(certificates.get(), nullptr, no_pass_phrase, nullptr));
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) return std::string(cannot_use);
  while (X509* next = PEM_read_bio_X509(certificates.get(), nullptr, no_pass_phrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      return std::string(cannot_use);
    }
  }
  std::string key_text;
  const bio_ptr key_bytes = pem_bytes(files.key, key_text);
  const key_ptr key(key_bytes ? PEM_read_bio_PrivateKey(key_bytes.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  if (!key) {
    return "web_settings/key_file: ключ не читается как закрытый ключ PEM без шифрования (ключ, зашифрованный "
           "паролем, программа не принимает)";
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return "web_settings/key_file: ключ не подходит к сертификату из web_settings/cert_file";
  }
  return {};
}

// A TLS server's context for `files` (TLS 1.2 or later), or null with the problem said.
ssl_context_ptr make_tls_context(const tls_files& files, std::string& problem) {
  ssl_context_ptr context(SSL_CTX_new(TLS_server_method()));
  if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    problem = "TLS не удалось подготовить (OpenSSL)";
    return nullptr;
  }
  SSL_CTX_set_default_passwd_cb(context.get(), no_pass_phrase);
  SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  problem = load_certificate_and_key(context.get(), files);
  ERR_clear_error();
  if (!problem.empty()) return nullptr;
  return context;
}

// What one step of reading or writing came to.
enum class step { done, wait_to_read, wait_to_write, ended, failed };

// A connection's bytes as cpp-httplib reads and writes them, plain or through TLS, each wait bounded:
// while a request's head is read, by its deadline and its size and line limits; after it, by the
// time each read or write may take. Reads are buffered, since the head is read a byte at a time.
class bounded_stream final : public httplib::Stream {
 public:
  bounded_stream(std::uintptr_t socket, const connection_limits& limits, std::function<bool()> stopping)
      : socket_(socket), limits_(limits), stopping_(std::move(stopping)) {}

  ~bounded_stream() override {
    if (ssl_ && !given_up_) SSL_shutdown(ssl_.get());
  }

  // A new request's head is read from now on, within its limits.
  void begin_head() {
    in_head_ = true;
    head_bytes_ = 0;
    head_lines_ = 0;
    head_deadline_ = steady::now() + limits_.head_time;
  }
  // The head was read whole: later reads and writes each have their own time.
  void end_head() {
    in_head_ = false;
  }
  bool in_head() const {
    return in_head_;
  }

  // Takes the TLS handshake within the head's deadline; false when it did not complete.
  bool accept_tls(SSL_CTX* context) {
    ssl_.reset(SSL_new(context));
    if (!ssl_ || SSL_set_fd(ssl_.get(), static_cast<int>(socket_)) != 1) return give_up();
    SSL_set_accept_state(ssl_.get());
    while (true) {
      const int result = SSL_do_handshake(ssl_.get());
      if (result == 1) return true;
      if (!wait_for(outcome_of(result), head_deadline_)) return give_up();
    }
  }

  bool is_readable() const override {
    return buffered() > 0 || (ssl_ && SSL_pending(ssl_.get()) > 0) || wait_for_socket(socket_, false, wait_slice) == socket_wait::ready;
  }

  bool is_writable() const override {
    const auto deadline = steady::now() + limits_.io_time;
    while (!given_up_ && !stopping_()) {
      const socket_wait waited = wait_for_socket(socket_, true, slice_until(deadline));
      if (waited == socket_wait::ready) return true;
      if (waited == socket_wait::failed || steady::now() >= deadline) return false;
    }
    return false;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (given_up_) return -1;
    if (buffered() == 0) {
      const ssize_t filled = fill();
      if (filled <= 0) return filled;
    }
    const std::size_t count = std::min(size, buffered());
    if (in_head_ && !count_head(std::string_view(buffer_.data() + begin_, count))) return -1;
    std::copy_n(buffer_.data() + begin_, count, ptr);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (given_up_) return -1;
    const auto deadline = steady::now() + limits_.io_time;
    while (true) {
      std::size_t written = 0;
      const step outcome = write_some(ptr, size, written);
      if (outcome == step::done) return static_cast<ssize_t>(written);
      if (!wait_for(outcome, deadline)) {
        give_up();
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  socket_t socket() const override {
    return static_cast<socket_t>(socket_);
  }

 private:
  std::size_t buffered() const {
    return end_ - begin_;
  }

  static std::chrono::milliseconds slice_until(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return std::clamp(left, std::chrono::milliseconds(0), wait_slice);
  }

  // What OpenSSL's `result` of a call asks for next.
  step outcome_of(int result) const {
    switch (SSL_get_error(ssl_.get(), result)) {
      case SSL_ERROR_WANT_READ:
        return step::wait_to_read;
      case SSL_ERROR_WANT_WRITE:
        return step::wait_to_write;
      case SSL_ERROR_ZERO_RETURN:
        return step::ended;
      default:
        return step::failed;
    }
  }

  // Waits as `outcome` asks until `deadline`; false when there is nothing to wait for (the end,
  // a failure, the deadline, the server's stop).
  bool wait_for(step outcome, steady::time_point deadline) const {
    if (outcome != step::wait_to_read && outcome != step::wait_to_write) return false;
    while (!stopping_()) {
      const socket_wait waited = wait_for_socket(socket_, outcome == step::wait_to_write, slice_until(deadline));
      if (waited == socket_wait::ready) return true;
      if (waited == socket_wait::failed || steady::now() >= deadline) return false;
    }
    return false;
  }

  step read_some(char* into, std::size_t size, std::size_t& got) {
    if (ssl_) {
      const int result = SSL_read(ssl_.get(), into, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (result > 0) got = static_cast<std::size_t>(result);
      return result > 0 ? step::done : outcome_of(result);
    }
    const socket_transfer received = receive_some(socket_, into, size);
    got = received.bytes;
    if (received.would_block) return step::wait_to_read;
    if (received.failed) return step::failed;
    return received.bytes > 0 ? step::done : step::ended;
  }

  step write_some(const char* from, std::size_t size, std::size_t& written) {
    if (ssl_) {
      const int result = SSL_write(ssl_.get(), from, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      if (result > 0) written = static_cast<std::size_t>(result);
      return result > 0 ? step::done : outcome_of(result);
    }
    const socket_transfer sent = send_some(socket_, from, size);
    written = sent.bytes;
    if (sent.would_block) return step::wait_to_write;
    return sent.failed ? step::failed : step::done;
  }

  // Reads what comes next into the empty buffer: its count, 0 at the peer's end, -1 when it failed
  // or took too long.
  ssize_t fill() {
    const auto deadline = in_head_ ? head_deadline_ : steady::now() + limits_.io_time;
    begin_ = end_ = 0;
    while (true) {
      std::size_t got = 0;
      const step outcome = read_some(buffer_.data(), buffer_.size(), got);
      if (outcome == step::done) {
        end_ = got;
        return static_cast<ssize_t>(got);
      }
      if (outcome == step::ended) return 0;
      if (!wait_for(outcome, deadline)) {
        // A client that began a request and did not finish its head in time hears so; one that
        // sent nothing (an idle connection) is closed without a word.
        if (in_head_ && head_bytes_ > 0 && outcome != step::failed && steady::now() >= deadline) {
          answer_and_give_up(request_timeout);
        }
        give_up();
        return -1;
      }
    }
  }

  // Counts `bytes` of the head; false (after the answer that says so) when the head grows beyond
  // its limits.
  bool count_head(std::string_view bytes) {
    head_bytes_ += bytes.size();
    head_lines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    if (head_bytes_ <= limits_.head_bytes && head_lines_ <= limits_.head_lines) return true;
    answer_and_give_up(head_too_large);
    return false;
  }

  // The connection is given up: nothing more is read or written. False, for the callers' returns.
  bool give_up() {
    given_up_ = true;
    return false;
  }

  // Says `answer` (a short whole response) as far as the peer takes it at once, then gives up.
  void answer_and_give_up(std::string_view answer) {
    std::size_t written = 0;
    if (!given_up_) write_some(answer.data(), answer.size(), written);
    give_up();
  }

  static constexpr std::string_view request_timeout =
      "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  static constexpr std::string_view head_too_large =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

  const std::uintptr_t socket_;
  const connection_limits& limits_;
  const std::function<bool()> stopping_;
  ssl_ptr ssl_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool in_head_ = false;
  std::size_t head_bytes_ = 0;
  std::size_t head_lines_ = 0;
  steady::time_point head_deadline_{};
  bool given_up_ = false;
};

class bounded_server final : public httplib::Server {
 public:
  bounded_server(const connection_limits& limits, ssl_context_ptr tls) : limits_(limits), tls_(std::move(tls)) {
    new_task_queue = [this] { return new bounded_pool(limits_.threads, limits_.waiting); };
  }

 private:
  bool stopping() const {
    return svr_sock_ == INVALID_SOCKET;
  }

  bool process_and_close_socket(socket_t accepted) override {
    const auto socket = static_cast<std::uintptr_t>(accepted);
    if (turned_away || stopping() || !make_socket_nonblocking(socket)) {
      if (turned_away && !tls_) send_some(socket, too_many.data(), too_many.size());
      shut_and_close_socket(socket);
      return false;
    }
    bool served = serve(socket);
    shut_and_close_socket(socket);
    return served;
  }

  // Serves the requests of one connection, one after another, while it keeps them within limits.
  bool serve(std::uintptr_t socket) {
    bounded_stream stream(socket, limits_, [this] { return stopping(); });
    stream.begin_head();
    if (tls_ && !stream.accept_tls(tls_.get())) return false;
    for (std::size_t count = 1; count <= limits_.requests && !stopping(); ++count) {
      bool closed = false;
      bool body = false;
      const bool served = process_request(stream, count == limits_.requests, closed, [&](httplib::Request& request) {
        stream.end_head();
        body = request_has_body(request);
      });
      if (!served || closed || body || stream.in_head()) return served;
      stream.begin_head();
    }
    return true;
  }

  static constexpr std::string_view too_many =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

  const connection_limits limits_;
  const ssl_context_ptr tls_;
};

}  // namespace

bool request_has_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

std::unique_ptr<httplib::Server> make_bounded_server(const connection_limits& limits,
                                                     const std::optional<tls_files>& tls, std::string& problem) {
  problem.clear();
  ssl_context_ptr context;
  if (tls) {
    context = make_tls_context(*tls, problem);
    if (!context) return nullptr;
  }
  return std::make_unique<bounded_server>(limits, std::move(context));
}
