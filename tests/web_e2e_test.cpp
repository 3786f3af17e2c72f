// The page of a real recording, seen through a real browser (headless Chromium) and scraped by a
// real Prometheus parser; the page over TLS with a login.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support.h"
#include "web/web.h"

namespace {

// Channel 1 at 12.5 mA, channel 2 at 2.0 mA (a broken wire), channel 3 at 20.0 mA.
const std::string broken_wire_registers = "0,16712,0,16384,0,16800";

// Prometheus text parsed by python3-prometheus-client's parser (tests/metrics_check.py).
nlohmann::json parsed_metrics(const fs::path& dir, const std::string& text) {
  write_file(dir / "metrics.txt", text);
  const process parser = start_process(
      {"/bin/sh", "-c", fmt::format("/usr/bin/python3 {} < metrics.txt", shell_quote(SOURCE_DIR "/tests/metrics_check.py"))},
      dir, "metrics");
  EXPECT_EQ(wait_for_exit(parser, ample), 0) << read_file(parser->output) << read_file(parser->errors);
  return nlohmann::json::parse(read_file(parser->output));
}

TEST(WebPage, ABrowserShowsTheRecordingAndPrometheusReadsItsCounts) {
  const temp_dir dir = make_temp_dir();
  simulator module = start_simulator(*dir, {"--regs", broken_wire_registers});
  nlohmann::json config = make_config(module.port);
  const int port = unused_port();
  config["web_settings"] = {{"listen", fmt::format("127.0.0.1:{}", port)}};
  write_config(*dir, config);
  const process logger = start_logger(*dir, "1", 1, {"--keep-recording"});
  const std::string address = fmt::format("http://127.0.0.1:{}/", port);
  ASSERT_TRUE(wait_for_text(logger->output, "Страница записи: " + address, ample)) << read_file(logger->output);
  const fs::path csv = wait_for_records(*dir, 1);

  const fs::path screenshot = fs::current_path() / "web-page.png";
  const process browser = start_process({"/usr/bin/python3", SOURCE_DIR "/tests/page_check.py", address, csv.string(),
                                         screenshot.string(), (*dir / "silent").string(), (*dir / "back").string()},
                                        *dir, "browser");
  while (!wait_for_text(browser->output, "page shown", 100ms)) {
    const std::optional<int> status = wait_for_exit(browser, 0ms);
    if (status == 77) GTEST_SKIP() << read_file(browser->output);
    ASSERT_FALSE(status) << read_file(browser->output) << read_file(browser->errors);
  }
  module.server.reset();  // the module falls silent
  write_file(*dir / "silent", "");
  ASSERT_TRUE(wait_for_text(browser->output, "away shown", ample)) << read_file(browser->output) << read_file(browser->errors);
  // It answers again: the logger begins a new results file (within its 10 s between attempts).
  module = start_simulator(*dir, {"--regs", broken_wire_registers}, module.port);
  write_file(*dir / "back", "");
  EXPECT_EQ(wait_for_exit(browser, ample), 0) << read_file(browser->output) << read_file(browser->errors);
  EXPECT_TRUE(fs::file_size(screenshot) > 0);

  // Silent again, for counts that stand still.
  module.server.reset();
  httplib::Client client("127.0.0.1", port);
  nlohmann::json samples;
  ASSERT_TRUE(eventually([&] {
    const httplib::Result metrics = client.Get("/metrics");
    samples = metrics ? parsed_metrics(*dir, metrics->body) : nlohmann::json::object();
    return samples.value("kalmeno_cycles_failed_total{unit=1}", 0.0) == 2;
  })) << samples;
  std::size_t records = 0;
  for (const fs::path& file : results_files(*dir)) records += count_records(read_file(file)) - 1;
  EXPECT_EQ(results_files(*dir).size(), 2u);
  EXPECT_EQ(samples["kalmeno_records_written_total{unit=1}"], records) << samples;
  EXPECT_EQ(samples["kalmeno_module_up{unit=1}"], 0) << samples;
  EXPECT_EQ(samples["kalmeno_channel_status{channel=2,status=fault_low,unit=1}"], 1) << samples;
  EXPECT_EQ(samples["kalmeno_channel_current_milliamperes{channel=3,unit=1}"], 20) << samples;
}

// Metrics of the page, parsed, once `ready` holds for them.
nlohmann::json metrics_when(const fs::path& dir, int port, const std::function<bool(const nlohmann::json&)>& ready) {
  httplib::Client client("127.0.0.1", port);
  nlohmann::json samples;
  eventually([&] {
    const httplib::Result metrics = client.Get("/metrics");
    samples = metrics ? parsed_metrics(dir, metrics->body) : nlohmann::json::object();
    return ready(samples);
  });
  return samples;
}

TEST(WebPage, ThePageShowsTheBrokerItsRecordsGoTo) {
  const temp_dir dir = make_temp_dir();
  const broker mqtt = start_broker(*dir / "broker");
  simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  nlohmann::json config = make_config(module.port);
  config["mqtt_settings"] = {{"url", fmt::format("mqtt://127.0.0.1:{}", mqtt.port)}, {"topic", "kalmeno/web"}};
  const int port = unused_port();
  config["web_settings"] = {{"listen", fmt::format("127.0.0.1:{}", port)}};
  write_config(*dir, config);
  const process logger = start_logger(*dir, "1", 0);
  wait_for_records(*dir, 20);
  nlohmann::json samples = metrics_when(*dir, port, [](const nlohmann::json& m) {
    return m.value("kalmeno_mqtt_connected{unit=1}", 0.0) == 1 && m.value("kalmeno_mqtt_records_delivered_total{unit=1}", 0.0) >= 10;
  });
  EXPECT_EQ(samples["kalmeno_mqtt_connected{unit=1}"], 1) << samples;
  EXPECT_GE(samples["kalmeno_mqtt_records_delivered_total{unit=1}"], 10) << samples;
  EXPECT_TRUE(samples.contains("kalmeno_mqtt_records_waiting{unit=1}")) << samples;
  httplib::Client client("127.0.0.1", port);
  const nlohmann::json state = nlohmann::json::parse(client.Get("/api/state")->body);
  EXPECT_EQ(state["modules"][0]["broker"]["connected"], true) << state;
}

TEST(WebPage, OverTlsEveryRequestNeedsTheLogin) {
  const temp_dir dir = make_temp_dir();
  make_certificates(*dir);
  web_settings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  settings.loopback = true;
  settings.cert_file = (*dir / "server.crt").string();
  settings.key_file = (*dir / "server.key").string();
  settings.username = "operator";
  settings.password = "s3cret pass";
  std::vector<std::string> said;
  const web_window_ptr window =
      open_web_window(settings, {{1, true, false}}, [&](std::string_view line) { said.emplace_back(line); });
  ASSERT_EQ(said.size(), 1u);
  const std::string address = window_address(*window);
  ASSERT_TRUE(address.starts_with("https://127.0.0.1:")) << address;
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  EXPECT_EQ(said[0].find("s3cret"), std::string::npos);

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path((*dir / "ca.crt").string().c_str());
  client.enable_server_certificate_verification(true);
  const httplib::Result anonymous = client.Get("/metrics");
  ASSERT_TRUE(anonymous) << httplib::to_string(anonymous.error());
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(anonymous->body.find("kalmeno_"), std::string::npos);
  client.set_basic_auth("operator", "wrong");
  EXPECT_EQ(client.Get("/metrics")->status, 401);
  client.set_basic_auth("operator", "s3cret pass");
  const httplib::Result allowed = client.Get("/metrics");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_NE(allowed->body.find("kalmeno_module_up"), std::string::npos);
  // The scheme's name in any case; the credentials exactly.
  const std::string credentials =
      httplib::make_basic_authentication_header("operator", "s3cret pass").second.substr(std::string("Basic ").size());
  httplib::SSLClient bare("127.0.0.1", port);
  bare.enable_server_certificate_verification(false);
  for (const auto& [authorization, status] : {std::pair{"basic " + credentials, 200}, {"BASIC  " + credentials, 200},
                                              {"Bearer " + credentials, 401}, {"Basic " + credentials + "x", 401},
                                              {"Basic", 401}}) {
    const httplib::Result result = bare.Get("/metrics", {{"Authorization", authorization}});
    ASSERT_TRUE(result) << authorization;
    EXPECT_EQ(result->status, status) << authorization;
  }

  httplib::Client plain("127.0.0.1", port);
  const httplib::Result unencrypted = plain.Get("/metrics");
  EXPECT_TRUE(!unencrypted || unencrypted->status >= 400);
}

TEST(WebPage, AConnectionThatSendsNothingOrNeverEndsItsRequestIsClosed) {
  web_settings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  const web_window_ptr window = open_web_window(settings, {{1, true, false}}, [](std::string_view) {});
  const std::string address = window_address(*window);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const std::string sent : {"", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Endless: aaaa"}) {
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    ASSERT_EQ(::send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    const auto start = std::chrono::steady_clock::now();
    timeval patience{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(ample).count()), 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // What the server says before it closes (a 4xx at most), then the end of the connection.
    std::string answer;
    char chunk[512];
    ssize_t read = 0;
    while ((read = ::recv(peer, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(read));
    EXPECT_EQ(read, 0) << "the server did not close a connection that sent " << sent.size() << " bytes";
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4")) << answer;
    EXPECT_LT(std::chrono::steady_clock::now() - start, ample);
    ::close(peer);
  }
}

// A connection to 127.0.0.1:`port` that gives up connecting after a while; -1 when it could not.
int connect_within(int port) {
  const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval patience{2, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(peer, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return peer;
  ::close(peer);
  return -1;
}

// The resident memory of the process `pid`, in KiB.
long resident_kib(pid_t pid) {
  const std::string status = read_file(fmt::format("/proc/{}/status", pid));
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

TEST(WebPage, ACrowdOfIdleConnectionsAndHugeRequestsNeverStopsTheRecordingNorGrowsItsMemory) {
  // The crowd's side holds 2,000 connections at once.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
  if (limit.rlim_cur < 2200 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    GTEST_SKIP() << "this test process may not hold 2,200 descriptors (its hard limit is " << limit.rlim_max << ")";
  }
  const temp_dir dir = make_temp_dir();
  simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  nlohmann::json config = make_config(module.port);
  const int port = unused_port();
  config["web_settings"] = {{"listen", fmt::format("127.0.0.1:{}", port)}};
  write_config(*dir, config);
  // The logger as a service runs it: 1,024 descriptors.
  const process logger = start_process({"/bin/sh", "-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", PROGRAM_PATH,
                                        "--protocol", "tcp", "--unit", "1", "--period", "1", "--fixed-rate",
                                        "--keep-recording"},
                                       *dir, "program");
  close_input(logger);
  const fs::path csv = wait_for_records(*dir, 2);
  const std::size_t before = count_records(read_file(csv));

  // 2,000 connections at 300 a second that never send a byte.
  std::vector<int> idle;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / 300));
    if (const int peer = connect_within(port); peer != -1) idle.push_back(peer);
  }
  ASSERT_FALSE(wait_for_exit(logger, 0ms)) << read_file(logger->output);
  // The recording went on through the crowd: records of its seconds, and more after it.
  const std::size_t during = count_records(read_file(csv)) - before;
  EXPECT_GE(during, 3u) << read_file(logger->output);
  wait_for_records(*dir, count_records(read_file(csv)) + 2);
  for (const int peer : idle) ::close(peer);
  httplib::Client client("127.0.0.1", port);
  EXPECT_TRUE(eventually([&] {
    const httplib::Result metrics = client.Get("/metrics");
    return metrics && metrics->status == 200;
  }));

  // 100 requests at once, each with a megabyte of header lines: each is cut at its head's limit.
  const long resident_before = resident_kib(logger->pid);
  std::string lines = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  while (lines.size() < (1 << 20)) lines += "X-Filler: " + std::string(8000, 'a') + "\r\n";
  std::vector<std::thread> senders;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 100; ++i) {
    senders.emplace_back([&] {
      const int peer = connect_within(port);
      if (peer == -1) return;
      std::string_view rest = lines;
      while (!rest.empty()) {
        const ssize_t sent = ::send(peer, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(sent));
      }
      char answer[12] = {};
      if (::recv(peer, answer, sizeof answer, MSG_WAITALL) == sizeof answer &&
          std::string_view(answer, sizeof answer) == "HTTP/1.1 200") {
        ++answered;
      }
      ::close(peer);
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(answered, 0);
  EXPECT_LT(resident_kib(logger->pid) - resident_before, 32 * 1024);
  EXPECT_EQ(client.Get("/metrics")->status, 200);

  ::kill(logger->pid, SIGTERM);
  EXPECT_EQ(wait_for_exit(logger, ample), 0) << read_file(logger->output);
  const std::string output = read_file(logger->output);
  EXPECT_EQ(output.find("Too many open files"), std::string::npos) << output;
  EXPECT_EQ(output.find("открытых файлов"), std::string::npos) << output;
}

TEST(WebPage, WhileConnectionsTakeEveryFileHandleTheRecordsWaitAndAreWrittenInOrderOnceTheyGo) {
#ifdef KALMENO_SANITIZED
  GTEST_SKIP() << "UndefinedBehaviorSanitizer reads an object's type through a pipe: with no descriptor free it "
                  "reports every virtual call as a fault and ends the program";
#endif
  const temp_dir dir = make_temp_dir();
  simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  nlohmann::json config = make_config(module.port);
  const int port = unused_port();
  config["web_settings"] = {{"listen", fmt::format("127.0.0.1:{}", port)}};
  write_config(*dir, config);
  // So few descriptors that a handful of connections to the page takes all that are left.
  const process logger = start_process({"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" \"$@\"", PROGRAM_PATH,
                                        "--protocol", "tcp", "--unit", "1", "--period", "1", "--fixed-rate",
                                        "--keep-recording"},
                                       *dir, "program");
  close_input(logger);
  const fs::path csv = wait_for_records(*dir, 2);
  // Connections opened again and again until the logger says it cannot open its file.
  std::vector<int> held;
  const std::string shortage = "сейчас не открыть: в системе открыто слишком много файлов";
  const auto start = std::chrono::steady_clock::now();
  while (!wait_for_text(logger->output, shortage, 0ms) && std::chrono::steady_clock::now() - start < ample) {
    if (const int peer = connect_within(port); peer != -1) held.push_back(peer);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wait_for_text(logger->output, shortage, 0ms)) << read_file(logger->output);
  const std::size_t written_before = count_records(read_file(csv));
  std::this_thread::sleep_for(3s);  // cycles whose records wait
  for (const int peer : held) ::close(peer);
  ASSERT_TRUE(wait_for_text(logger->output, "снова открывается: записи из очереди дописаны в него по порядку", ample))
      << read_file(logger->output);
  wait_for_records(*dir, count_records(read_file(csv)) + 1);
  ::kill(logger->pid, SIGTERM);
  EXPECT_EQ(wait_for_exit(logger, ample), 0) << read_file(logger->output);
  const std::string output = read_file(logger->output);
  EXPECT_EQ(output.find(shortage), output.rfind(shortage)) << "said more than once: " << output;
  // Every record of the shortage is in the file, in the order taken, with the values of config.json.
  const std::string records = read_file(csv);
  EXPECT_GE(count_records(records), written_before + 3);
  std::string previous;
  for (std::size_t at = records.find("\r\n") + 2; at < records.size(); at = records.find("\r\n", at) + 2) {
    const std::string time = records.substr(at, 19);
    EXPECT_LT(previous, time);
    previous = time;
  }
  for (const std::string& record : records_without_time(records)) EXPECT_EQ(record, fixed_record);
}

TEST(WebPage, APasswordWithoutTlsStopsTheStartNamingTheKey) {
  const temp_dir dir = make_temp_dir();
  simulator module = start_simulator(*dir);
  nlohmann::json config = make_config(module.port);
  config["web_settings"] = {{"listen", "127.0.0.1:8470"}, {"username", "operator"}, {"password", "s3cret"}};
  write_config(*dir, config);
  const process logger = start_logger(*dir, "1", 1);
  EXPECT_EQ(wait_for_exit(logger, ample), 1);
  const std::string output = read_file(logger->output);
  EXPECT_NE(output.find("config.json: web_settings/password: пароль передаётся только по TLS"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
  EXPECT_TRUE(results_files(*dir).empty());
}

}  // namespace
