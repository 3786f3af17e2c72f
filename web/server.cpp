// The page's server: cpp-httplib's routes over connections held within bounds (web/connections.h),
// GET and HEAD without a body only, the page and its script built into the program, the view as
// JSON, as a stream of events and as Prometheus text. A request that is not one of these gets a 4xx
// and nothing else.
#include <fmt/core.h>
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.h"
#include "platform/threads.h"
#include "settings/settings.h"
#include "text/text.h"
#include "web/connections.h"
#include "web/files.h"
#include "web/history.h"
#include "web/page.h"
#include "web/view.h"
#include "web/web.h"

namespace {

// Pages that may follow the recording at once; each holds one of the server's threads.
constexpr std::size_t streams_limit = 64;
// The connections the server holds: a thread for every open page's stream and a few for the other
// requests, and a few waiting for a thread. What the network can take of the process is this many
// descriptors and threads, and each request's head (16 KiB) at most.
const connection_limits page_limits{streams_limit + 8, 8};
// An open page hears at least this often that the server is there, so that a page whose
// connection died is noticed on both ends.
constexpr std::chrono::seconds keep_alive_interval{15};
// The shortest time between two events to one page.
constexpr std::chrono::milliseconds event_interval{100};
}  // namespace

struct web_window {
  web_settings settings;
  std::chrono::milliseconds retry{};
  std::atomic<int> port = 0;  // the port listened on: set by the server's thread, read by the handlers
  std::string expected_login;  // the Basic credentials (base64 of "name:password") when a login is asked
  std::thread thread;

  guarded_mutex mutex;
  std::condition_variable wake;  // a change of the view, or the end
  // Made and replaced by whoever takes the address (the opening, then the server's thread), under
  // the mutex, so that the end can stop the one that listens.
  std::unique_ptr<httplib::Server> server GUARDED_BY(mutex);
  bool finished GUARDED_BY(mutex) = false;  // the server's thread has nothing more to do
  window_view view GUARDED_BY(mutex);
  std::map<std::pair<std::string, int>, module_history> histories GUARDED_BY(mutex);  // by link and unit id
  file_counts counted GUARDED_BY(mutex);
  std::vector<std::string> lines GUARDED_BY(mutex);
  bool closing GUARDED_BY(mutex) = false;
  // The newest view as an event, made once for all the open pages.
  std::uint64_t event_version GUARDED_BY(mutex) = 0;
  std::string event GUARDED_BY(mutex);
  std::size_t streams GUARDED_BY(mutex) = 0;
};

namespace {

std::string host_text(const web_settings& settings) {
  return settings.address.find(':') == std::string::npos ? settings.address : "[" + settings.address + "]";
}

void say_later(web_window& window, std::string line) {
  mutex_lock lock(window.mutex);
  window.lines.push_back(std::move(line));
}

// Whether the request's Host names this computer itself: "localhost", or a loopback address in any
// of its forms ("127.0.0.2", "[0:0:0:0:0:0:0:1]"), with the server's port or none. A page of another
// site that a browser was led to through a name of its own (DNS rebinding) gets nothing.
bool host_is_this_computer(const httplib::Request& request, int port) {
  const std::string host = request.get_header_value("Host");
  const bool bracketed = host.starts_with('[');
  const std::size_t address_end = bracketed ? host.find(']') : host.find(':');
  if (bracketed && address_end == std::string::npos) return false;
  const std::string address = bracketed ? host.substr(1, address_end - 1) : host.substr(0, address_end);
  const std::string rest = address_end == std::string::npos ? "" : host.substr(address_end + (bracketed ? 1 : 0));
  if (!rest.empty() && rest != fmt::format(":{}", port)) return false;
  if (!bracketed && ascii_lower(address) == "localhost") return true;
  return (address.find(':') != std::string::npos) == bracketed && loopback_address(address) == true;
}

// Whether `given` is the same as `expected`, compared in a time that does not tell how much of it
// was right.
bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char differs = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    differs |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : 0));
  }
  return differs == 0;
}

// Whether the Authorization header `given` carries the Basic credentials `expected`:
// the scheme in any case ("Basic", "basic"), the credentials compared exactly.
bool same_login(std::string_view given, std::string_view expected) {
  const std::size_t space = given.find(' ');
  if (space == std::string_view::npos || ascii_lower(given.substr(0, space)) != "basic") return false;
  given.remove_prefix(space);
  while (given.starts_with(' ')) given.remove_prefix(1);
  return same_secret(given, expected);
}

// Answers `request` with `status` and a short text of its own; the request goes no further.
httplib::Server::HandlerResponse refuse(httplib::Response& response, int status, std::string_view text) {
  response.status = status;
  response.set_content(fmt::format("{}\n", text), "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

// Refuses what no page of this server asks: another method than GET or HEAD, a body, another Host
// on loopback, a missing or wrong login.
httplib::Server::HandlerResponse check_request(web_window& window, const httplib::Request& request,
                                               httplib::Response& response) {
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Cache-Control", "no-store");
  if (request.method != "GET" && request.method != "HEAD") {
    response.set_header("Allow", "GET, HEAD");
    return refuse(response, 405, "Method Not Allowed");
  }
  if (request_has_body(request)) return refuse(response, 400, "Bad Request: a request with a body is not answered");
  if (window.settings.loopback && !host_is_this_computer(request, window.port)) {
    return refuse(response, 421, "Misdirected Request");
  }
  if (!window.expected_login.empty() && !same_login(request.get_header_value("Authorization"), window.expected_login)) {
    response.set_header("WWW-Authenticate", "Basic realm=\"kalmeno\", charset=\"UTF-8\"");
    return refuse(response, 401, "Unauthorized");
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// The stream of a page: the view as an event at once and after every change, a comment when
// nothing changed for a while. Ends when the page goes away, cannot keep up, or the server stops.
void stream_events(web_window& window, httplib::Response& response) {
  {
    mutex_lock lock(window.mutex);
    if (window.streams >= streams_limit) {
      response.status = 503;
      response.set_content("Too many pages open\n", "text/plain; charset=utf-8");
      return;
    }
    ++window.streams;
  }
  response.set_header("X-Accel-Buffering", "no");
  response.set_chunked_content_provider(
      "text/event-stream",
      [&window, sent = std::uint64_t{0}, last = std::chrono::steady_clock::time_point{}](
          std::size_t, httplib::DataSink& sink) mutable {
        // At most one event per interval: at a period of 0 the recording's cycles do not wake every
        // page each time.
        std::this_thread::sleep_until(last + event_interval);
        std::string event;
        {
          mutex_lock lock(window.mutex);
          const auto deadline = std::chrono::steady_clock::now() + keep_alive_interval;
          while (!window.closing && window.view.version == sent && std::chrono::steady_clock::now() < deadline) {
            wait_until(window.wake, window.mutex, deadline);
          }
          if (window.closing) return false;
          if (window.view.version != sent) {
            if (window.event_version != window.view.version) {
              window.event = "data: " + state_json(window.view) + "\n\n";
              window.event_version = window.view.version;
            }
            sent = window.view.version;
            event = window.event;
          } else {
            event = ": alive\n\n";
          }
        }
        last = std::chrono::steady_clock::now();
        return sink.write(event.data(), event.size());
      },
      [&window](bool) {
        mutex_lock lock(window.mutex);
        --window.streams;
      });
}

// A span of a module's history at the chart's width: the blocks it needs copied under the mutex,
// the file read and the points made without it.
void answer_history(web_window& window, const httplib::Request& request, httplib::Response& response) {
  const auto parameter = [&](const char* name) {
    return request.has_param(name) ? std::optional<std::string>(request.get_param_value(name)) : std::nullopt;
  };
  parsed_query parsed = parse_history_query(parameter("unit"), parameter("from"), parameter("to"), parameter("width"),
                                            parameter("link"));
  module_history within;
  {
    mutex_lock lock(window.mutex);
    const auto history = window.histories.find({parsed.query.link, parsed.query.unit});
    if (parsed.problem.empty() && history == window.histories.end()) parsed.problem = "unit: not recorded in this run";
    if (parsed.problem.empty()) within = history_within(history->second, parsed.query);
  }
  if (!parsed.problem.empty()) {
    response.status = 400;
    response.set_content(parsed.problem + "\n", "text/plain; charset=utf-8");
    return;
  }
  response.set_content(history_json(history_span(within, parsed.query), parsed.query), "application/json");
}

// A results file of the folder as it is, read as it is sent; 404 for any other name, a link,
// anything that is not a regular file, or a file that does not hold a results file.
void serve_file(const std::string& name, httplib::Response& response) {
  stdio_file opened = open_served_file(name);
  if (!opened) {
    response.status = 404;
    return;
  }
  std::shared_ptr<std::FILE> file(opened.release(), file_closer());
  response.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  response.set_chunked_content_provider("text/csv; charset=utf-8", [file](std::size_t, httplib::DataSink& sink) {
    char chunk[1 << 16];
    const std::size_t read = std::fread(chunk, 1, sizeof chunk, file.get());
    if (read == 0) {
      sink.done();
      return true;
    }
    return sink.write(chunk, read);
  });
}

void add_routes(web_window& window, httplib::Server& server) {
  server.set_pre_routing_handler([&window](const httplib::Request& request, httplib::Response& response) {
    return check_request(window, request, response);
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'");
    response.set_content(std::string(page_html), "text/html; charset=utf-8");
  });
  struct built_in {
    const char* path;
    std::string_view bytes;
    const char* type;
  };
  // The icon answers at the name browsers ask for too.
  for (const built_in file : {built_in{"/page.js", page_script, "text/javascript; charset=utf-8"},
                              built_in{"/uplot.js", uplot_script, "text/javascript; charset=utf-8"},
                              built_in{"/uplot.css", uplot_style, "text/css; charset=utf-8"},
                              built_in{"/favicon.svg", page_icon, "image/svg+xml"},
                              built_in{"/favicon.ico", page_icon, "image/svg+xml"}}) {
    server.Get(file.path, [file](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(file.bytes), file.type);
    });
  }
  server.Get("/api/state", [&window](const httplib::Request&, httplib::Response& response) {
    mutex_lock lock(window.mutex);
    response.set_content(state_json(window.view), "application/json");
  });
  server.Get("/metrics", [&window](const httplib::Request&, httplib::Response& response) {
    mutex_lock lock(window.mutex);
    response.set_content(metrics_text(window.view), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/api/history", [&window](const httplib::Request& request, httplib::Response& response) {
    answer_history(window, request, response);
  });
  server.Get("/api/files", [&window](const httplib::Request&, httplib::Response& response) {
    // Counted without the mutex: a large file's first count never holds up the recording.
    file_counts counted;
    {
      mutex_lock lock(window.mutex);
      counted = window.counted;
    }
    const std::vector<listed_file> files = list_results_files(counted);
    {
      mutex_lock lock(window.mutex);
      window.counted = std::move(counted);
    }
    nlohmann::json listed = nlohmann::json::array();
    for (const listed_file& file : files) {
      listed.push_back({{"name", file.name}, {"size", file.size}, {"records", nullptr}});
      if (file.records) listed.back()["records"] = *file.records;
    }
    response.set_content(listed.dump(), "application/json");
  });
  server.Get(R"(/files/([^/]+))", [](const httplib::Request& request, httplib::Response& response) {
    serve_file(request.matches[1].str(), response);
  });
  server.Get("/api/events",
             [&window](const httplib::Request&, httplib::Response& response) { stream_events(window, response); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.body.empty()) response.set_content(fmt::format("{}\n", response.status), "text/plain; charset=utf-8");
  });
}

// A server for the settings, its routes and limits set; null with the problem when its TLS files
// cannot be used.
std::unique_ptr<httplib::Server> make_server(web_window& window, std::string& problem) {
  std::optional<tls_files> tls;
  if (window.settings.cert_file) tls = tls_files{*window.settings.cert_file, *window.settings.key_file};
  std::unique_ptr<httplib::Server> server = make_bounded_server(page_limits, tls, problem);
  if (!server) return nullptr;
  server->set_socket_options([](socket_t socket) { listen_alone(static_cast<std::uintptr_t>(socket)); });
  // What the answers tell a client of the connection's limits.
  server->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(page_limits.head_time).count());
  server->set_keep_alive_max_count(page_limits.requests);
  server->set_payload_max_length(0);
  return server;
}

// Makes a server that takes the address, and keeps it as the window's; or the line that says why it
// could not.
std::string listen_problem(web_window& window) {
  std::string problem;
  std::unique_ptr<httplib::Server> server = make_server(window, problem);
  if (!server) return problem;
  add_routes(window, *server);
  const std::string& host = window.settings.address;
  const int port = window.settings.port == 0 ? server->bind_to_any_port(host)
                                             : (server->bind_to_port(host, window.settings.port) ? window.settings.port : -1);
  if (port > 0) {
    window.port = port;
    mutex_lock lock(window.mutex);
    window.server = std::move(server);
    return {};
  }
  return fmt::format("адрес {}:{} не удалось занять: его уже занимает другая программа или он не принадлежит этому "
                     "компьютеру",
                     host_text(window.settings), window.settings.port);
}

std::string unavailable_line(const std::string& problem, std::chrono::milliseconds retry) {
  return fmt::format("Страница записи недоступна: {}; запись идёт, новая попытка через {} с.", problem,
                     std::chrono::duration_cast<std::chrono::seconds>(retry).count());
}

std::string opened_line(const web_window& window) {
  if (window.settings.loopback) {
    return fmt::format("Страница записи: {} (откройте её в браузере на этом компьютере).", window_address(window));
  }
  return fmt::format("Страница записи: {} (откройте её в браузере). Страница доступна из сети: адрес задан в "
                     "web_settings/listen.",
                     window_address(window));
}

// The server's thread: it serves until the end, and takes the address again every `retry` while
// it cannot have it.
void serve(web_window& window, bool listening) {
  block_stop_signals_in_this_thread();
  for (;;) {
    // A server that took its address listens, also when the end has come: the end stops it
    // once it listens, and only so its socket is closed.
    httplib::Server* server = nullptr;
    {
      mutex_lock lock(window.mutex);
      if (listening) server = window.server.get();
    }
    if (server) server->listen_after_bind();
    mutex_lock lock(window.mutex);
    const auto deadline = std::chrono::steady_clock::now() + window.retry;
    while (!window.closing && std::chrono::steady_clock::now() < deadline) wait_until(window.wake, window.mutex, deadline);
    if (window.closing) break;
    lock.unlock();
    const std::string problem = listen_problem(window);
    listening = problem.empty();
    if (listening) say_later(window, opened_line(window));
  }
  mutex_lock lock(window.mutex);
  window.finished = true;
  window.wake.notify_all();
}

}  // namespace

void web_window_closer::operator()(web_window* window) const {
  if (window->thread.joinable()) {
    mutex_lock lock(window->mutex);
    window->closing = true;
    // A server stopped before it began to listen would listen on: it is stopped until the thread
    // is done.
    while (!window->finished) {
      window->wake.notify_all();
      if (window->server) window->server->stop();
      wait_until(window->wake, window->mutex, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    lock.unlock();
    window->thread.join();
  }
  delete window;
}

web_window_ptr open_web_window(const web_settings& settings, const std::vector<module>& units, const say_function& say,
                               std::chrono::milliseconds retry) {
  web_window_ptr window(new web_window);
  window->settings = settings;
  window->retry = retry;
  {
    mutex_lock lock(window->mutex);  // no other thread yet: held for the analysis
    window->view = waiting_view(units);
  }
  if (settings.username) {
    // "Basic <credentials>": the credentials alone, since the scheme's name may come in any case.
    const std::string header = httplib::make_basic_authentication_header(*settings.username, *settings.password).second;
    window->expected_login = header.substr(header.find(' ') + 1);
  }
  const std::string problem = listen_problem(*window);
  say(problem.empty() ? opened_line(*window) : unavailable_line(problem, retry));
  window->thread = std::thread(serve, std::ref(*window), problem.empty());
  return window;
}

web_window_ptr open_web_window(const std::vector<module>& units, bool keep_going, const say_function& say) {
  std::optional<configuration> config;
  try {
    config = read_configuration();
  } catch (const settings_error&) {
    if (keep_going) return nullptr;
    throw;
  }
  if (keep_going && !config->web.value) {
    say(fmt::format("Страница записи не открыта: {}. Запись идёт без неё.", config->web.problem));
    return nullptr;
  }
  const std::optional<web_settings>& settings = use(config->web);
  if (!settings) return nullptr;
  return open_web_window(*settings, units, say);
}

void show_begin(web_window& window, const module& unit, const column_titles& titles, const std::string& file) {
  const std::size_t header_bytes = csv_record(titles).size();
  {
    mutex_lock lock(window.mutex);
    view_begin(window.view, unit, titles, file, std::time(nullptr));
    history_begin(window.histories[{unit.link, unit.id}], file, header_bytes);
  }
  window.wake.notify_all();
}

void show_cycle(web_window& window, const module& unit, const cycle_record& record) {
  {
    mutex_lock lock(window.mutex);
    view_cycle(window.view, unit, record);
    history_add(window.histories[{unit.link, unit.id}], record.unix_time, record.reading.values, record.line.size());
  }
  window.wake.notify_all();
}

void show_end(web_window& window, const module& unit, bool failed) {
  {
    mutex_lock lock(window.mutex);
    view_end(window.view, unit, failed, std::time(nullptr));
  }
  window.wake.notify_all();
}

void show_broker(web_window& window, const module& unit, const broker_view& broker) {
  bool changed = false;
  {
    mutex_lock lock(window.mutex);
    changed = view_broker(window.view, unit, broker);
  }
  if (changed) window.wake.notify_all();
}

std::vector<std::string> take_window_lines(web_window& window) {
  mutex_lock lock(window.mutex);
  return std::exchange(window.lines, {});
}

std::string window_address(const web_window& window) {
  return fmt::format("{}://{}:{}/", window.settings.cert_file ? "https" : "http", host_text(window.settings), window.port);
}
