// Publishing to an MQTT broker, end to end against a real mosquitto started by the test: every
// record once and in order with the results file's very numbers, TLS and passwords, a broker that
// goes away for a while, the retained status to the last will; and against a listener that plays
// a broker badly: never a clear-text login for mqtts://, no flood, a stop that does not wait long.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "mqtt/mqtt.h"
#include "mqtt/queue.h"
#include "support.h"
#include "text/text.h"

namespace {

const std::string prefix = "kalmeno/bench";

// The payloads a subscriber received on `topic`, in order.
std::vector<std::string> received(const process& subscriber, const std::string& topic) {
  std::vector<std::string> payloads;
  std::istringstream lines(read_file(subscriber->output));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(topic + " ")) payloads.push_back(line.substr(topic.size() + 1));
  }
  return payloads;
}

// How a fake broker plays its part.
enum class manner {
  silent,               // takes the connection, never answers
  accepting,            // accepts every CONNECT, then acknowledges nothing
  closing_after_login,  // accepts every CONNECT, then closes the connection at the next packet
  losing_record_5,      // acknowledges every publish but the first of record 5, which it never acknowledges
};

// A listener on 127.0.0.1 that plays a broker in `manner`, on a thread of its own, writing down
// every byte it receives and counting the connections.
struct fake_broker_state {
  manner plays = manner::silent;
  int listener = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::string received;
  int connections = 0;
  bool record_5_lost = false;
  std::thread thread;
};

struct fake_broker_stopper {
  void operator()(fake_broker_state* fake) const {
    fake->stopping = true;
    fake->thread.join();
    close(fake->listener);
    delete fake;
  }
};
using fake_broker = std::unique_ptr<fake_broker_state, fake_broker_stopper>;

// Answers the complete MQTT packets at the start of `pending` as a broker that never acknowledges
// the first publish of record 5 would, and removes them; false once the client said DISCONNECT.
bool answer_packets(fake_broker_state& fake, int socket, std::string& pending) {
  while (pending.size() >= 2) {
    std::size_t length = 0;
    std::size_t at = 1;
    for (int shift = 0; at < pending.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(pending[at++]);
      length |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) break;
    }
    if (pending.size() < at + length) return true;
    const std::string body = pending.substr(at, length);
    const auto type = static_cast<unsigned char>(pending[0]) >> 4;
    const int qos = (static_cast<unsigned char>(pending[0]) >> 1) & 3;
    pending.erase(0, at + length);
    std::string answer;
    if (type == 1) answer = std::string("\x20\x02\x00\x00", 4);
    if (type == 12) answer = std::string("\xD0\x00", 2);
    if (type == 14) return false;
    if (type == 3 && qos == 1) {
      const std::size_t topic = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
      const std::string id = body.substr(2 + topic, 2);
      const std::string payload = body.substr(4 + topic);
      const std::lock_guard lock(fake.mutex);
      fake.received += payload + "\n";
      if (payload.find("\"record\":5,") != std::string::npos && !std::exchange(fake.record_5_lost, true)) continue;
      answer = std::string("\x40\x02", 2) + id;
    }
    if (!answer.empty() && send(socket, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
      return false;
    }
  }
  return true;
}

void serve_badly(fake_broker_state& fake) {
  struct client {
    int socket;
    bool accepted;
    std::string pending;
  };
  std::vector<client> clients;
  while (!fake.stopping) {
    std::vector<pollfd> watched{{fake.listener, POLLIN, 0}};
    for (const client& each : clients) watched.push_back({each.socket, POLLIN, 0});
    if (poll(watched.data(), watched.size(), 50) <= 0) continue;
    if (watched[0].revents & POLLIN) {
      const int accepted = accept(fake.listener, nullptr, nullptr);
      if (accepted >= 0) {
        clients.push_back({accepted, false, {}});
        const std::lock_guard lock(fake.mutex);
        ++fake.connections;
      }
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (!(watched[i].revents & (POLLIN | POLLHUP))) continue;
      client& each = clients[i - 1];
      char bytes[4096];
      const ssize_t got = read(each.socket, bytes, sizeof bytes);
      if (fake.plays == manner::losing_record_5) {
        if (got > 0) each.pending.append(bytes, static_cast<std::size_t>(got));
        if (got <= 0 || !answer_packets(fake, each.socket, each.pending)) {
          close(each.socket);
          each.socket = -1;
        }
        continue;
      }
      if (got > 0) {
        const std::lock_guard lock(fake.mutex);
        fake.received.append(bytes, static_cast<std::size_t>(got));
      }
      const bool login = got > 0 && static_cast<unsigned char>(bytes[0]) == 0x10;
      if (got <= 0 || (each.accepted && fake.plays == manner::closing_after_login)) {
        close(each.socket);
        each.socket = -1;
      } else if (login && fake.plays != manner::silent) {
        const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
        if (send(each.socket, connack, sizeof connack, MSG_NOSIGNAL) == sizeof connack) each.accepted = true;
      }
    }
    std::erase_if(clients, [](const client& each) { return each.socket < 0; });
  }
  for (const client& each : clients) close(each.socket);
}

fake_broker start_fake_broker(manner plays) {
  fake_broker fake(new fake_broker_state);
  fake->plays = plays;
  fake->listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fake->listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fake->listener, 64) != 0) {
    throw std::runtime_error("the fake broker cannot listen");
  }
  getsockname(fake->listener, reinterpret_cast<sockaddr*>(&address), &size);
  fake->port = ntohs(address.sin_port);
  fake->thread = std::thread(serve_badly, std::ref(*fake));
  return fake;
}

std::string received_by(fake_broker& fake) {
  const std::lock_guard lock(fake->mutex);
  return fake->received;
}

int connections_to(fake_broker& fake) {
  const std::lock_guard lock(fake->mutex);
  return fake->connections;
}

// How many times `pattern` stands in `text`.
long count_of(const std::string& text, const std::string& pattern) {
  const std::regex found(pattern);
  return std::distance(std::sregex_iterator(text.begin(), text.end(), found), std::sregex_iterator());
}

// The retained message on `unit`'s topic `kind` ("status", "latest"), as a new subscriber gets it at once.
std::string retained(const broker& at, const fs::path& dir, int unit, const std::string& kind) {
  const std::vector<std::string> argv =
      subscriber_command(at, dir, {"-C", "1", "-W", "10", "-t", prefix + "/" + std::to_string(unit) + "/" + kind});
  const process reader = start_process(argv, dir, "retained");
  wait_for_exit(reader, ample);
  std::string message = read_file(reader->output);
  while (message.ends_with('\n')) message.pop_back();
  return message;
}

std::string retained_status(const broker& at, const fs::path& dir, int unit) {
  return retained(at, dir, unit, "status");
}

nlohmann::json mqtt_config(int module_port, const std::string& url, const std::string& password = {},
                           const fs::path& ca_file = {}) {
  nlohmann::json config = make_config(module_port);
  config["mqtt_settings"] = {{"url", url}, {"topic", prefix}};
  if (!password.empty()) {
    config["mqtt_settings"]["username"] = "logger";
    config["mqtt_settings"]["password"] = password;
  }
  if (!ca_file.empty()) config["mqtt_settings"]["ca_file"] = ca_file.string();
  return config;
}

// The data records of a results file, each as the message's values would hold them: "[53.125,0.0,100.0]".
std::vector<std::string> values_of(const std::string& csv) {
  std::vector<std::string> values;
  for (std::string record : records_without_time(csv)) {
    std::string json = "[";
    for (int field = 0; field < 3; ++field) {
      const std::size_t end = record.find(';');
      const std::string number = record.substr(0, end);
      json += (field ? "," : "") + (number.empty() ? std::string("null") : number);
      record.erase(0, end == std::string::npos ? record.size() : end + 1);
    }
    values.push_back(json + "]");
  }
  return values;
}

// The values array of each message, as it stands in the message's text.
std::vector<std::string> values_in(const std::vector<std::string>& messages) {
  std::vector<std::string> values;
  static const std::regex array(R"("values":(\[[^\]]*\]))");
  for (const std::string& message : messages) {
    std::smatch found;
    values.push_back(std::regex_search(message, found, array) ? found[1].str() : "no values: " + message);
  }
  return values;
}

// Stops the broker `at` in order, so that it keeps its subscribers' sessions for its next start.
void stop_broker(broker& at) {
  kill(at.server->pid, SIGTERM);
  wait_for_exit(at.server, ample);
  at.server.reset();
}

// Every record of a recording reaches a subscriber started first, once and in order, with the
// results file's very numbers; the status is "recording" while it records, "stopped" at its end.
TEST(Mqtt, EveryRecordArrivesOnceInOrderWithTheResultsFilesNumbers) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "everything", prefix + "/#");
  const simulator module = start_simulator(*dir, {"--fault", "silent", "--fault-after", "40"});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
  const process logger = start_logger(*dir, "1", 0);
  ASSERT_EQ(wait_for_exit(logger, ample), 1) << read_file(logger->output);

  const fs::path csv = results_files(*dir).at(0);
  const std::string topic = prefix + "/1/record";
  ASSERT_TRUE(eventually([&] { return received(subscriber, topic).size() >= 40; }));
  const std::vector<std::string> messages = received(subscriber, topic);
  EXPECT_EQ(values_in(messages), values_of(read_file(csv)));
  const nlohmann::json first = nlohmann::json::parse(messages.at(0));
  EXPECT_EQ(first["unit"], 1);
  EXPECT_EQ(first["file"], csv.filename().string());
  EXPECT_EQ(first["titles"], (nlohmann::json{"Ch1: Ток, мА", "Ch2: Ток, мА", "Ch3: Ток, мА"}));
  EXPECT_TRUE(
      std::regex_match(first["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << first["time"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(nlohmann::json::parse(messages[i])["record"], i + 1) << "each message names its record in the file";
  }
  ASSERT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/status").size() >= 3; }));
  EXPECT_EQ(received(subscriber, prefix + "/1/status"),
            (std::vector<std::string>{"recording", "module away", "stopped"}));
  EXPECT_EQ(retained_status(at, *dir, 1), "stopped");
}

// Over TLS with a password the records arrive; with a wrong password one line says so, the
// recording goes on and its file is complete; the password is never shown.
TEST(Mqtt, TlsWithAPasswordPublishesAndAWrongOneIsOneLine) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir, "secret", true);
  const process subscriber = start_subscriber(at, *dir, "secure", prefix + "/#");
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(at.tls_port);
  for (const std::string password : {"secret", "wrong-password"}) {
    for (const fs::path& file : results_files(*dir)) fs::remove(file);
    write_config(*dir, mqtt_config(module.port, url, password, at.ca_file));
    const process logger = start_logger(*dir, "1", 1);
    wait_for_records(*dir, 3);
    kill(logger->pid, SIGTERM);
    ASSERT_EQ(wait_for_exit(logger, ample), 0);
    const std::string text = read_file(logger->output);
    EXPECT_EQ(text.find(password), std::string::npos) << "the password shown";
    EXPECT_TRUE(text.starts_with("MQTT: записи публикуются на брокер " + url +
                                 ", темы kalmeno/bench/<модуль>/record, …/latest и …/status.\n"))
        << text;
    if (password == "secret") {
      EXPECT_EQ(text.find("MQTT: 127"), std::string::npos) << text;
      EXPECT_GE(received(subscriber, prefix + "/1/record").size(), 3u);
    } else {
      static const std::regex refused(
          "MQTT: 127\\.0\\.0\\.1:\\d+: неверное имя пользователя или пароль; записи ждут в "
          "файлах результатов, попытки продолжаются\\.\\n");
      const auto lines = std::distance(std::sregex_iterator(text.begin(), text.end(), refused), std::sregex_iterator());
      EXPECT_EQ(lines, 1) << text;
      expect_records(read_file(results_files(*dir).at(0)), {fixed_record, fixed_record, fixed_record}, true);
    }
  }
}

// The broker stopped for 20 s during a recording at period 1: the cycles keep their period, and
// every record of the outage reaches the subscriber once the broker is back, in order.
TEST(Mqtt, RecordsOfABrokersOutageArriveInOrderOnceItIsBack) {
  const temp_dir dir = make_temp_dir();
  broker at = start_broker(*dir);
  const int port = at.port;
  const process subscriber = start_subscriber(at, *dir, "patient", prefix + "/#");
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(port)));
  const process logger = start_logger(*dir, "1", 1);
  wait_for_records(*dir, 3);
  // Stopped in order, so that the subscriber's session (and what is queued for it) outlives the
  // outage: the subscriber's own reconnection never races the logger's.
  stop_broker(at);
  const fs::path csv = wait_for_records(*dir, 23);
  at = start_broker(*dir, {}, false, port);
  const fs::path& file = csv;
  ASSERT_TRUE(eventually([&] {
    return received(subscriber, prefix + "/1/record").size() >= count_records(read_file(file)) - 1;
  })) << read_file(logger->output);
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0);

  const std::vector<std::string> values = values_in(received(subscriber, prefix + "/1/record"));
  const std::vector<std::string> recorded = values_of(read_file(file));
  ASSERT_GE(values.size(), recorded.size() - 1);
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + static_cast<long>(recorded.size()) - 1),
            std::vector<std::string>(recorded.begin(), recorded.end() - 1));
  static const std::regex stamp(R"(\r\n\d{4}-\d\d-\d\d \d\d:(\d\d):(\d\d);)");
  const std::string text = read_file(file);
  int previous = -1;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stamp); it != std::sregex_iterator(); ++it) {
    const int seconds = std::stoi((*it)[1]) * 60 + std::stoi((*it)[2]);
    if (previous >= 0) {
      EXPECT_LE((seconds - previous + 3600) % 3600, 2) << "a cycle waited for the broker";
    }
    previous = seconds;
  }
  const std::string said = read_file(logger->output);
  EXPECT_NE(said.find("снова доступен"), std::string::npos) << said;
}

// A logger killed outright shows as "offline" (the broker's last will); several modules publish
// each on a topic of its own.
TEST(Mqtt, AKilledLoggerShowsOfflineAndEachModuleHasItsTopic) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "line", prefix + "/#");
  const simulator module = start_simulator(*dir, {"--unit", "1,2", "--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
  const process logger = start_logger(*dir, "1,2", 0);
  ASSERT_TRUE(eventually([&] {
    return received(subscriber, prefix + "/1/record").size() >= 3 &&
           received(subscriber, prefix + "/2/record").size() >= 3;
  }));
  kill(logger->pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return retained_status(at, *dir, 1) == "offline"; }));
  EXPECT_EQ(retained_status(at, *dir, 2), "offline");
  EXPECT_EQ(nlohmann::json::parse(received(subscriber, prefix + "/2/record").at(0))["unit"], 2);
}

}  // namespace

namespace {

// The url of the fake broker `fake` with `scheme`.
std::string url_of(const fake_broker& fake, const std::string& scheme) {
  return scheme + "://127.0.0.1:" + std::to_string(fake->port);
}

// Stops `logger` with SIGTERM and waits for its status 0.
void stop(const process& logger) {
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0) << read_file(logger->output);
}

// mqtts:// with a certificate file that cannot be used never connects, so never sends a login in
// clear text: a missing file, a dangling link, an empty name, and one the recording account cannot
// read (the service's case: a root-only file and the logger as another user). The line names the
// key and why; a recording that keeps going goes on, one that does not ends with status 1.
TEST(Mqtt, MqttsWithACertificateThatCannotBeUsedNeverConnects) {
  const temp_dir dir = make_temp_dir();
  const fs::path folder = *dir / "service";
  fs::create_directory(folder);
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(folder, fs::perms::all);
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  fake_broker listener = start_fake_broker(manner::accepting);
  write_file(*dir / "root-only.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  fs::permissions(*dir / "root-only.crt", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(*dir / "gone.crt", *dir / "dangling.crt");
  const bool as_root = geteuid() == 0;
  const struct {
    std::string ca_file;
    std::string problem;
    bool other_account = false;
  } cases[] = {
      {(*dir / "missing.crt").string(), "нет такого файла"},
      {(*dir / "dangling.crt").string(), "нет такого файла"},
      {"", "пусто; укажите файл сертификата центра (PEM) или уберите ключ"},
      {(*dir / "root-only.crt").string(), "нет прав доступа", true},
  };
  const std::string nobody_problem = as_root ? why_nobody_cannot_run_the_logger() : "";
  for (const auto& c : cases) {
    if (c.other_account && !nobody_problem.empty()) continue;  // said at the end
    for (const fs::path& file : results_files(folder)) fs::remove(file);
    nlohmann::json config = mqtt_config(module.port, url_of(listener, "mqtts"), "secret");
    config["mqtt_settings"]["ca_file"] = c.ca_file;
    write_config(folder, config);
    std::vector<std::string> argv{PROGRAM_PATH, "--protocol", "tcp", "--unit",
                                  "1",          "--period",   "0",   "--keep-recording"};
    if (c.other_account && as_root) {
      argv = as_nobody(argv);
    } else if (c.other_account) {
      fs::permissions(*dir / "root-only.crt", fs::perms::none);
    }
    const process logger = start_process(argv, folder, "logger");
    close_input(logger);
    wait_for_records(folder, 3);
    stop(logger);
    const std::string problem = c.ca_file.empty() ? c.problem : c.problem + ": " + quote_value(c.ca_file);
    EXPECT_NE(read_file(logger->output)
                  .find("MQTT: публикация не начата: config.json: mqtt_settings/ca_file: " + problem +
                        "; запись идёт, config.json будет прочитан снова через 10 с.\n"),
              std::string::npos)
        << read_file(logger->output);
  }
  nlohmann::json config = mqtt_config(module.port, url_of(listener, "mqtts"), "secret", *dir / "missing.crt");
  write_config(folder, config);
  const process once = start_logger(folder, "1", 0);
  EXPECT_EQ(wait_for_exit(once, ample), 1);
  EXPECT_TRUE(read_file(once->output)
                  .ends_with("Работа программы прервана: config.json: mqtt_settings/ca_file: нет "
                             "такого файла: " +
                             quote_value((*dir / "missing.crt").string()) + "\n"))
      << read_file(once->output);
  EXPECT_EQ(connections_to(listener), 0);
  EXPECT_EQ(received_by(listener), "");
  if (!nobody_problem.empty()) GTEST_SKIP() << "the case of a file only root may read: " << nobody_problem;
}

// After a TLS failure (mqtts:// to a plain MQTT port) the publisher tries again, with a growing
// pause: a broker that then comes up there with a good certificate gets the records and the status.
TEST(Mqtt, AfterATlsFailureTheRecordsGoToABrokerWithAGoodCertificate) {
  const temp_dir dir = make_temp_dir();
  fs::create_directories(*dir / "plain");
  fs::create_directories(*dir / "tls");
  make_certificates(*dir / "tls");
  const int port = unused_port();
  broker plain = start_broker(*dir / "plain", {}, false, port);
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir,
               mqtt_config(module.port, "mqtts://127.0.0.1:" + std::to_string(port), {}, *dir / "tls" / "ca.crt"));
  const process logger = start_logger(*dir, "1", 1);
  ASSERT_TRUE(wait_for_text(logger->output, "защищённое соединение (TLS) не установлено", ample))
      << read_file(logger->output);
  plain.server.reset();
  const broker secure = start_broker(*dir / "tls", {}, true, 0, port);
  const process subscriber = start_subscriber(secure, *dir / "tls", "after-tls", prefix + "/#");
  EXPECT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/record").size() >= 3; }))
      << read_file(logger->output);
  EXPECT_EQ(retained_status(secure, *dir / "tls", 1), "recording");
  stop(logger);
  EXPECT_NE(read_file(logger->output).find("снова доступен"), std::string::npos) << read_file(logger->output);
}

// A broker that comes back having lost its state gets each module's status again; the broker's
// going away and coming back is one line each, not one per module.
TEST(Mqtt, ABrokerThatLostItsStateGetsTheStatusAgainAndItsOutageIsOneLine) {
  const temp_dir dir = make_temp_dir();
  fs::create_directories(*dir / "before");
  fs::create_directories(*dir / "after");
  broker at = start_broker(*dir / "before");
  const int port = at.port;
  const simulator module = start_simulator(*dir, {"--unit", "1,2", "--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(port)));
  const process logger = start_logger(*dir, "1,2", 1);
  ASSERT_TRUE(eventually([&] {
    return retained_status(at, *dir / "before", 1) == "recording" &&
           retained_status(at, *dir / "before", 2) == "recording";
  }));
  at.server.reset();
  ASSERT_TRUE(wait_for_text(logger->output, "соединение потеряно", ample)) << read_file(logger->output);
  at = start_broker(*dir / "after", {}, false, port);
  EXPECT_TRUE(eventually([&] {
    return retained_status(at, *dir / "after", 1) == "recording" &&
           retained_status(at, *dir / "after", 2) == "recording";
  }));
  ASSERT_TRUE(wait_for_text(logger->output, "снова доступен", ample));
  stop(logger);
  const std::string text = read_file(logger->output);
  EXPECT_EQ(count_of(text, "MQTT: 127\\.0\\.0\\.1:\\d+: соединение потеряно"), 1) << text;
  EXPECT_EQ(count_of(text, "MQTT: брокер 127\\.0\\.0\\.1:\\d+ снова доступен"), 1) << text;
  EXPECT_EQ(count_of(text, "MQTT: записи публикуются"), 1) << text;
}

// With --keep-recording, mqtt_settings that cannot be used is named by its key and the recording
// goes on; once it is mended, publishing starts without a restart.
TEST(Mqtt, MqttSettingsMendedDuringARecordingStartPublishing) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "mended", prefix + "/#");
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  nlohmann::json config = mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(at.port));
  config["mqtt_settings"]["topic"] = "kalmeno/#";
  write_config(*dir, config);
  const process logger = start_logger(*dir, "1", 1, {"--keep-recording"});
  ASSERT_TRUE(wait_for_text(logger->output,
                            "MQTT: публикация не начата: config.json: mqtt_settings/topic: «#» и «+» в имени темы не "
                            "допускаются",
                            ample))
      << read_file(logger->output);
  wait_for_records(*dir, 2);
  config["mqtt_settings"]["topic"] = prefix;
  write_config(*dir, config);
  EXPECT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/record").size() >= 2; }))
      << read_file(logger->output);
  stop(logger);
  EXPECT_EQ(received(subscriber, prefix + "/1/status").at(0), "recording");
  EXPECT_EQ(count_of(read_file(logger->output), "MQTT: публикация не начата"), 1) << read_file(logger->output);
}

// Seven modules and a broker that accepts the connection but acknowledges nothing: SIGTERM ends
// the run after one short patience for them all (a patience per module, in turn, took 35 s), with
// a line saying how many records the broker did not take.
TEST(Mqtt, AStopWithABrokerThatAcknowledgesNothingWaitsOnePatienceForAllModules) {
  const temp_dir dir = make_temp_dir();
  fake_broker listener = start_fake_broker(manner::accepting);
  const simulator module = start_simulator(*dir, {"--unit", "1,2,3,4,5,6,7", "--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, url_of(listener, "mqtt")));
  const process logger = start_logger(*dir, "1,2,3,4,5,6,7", 1);
  ASSERT_TRUE(eventually([&] { return connections_to(listener) == 7 && results_files(*dir).size() == 7; }));
  ASSERT_TRUE(wait_for_text(logger->output, "id7: | 20", ample));
  const auto stopped = std::chrono::steady_clock::now();
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
  EXPECT_EQ(count_of(read_file(logger->output),
                     "MQTT: брокер ещё не принял записей: \\d+; они ждут в файлах результатов и будут "
                     "отправлены при следующем запуске\\.\\n"),
            1)
      << read_file(logger->output);
}

// A broker that closes the connection at the first publish is told once, with its likely cause,
// never as back again, and is tried again after a growing pause.
TEST(Mqtt, ABrokerThatDropsEveryConnectionIsOneLineNotAFlood) {
  const temp_dir dir = make_temp_dir();
  fake_broker listener = start_fake_broker(manner::closing_after_login);
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, url_of(listener, "mqtt")));
  const process logger = start_logger(*dir, "1", 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return connections_to(listener) >= 3; }));
  // Pauses of 2 s and 4 s after the first two failures: the third connection comes no sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 6s);
  stop(logger);
  const std::string text = read_file(logger->output);
  EXPECT_EQ(count_of(text, "MQTT: 127\\.0\\.0\\.1:\\d+: "), 1) << text;
  EXPECT_NE(text.find("брокер разрывает соединение сразу после публикации и ничего не подтверждает (возможно, "
                      "сообщение больше, чем он принимает: max_packet_size)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("снова доступен"), std::string::npos) << text;
}

}  // namespace

namespace {

// A record's message as the subscriber got it: which record it names, and its values.
struct named_record {
  std::string file;
  std::size_t record = 0;
  std::string values;
  std::string message;
};

std::vector<named_record> named_records(const std::vector<std::string>& messages) {
  std::vector<named_record> records;
  const std::vector<std::string> values = values_in(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const nlohmann::json message = nlohmann::json::parse(messages[i]);
    records.push_back({message["file"], message["record"], values[i], messages[i]});
  }
  return records;
}

// Every record of the results files `files` (oldest first), as named records in order.
std::vector<named_record> recorded(const std::vector<fs::path>& files) {
  std::vector<named_record> records;
  for (const fs::path& file : files) {
    const std::vector<std::string> values = values_of(read_file(file));
    for (std::size_t i = 0; i < values.size(); ++i) {
      records.push_back({file.filename().string(), i + 1, values[i], {}});
    }
  }
  return records;
}

// The first time each record arrived, in the order they arrived.
std::vector<named_record> first_arrivals(const std::vector<named_record>& arrived) {
  std::vector<named_record> first;
  std::set<std::pair<std::string, std::size_t>> seen;
  for (const named_record& each : arrived) {
    if (seen.insert({each.file, each.record}).second) first.push_back(each);
  }
  return first;
}

void expect_same_records(const std::vector<named_record>& arrived, const std::vector<named_record>& expected) {
  ASSERT_EQ(arrived.size(), expected.size());
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    EXPECT_EQ(arrived[i].file, expected[i].file) << i;
    EXPECT_EQ(arrived[i].record, expected[i].record) << i;
    EXPECT_EQ(arrived[i].values, expected[i].values) << i;
  }
}

// Waits until every record of the results files in `dir` arrived at `subscriber`, then checks that
// they came in order with the files' very digits, and that a record that came twice came as the
// same message. The records as they arrived.
std::vector<named_record> expect_every_record_arrived(const process& subscriber, const fs::path& dir) {
  const auto arrived = [&] { return named_records(received(subscriber, prefix + "/1/record")); };
  EXPECT_TRUE(eventually([&] { return first_arrivals(arrived()).size() == recorded(results_files(dir)).size(); }));
  const std::vector<named_record> all = arrived();
  expect_same_records(first_arrivals(all), recorded(results_files(dir)));
  std::map<std::pair<std::string, std::size_t>, std::string> messages;
  for (const named_record& each : all) {
    const auto [known, fresh] = messages.emplace(std::pair{each.file, each.record}, each.message);
    if (!fresh) {
      EXPECT_EQ(known->second, each.message);
    }
  }
  return all;
}

// The broker goes away, and while it is away the logger is killed twice and started again: three
// results files. Once the broker is back every record of all three arrives, in order, with the
// very digits of the files (a record between the broker's acknowledgement and the mark may come
// twice, named as before).
TEST(MqttForwarding, EveryRecordOfThreeRunsArrivesAfterTheBrokerAndTheLoggerWereAway) {
  const temp_dir dir = make_temp_dir();
  broker at = start_broker(*dir);
  const int port = at.port;
  const process subscriber = start_subscriber(at, *dir, "central", prefix + "/1/record");
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(port)));
  const auto file_with = [&](std::size_t files, std::size_t records) {
    ASSERT_TRUE(eventually([&] {
      const auto found = results_files(*dir);
      return found.size() == files && count_records(read_file(found.back())) > records;
    }));
  };
  {
    const process first = start_logger(*dir, "1", 1);
    ASSERT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/record").size() >= 2; }));
    at.server.reset();
    file_with(1, 4);
    kill(first->pid, SIGKILL);
    wait_for_exit(first, ample);
  }
  {
    const process second = start_logger(*dir, "1", 1);
    file_with(2, 2);
    kill(second->pid, SIGKILL);
    wait_for_exit(second, ample);
  }
  const process third = start_logger(*dir, "1", 1);
  file_with(3, 1);
  at = start_broker(*dir, {}, false, port);
  ASSERT_TRUE(eventually([&] {
    const auto files = results_files(*dir);
    const auto arrived = first_arrivals(named_records(received(subscriber, prefix + "/1/record")));
    return !arrived.empty() && arrived.back().file == files.back().filename().string() && arrived.back().record >= 2;
  })) << read_file(third->output);
  kill(third->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(third, ample), 0);
  expect_every_record_arrived(subscriber, *dir);
  EXPECT_NE(read_file(third->output).find("снова доступен"), std::string::npos);
}

// A logger publishing at period 0 to a broker that is away keeps its memory: records wait in the
// results file, not in memory.
TEST(MqttForwarding, MemoryDoesNotGrowWhileTheBrokerIsAway) {
#ifdef KALMENO_SANITIZED
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine (256 MB): resident memory says nothing there";
#endif
  const temp_dir dir = make_temp_dir();
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(unused_port())));
  // The console's table keeps few rows, so that only the records waiting could grow.
  setenv("KALMENO_TABLE_ROWS", "10", 1);
  const process logger = start_logger(*dir, "1", 0);
  unsetenv("KALMENO_TABLE_ROWS");
  const auto resident = [&] {
    const std::string status = read_file("/proc/" + std::to_string(logger->pid) + "/status");
    return std::stol(status.substr(status.find("VmRSS:") + 6));
  };
  wait_for_records(*dir, 2000);
  const long early = resident();
  wait_for_records(*dir, 12000);
  const long late = resident();
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0);
  // 10,000 more records held in memory would be several megabytes.
  EXPECT_LT(late - early, 1024) << early << " kB, then " << late << " kB";
  EXPECT_NE(read_file(logger->output).find("MQTT: брокер ещё не принял записей: "), std::string::npos)
      << read_file(logger->output);
}

// A first start (no mark for this broker, topic and unit) publishes from its own recording on,
// nothing of the files already in the folder; the retained latest record is the newest one.
TEST(MqttForwarding, AFirstStartPublishesNothingOlderAndLatestHoldsTheNewest) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "fresh", prefix + "/1/record");
  write_file(*dir / "results_2020-01-01_00-00-00.csv",
             "Date Time;Ch1: Ток, мА;Ch2: Ток, мА;Ch3: Ток, мА\r\n2020-01-01 00:00:00;1.0;2.0;3.0\r\n");
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", "5"});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
  const process logger = start_logger(*dir, "1", 0);
  ASSERT_EQ(wait_for_exit(logger, ample), 1);
  const auto files = results_files(*dir);
  ASSERT_EQ(files.size(), 2u);
  const std::vector<named_record> expected = recorded({files.back()});
  ASSERT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/record").size() >= expected.size(); }));
  expect_same_records(named_records(received(subscriber, prefix + "/1/record")), expected);
  const std::vector<named_record> latest = named_records({retained(at, *dir, 1, "latest")});
  EXPECT_EQ(latest.at(0).record, 5u);
  EXPECT_EQ(latest.at(0).values, expected.back().values);
  EXPECT_EQ(latest.at(0).file, expected.back().file);
  EXPECT_EQ(latest.at(0).message, named_records(received(subscriber, prefix + "/1/record")).back().message)
      << "the newest record, made live, and the same record read back from the file are the same bytes";
}

// Killed right after the broker acknowledged records, the logger started again repeats at most the
// records after its last mark, each as the same message; every record arrives.
TEST(MqttForwarding, AKillRepeatsAtMostTheRecordsAfterTheMark) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "counting", prefix + "/1/record");
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
  {
    const process first = start_logger(*dir, "1", 0);
    // The mark is written about once a second: wait until it holds something, then kill at once.
    ASSERT_TRUE(eventually([&] {
      for (const auto& entry : fs::directory_iterator(*dir)) {
        if (entry.path().extension() == ".mark") return received(subscriber, prefix + "/1/record").size() > 100;
      }
      return false;
    }));
    kill(first->pid, SIGKILL);
    wait_for_exit(first, ample);
  }
  fs::path mark_file;
  for (const auto& entry : fs::directory_iterator(*dir)) {
    if (entry.path().extension() == ".mark") mark_file = entry.path();
  }
  const std::string mark = read_file(mark_file);
  const std::size_t marked = std::stoul(mark.substr(mark.find("\nrecord ") + 8));
  const process second = start_logger(*dir, "1", 1);
  // The second logger's own file (made once its stop handler stands) and its first record, then
  // every record of both.
  ASSERT_TRUE(eventually([&] {
    return results_files(*dir).size() == 2 && count_records(read_file(results_files(*dir).back())) > 1 &&
           first_arrivals(named_records(received(subscriber, prefix + "/1/record"))).size() ==
               recorded(results_files(*dir)).size();
  }));
  kill(second->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(second, ample), 0);
  const std::vector<named_record> arrived = expect_every_record_arrived(subscriber, *dir);
  std::map<std::pair<std::string, std::size_t>, std::size_t> times;
  const std::string first_file = results_files(*dir).front().filename().string();
  for (const named_record& each : arrived) {
    const std::size_t count = ++times[{each.file, each.record}];
    if (count > 1) {
      EXPECT_TRUE(each.file == first_file && each.record > marked) << each.file << " " << each.record;
    }
    EXPECT_LE(count, 2u);
  }
}

}  // namespace

namespace {

// A broken wire on channel 2 (0 mA): the results file holds exactly what it always held (the range's
// lower end, clamped), one line says what the current means, and every message (and the newest
// record) says how each channel was judged.
TEST(ChannelStatusEndToEnd, ABrokenWireIsSaidAndPublishedWhileTheFileStaysAsItWas) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "quality", prefix + "/#");
  const simulator module =
      start_simulator(*dir, {"--regs", "0,16712,0,0,0,16800", "--fault", "silent", "--fault-after", "3"});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
  const process logger = start_logger(*dir, "1", 0);
  ASSERT_EQ(wait_for_exit(logger, ample), 1);

  const fs::path csv = results_files(*dir).at(0);
  EXPECT_EQ(read_file(csv).substr(read_file(csv).find("\r\n") + 2).size(), 3 * (20 + fixed_record.size() + 2));
  expect_records(read_file(csv), {fixed_record, fixed_record, fixed_record});
  const std::string text = read_file(logger->output);
  EXPECT_EQ(count_of(text, "Канал "), 1) << text;
  EXPECT_NE(text.find("\nКанал 2 (Ток, мА): ток 0.0 мА — обрыв линии или сигнал отказа датчика (3,6 мА и ниже); в "
                      "файл записано 0.0\n"),
            std::string::npos)
      << text;
  ASSERT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/record").size() >= 3; }));
  for (const std::string& message : received(subscriber, prefix + "/1/record")) {
    EXPECT_EQ(nlohmann::json::parse(message)["status"], (nlohmann::json{"ok", "fault_low", "ok"})) << message;
  }
  EXPECT_EQ(nlohmann::json::parse(retained(at, *dir, 1, "latest"))["status"],
            (nlohmann::json{"ok", "fault_low", "ok"}));
}

}  // namespace

namespace {

// The results files of `dir` that `before` did not hold: those of a run since.
std::vector<fs::path> files_since(const fs::path& dir, const std::vector<fs::path>& before) {
  std::vector<fs::path> made;
  for (const fs::path& file : results_files(dir)) {
    if (std::find(before.begin(), before.end(), file) == before.end()) made.push_back(file);
  }
  return made;
}

// What a run of the logger said and the results files it made.
struct logger_run {
  std::string output;
  std::vector<fs::path> files;
};

// Runs the logger in `dir` at period 0 for the modules `units` (after `prefix`: faketime and its
// time) until each of its results files holds `records` records, then stops it with SIGTERM.
logger_run record_until_stopped(const fs::path& dir, const std::string& units, std::size_t records,
                                const std::vector<std::string>& prefix = {}) {
  const std::vector<fs::path> before = results_files(dir);
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {PROGRAM_PATH, "--protocol", "tcp", "--unit", units, "--period", "0"});
  const process logger = start_process(argv, dir, "program");
  close_input(logger);
  const std::size_t modules = static_cast<std::size_t>(std::count(units.begin(), units.end(), ',')) + 1;
  EXPECT_TRUE(eventually([&] {
    const std::vector<fs::path> made = files_since(dir, before);
    return made.size() == modules && std::all_of(made.begin(), made.end(), [&](const fs::path& file) {
             return count_records(read_file(file)) > records;
           });
  })) << read_file(logger->output);
  kill(logger->pid, SIGTERM);
  EXPECT_EQ(wait_for_exit(logger, ample), 0);
  return {read_file(logger->output), files_since(dir, before)};
}

// A broker with a subscriber to every topic whose session keeps what it misses, then stopped: the
// broker is away until `come_back`.
struct broker_away {
  fs::path dir;
  broker at;
  int port = 0;
  process subscriber;

  void come_back() {
    at = start_broker(dir, {}, false, port);
  }
};

broker_away start_broker_then_stop_it(const fs::path& dir) {
  broker_away away{dir, start_broker(dir), 0, nullptr};
  away.port = away.at.port;
  away.subscriber = start_subscriber(away.at, dir, "central", prefix + "/#");
  stop_broker(away.at);
  return away;
}

// A folder with a module (of fixed currents, unless `module_options` say otherwise) and a broker
// that is away, config.json pointing at both.
struct away_setting {
  temp_dir dir = make_temp_dir();
  broker_away away = start_broker_then_stop_it(*dir);
  simulator module;
};
std::unique_ptr<away_setting> set_up_with_the_broker_away(
    const std::vector<std::string>& module_options = {"--regs", fixed_currents}) {
  auto setting = std::make_unique<away_setting>();
  setting->module = start_simulator(*setting->dir, module_options);
  write_config(*setting->dir,
               mqtt_config(setting->module.port, "mqtt://127.0.0.1:" + std::to_string(setting->away.port)));
  return setting;
}

// Where the line `lines` of `text` ends (just after its CR LF).
std::size_t end_of_line(const std::string& text, int lines) {
  std::size_t end = 0;
  for (int line = 0; line < lines; ++line) end = text.find("\r\n", end) + 2;
  return end;
}

// Waits until every record of `files` (in the order given) arrived on the record topic of `unit`,
// then checks that they came in that order with the files' very digits (a record that came twice
// came as the same message), and that nothing else came there.
void expect_every_record_of(const process& subscriber, int unit, const std::vector<fs::path>& files) {
  const std::string topic = prefix + "/" + std::to_string(unit) + "/record";
  const std::vector<named_record> expected = recorded(files);
  const auto arrived = [&] { return first_arrivals(named_records(received(subscriber, topic))); };
  EXPECT_TRUE(eventually([&] { return arrived().size() >= expected.size(); }))
      << arrived().size() << " of " << expected.size();
  expect_same_records(arrived(), expected);
  std::map<std::pair<std::string, std::size_t>, std::string> messages;
  for (const named_record& each : named_records(received(subscriber, topic))) {
    const auto [known, fresh] = messages.emplace(std::pair{each.file, each.record}, each.message);
    if (!fresh) {
      EXPECT_EQ(known->second, each.message);
    }
  }
}

// Runs the logger with the broker back until its first records arrived on `unit`'s record topic,
// then stops it: the run that sends what waits.
logger_run publish_what_waits(const fs::path& dir, const process& subscriber, const std::string& units, int unit) {
  const std::vector<fs::path> before = results_files(dir);
  const process logger = start_logger(dir, units, 1);
  EXPECT_TRUE(eventually([&] {
    const std::vector<fs::path> made = files_since(dir, before);
    if (made.empty()) return false;
    for (const named_record& each : named_records(received(subscriber, prefix + "/" + std::to_string(unit) + "/record"))) {
      if (each.file == made.back().filename().string() && each.record >= 2) return true;
    }
    return false;
  })) << read_file(logger->output);
  stop(logger);
  return {read_file(logger->output), files_since(dir, before)};
}

std::vector<fs::path> joined(std::initializer_list<std::vector<fs::path>> parts) {
  std::vector<fs::path> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The broker is away from the start of two runs to their end: every record of both is sent once it
// is back, before the new ones, with the currents the module sent; the start says how many wait,
// and a line says when they went.
TEST(MqttQueue, RunsWhoseBrokerWasAwayThroughoutAreSentOnceItIsBack) {
  const auto setting = set_up_with_the_broker_away();
  const fs::path& dir = *setting->dir;
  broker_away& away = setting->away;
  const logger_run first = record_until_stopped(dir, "1", 5);
  const std::size_t first_records = count_records(read_file(first.files.at(0))) - 1;
  EXPECT_NE(first.output.find(fmt::format("MQTT: брокер ещё не принял записей: {};", first_records)), std::string::npos)
      << first.output;
  const logger_run second = record_until_stopped(dir, "1", 5);
  EXPECT_NE(second.output.find(fmt::format("MQTT: записей прежних запусков ждут передачи брокеру: {}.\n", first_records)),
            std::string::npos)
      << second.output;
  const std::size_t earlier = first_records + count_records(read_file(second.files.at(0))) - 1;

  away.come_back();
  const logger_run third = publish_what_waits(dir, away.subscriber, "1", 1);
  expect_every_record_of(away.subscriber, 1, joined({first.files, second.files, third.files}));
  EXPECT_NE(third.output.find(fmt::format("MQTT: записей прежних запусков ждут передачи брокеру: {}.\n", earlier)),
            std::string::npos)
      << third.output;
  EXPECT_NE(third.output.find(fmt::format("MQTT: записи прежних запусков переданы брокеру ({}) за ", earlier)),
            std::string::npos)
      << third.output;
  for (const std::string& message : received(away.subscriber, prefix + "/1/record")) {
    EXPECT_EQ(nlohmann::json::parse(message)["currents"], nlohmann::json::parse("[12.5,4.0,20.0]")) << message;
  }
}

// The queue follows what the module recorded, not names: a clock set back (the autumn hour), whose
// file's name sorts before the last one's, and copies whose names sort after it: every record of
// the module's runs is sent in the order recorded, and none of the copies.
TEST(MqttQueue, AClockSetBackAndNamesOutOfOrderNeverLoseOrAddRecords) {
  constexpr const char* libfaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!fs::exists(libfaketime)) GTEST_SKIP() << "no libfaketime here to set the logger's clock";
  const auto setting = set_up_with_the_broker_away();
  const fs::path& dir = *setting->dir;
  broker_away& away = setting->away;
  const auto at_time = [](const std::string& time) {
    return std::vector<std::string>{"/usr/bin/env", "LD_PRELOAD=" + std::string(libfaketime), "FAKETIME=@" + time};
  };
  setenv("TZ", "Europe/Berlin", 1);
  const logger_run summer = record_until_stopped(dir, "1", 3, at_time("2026-10-25 02:59:50"));
  const std::string copied = summer.files.at(0).stem().string();
  fs::copy_file(summer.files.at(0), dir / "results_backup.csv");
  fs::copy_file(summer.files.at(0), dir / (copied + " - Copy.csv"));
  const logger_run winter = record_until_stopped(dir, "1", 3, at_time("2026-10-25 02:30:00"));
  unsetenv("TZ");
  ASSERT_LT(winter.files.at(0).filename(), summer.files.at(0).filename());

  away.come_back();
  const logger_run now = publish_what_waits(dir, away.subscriber, "1", 1);
  expect_every_record_of(away.subscriber, 1, joined({summer.files, winter.files, now.files}));
}

// Records of another unit in the same folder are never sent as this unit's, and a module alone
// that becomes one of several keeps what waits from before.
TEST(MqttQueue, EachUnitSendsItsOwnRecordsWhateverTheFolderHolds) {
  const auto setting = set_up_with_the_broker_away({"--unit", "1,5", "--regs", fixed_currents});
  const fs::path& dir = *setting->dir;
  broker_away& away = setting->away;
  const logger_run one = record_until_stopped(dir, "1", 3);
  const logger_run five = record_until_stopped(dir, "5", 3);
  const logger_run one_again = record_until_stopped(dir, "1", 3);

  away.come_back();
  const logger_run both = publish_what_waits(dir, away.subscriber, "1,5", 5);
  ASSERT_EQ(both.files.size(), 2u);
  expect_every_record_of(away.subscriber, 1, joined({one.files, one_again.files, {both.files.at(0)}}));
  expect_every_record_of(away.subscriber, 5, joined({five.files, {both.files.at(1)}}));
}

// The mark of `unit` in `dir`.
fs::path mark_in(const fs::path& dir, int unit) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".kalmeno-mqtt-" + std::to_string(unit) + "-") && name.ends_with(".mark")) return entry.path();
  }
  return {};
}

// A mark that cannot be read (corrupt, cut short, with CR LF, too long) or names a file the journal
// does not hold is one line, is set aside, and the records are sent from the oldest file the journal
// names: nothing is dropped.
TEST(MqttQueue, AMarkThatCannotBeUsedIsSaidAndNothingIsDropped) {
  const std::function<std::string(const std::string&)> spoil[] = {
      [](const std::string&) { return std::string("garbage\n"); },
      [](const std::string& mark) { return mark.substr(0, mark.size() / 2); },
      [](const std::string& mark) { return std::regex_replace(mark, std::regex("\n"), "\r\n"); },
      [](const std::string& mark) { return mark + std::string(5000, '#') + "\n"; },
      [](const std::string& mark) {
        return std::regex_replace(mark, std::regex("file results_[^\n]*"), "file results_2099-01-01_00-00-00.csv");
      },
  };
  for (const auto& spoiled : spoil) {
    const temp_dir dir = make_temp_dir();
    broker_away away = start_broker_then_stop_it(*dir);
    away.come_back();
    const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
    write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(away.port)));
    const logger_run published = publish_what_waits(*dir, away.subscriber, "1", 1);
    stop_broker(away.at);
    const logger_run waiting = record_until_stopped(*dir, "1", 3);
    const fs::path mark = mark_in(*dir, 1);
    ASSERT_FALSE(mark.empty());
    write_file(mark, spoiled(read_file(mark)));
    const bool unplaced = read_file(mark).find("file results_2099-01-01") != std::string::npos;

    away.come_back();
    const logger_run after = publish_what_waits(*dir, away.subscriber, "1", 1);
    expect_every_record_of(away.subscriber, 1, joined({published.files, waiting.files, after.files}));
    EXPECT_EQ(count_of(after.output, unplaced ? "MQTT: отметка .* называет файл results_2099-01-01_00-00-00.csv, "
                                                "которого нет в журнале этого модуля; записи передаются с самого "
                                                "старого файла журнала\\.\\n"
                                              : "MQTT: файл отметки о переданных записях .* не читается: .*; он "
                                                "отложен как .*\\.unreadable-.*, записи передаются с самого старого "
                                                "файла журнала\\.\\n"),
              1)
        << after.output;
  }
}

// A logger that never reached its broker has a journal and no mark. Whatever became of the journal
// (an editor's line ends, a power cut's torn last line, garbage, a line leading out of the folder, a
// journal of 30,000 files, a copy of another module's file named in it), every record waiting in
// this module's files is sent once the broker is back, and none of another module's; the start
// says how many wait.
TEST(MqttQueue, AJournalOfAnyShapeWithoutAMarkLosesNoRecordAndSendsNoOtherModules) {
  const auto setting = set_up_with_the_broker_away();
  const logger_run waited = record_until_stopped(*setting->dir, "1", 5);
  const std::size_t waiting = count_records(read_file(waited.files.at(0))) - 1;
  const std::string csv = waited.files.at(0).filename().string();
  const std::string journal_title = "kalmeno-mqtt journal: the results files of this module, in the order begun\n";
  std::string long_journal = journal_title;
  for (int file = 0; file < 30'000; ++file) long_journal += fmt::format("results_2026-01-01_00-00-00_{}.csv\n", file);
  const std::string foreign = "results_2026-01-01_00-00-00_id2.csv";
  const struct {
    const char* what;
    std::string journal;
    std::string said;  // a line of the start, besides how many records wait
  } cases[] = {
      {"garbage", "garbage\n", "не читается: это не журнал, какой его пишет программа"},
      {"a line leading out of the folder", journal_title + "../" + csv + "\n" + csv + "\n",
       "не читается: в журнале строка, которая не имя файла результатов"},
      {"a torn last line", journal_title + csv + "\nresults_2026-1", ""},
      {"line ends of CR LF and an empty line", journal_title + csv + "\r\n\r\n", ""},
      {"30,000 files before it, all gone", long_journal + csv + "\n", "файлов, которых больше нет: 30000 ("},
      {"another module's file", journal_title + foreign + "\n" + csv + "\n", "называет файл другого модуля " + foreign},
  };
  for (const auto& each : cases) {
    const temp_dir dir = make_temp_dir();
    for (const std::string& name : {csv, "." + csv + ".status"}) fs::copy_file(*setting->dir / name, *dir / name);
    // A copy of another module's file, whose records must never go as unit 1's.
    write_file(*dir / foreign, read_file(*dir / csv));
    broker at = start_broker(*dir / "broker");
    const process subscriber = start_subscriber(at, *dir, "central", prefix + "/#");
    write_config(*dir, mqtt_config(setting->module.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
    mqtt_settings settings;
    settings.host = "127.0.0.1";
    settings.port = at.port;
    settings.topic = prefix;
    write_file(*dir / queue_files_of(settings, module{}).journal, each.journal);

    const logger_run after = publish_what_waits(*dir, subscriber, "1", 1);
    expect_every_record_of(subscriber, 1, joined({{*dir / csv}, after.files}));
    EXPECT_NE(after.output.find(fmt::format("MQTT: записей прежних запусков ждут передачи брокеру: {}.\n", waiting)),
              std::string::npos)
        << each.what << "\n" << after.output;
    EXPECT_NE(after.output.find(each.said), std::string::npos) << each.what << "\n" << after.output;
    EXPECT_EQ(read_file(subscriber->output).find(foreign), std::string::npos) << each.what;
  }
}

// A results file edited by hand while it waited: its good records are sent, each bad line is
// skipped with a line naming the file and the line; a link planted at its statuses file's place is
// never read, and FIFOs at the mark's and the journal's places never hold up the start or the stop.
TEST(MqttQueue, HostileLinesAndPlantedFilesAreSkippedSaidAndNeverSent) {
  const auto setting = set_up_with_the_broker_away();
  const fs::path& dir = *setting->dir;
  broker_away& away = setting->away;
  const logger_run first = record_until_stopped(dir, "1", 4);
  const fs::path csv = first.files.at(0);
  std::string text = read_file(csv);
  text.insert(end_of_line(text, 3), "2026-12-17 10:00:00;1\"2;1;1\r\n2026-12-17 10:00:00;12,5;1,0;2,0\r\n\r\n");
  write_file(csv, text);
  write_file(dir / "private", "1;ok;ok;ok;secret;secret;secret\r\n2;ok;ok;ok;secret;secret;secret\r\n");
  fs::remove(dir / ("." + csv.filename().string() + ".status"));
  fs::create_symlink(dir / "private", dir / ("." + csv.filename().string() + ".status"));

  away.come_back();
  const logger_run second = publish_what_waits(dir, away.subscriber, "1", 1);
  const std::vector<named_record> arrived = first_arrivals(named_records(received(away.subscriber, prefix + "/1/record")));
  std::vector<std::size_t> numbers;
  for (const named_record& each : arrived) {
    if (each.file == csv.filename().string()) numbers.push_back(each.record);
  }
  ASSERT_GE(numbers.size(), 4u);
  EXPECT_EQ(std::vector<std::size_t>(numbers.begin(), numbers.begin() + 4), (std::vector<std::size_t>{1, 2, 6, 7}));
  for (const std::string& message : received(away.subscriber, prefix + "/1/record")) {
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    if (nlohmann::json::parse(message)["file"] == csv.filename().string()) {
      EXPECT_TRUE(nlohmann::json::parse(message)["status"].is_null()) << message;
    }
  }
  for (const int line : {4, 5, 6}) {
    EXPECT_NE(second.output.find(fmt::format("MQTT: {}, строка {}: ", csv.filename().string(), line)), std::string::npos)
        << second.output;
  }

  // FIFOs at the mark's and the journal's places.
  const fs::path mark = mark_in(dir, 1);
  fs::path journal = mark;
  journal.replace_extension(".journal");
  for (const fs::path& planted : {mark, journal}) {
    fs::remove(planted);
    ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
  }
  const logger_run planted = record_until_stopped(dir, "1", 2);
  EXPECT_EQ(count_of(planted.output, "не читается: это не обычный файл \\(канал, устройство или сокет\\)"), 2)
      << planted.output;
}

// A results file of the journal that cannot be read when its turn comes (a folder stands in its
// place) is one line, and the next file's records follow; the sender goes on.
TEST(MqttQueue, AFileThatCannotBeReadIsOneLineAndTheNextFollows) {
  const auto setting = set_up_with_the_broker_away();
  const fs::path& dir = *setting->dir;
  broker_away& away = setting->away;
  const logger_run lost = record_until_stopped(dir, "1", 3);
  const logger_run kept = record_until_stopped(dir, "1", 3);
  fs::remove(lost.files.at(0));
  fs::create_directory(lost.files.at(0));

  away.come_back();
  const logger_run after = publish_what_waits(dir, away.subscriber, "1", 1);
  expect_every_record_of(away.subscriber, 1, joined({kept.files, after.files}));
  EXPECT_EQ(count_of(after.output, "MQTT: " + lost.files.at(0).filename().string() +
                                       ": не удаётся открыть: это папка, а не файл; его записи не передаются, "
                                       "передача продолжается со следующего файла\\.\\n"),
            1)
      << after.output;
}

// A results file cut short in place during the recording is one line; no record is made up from
// what is no longer there, and the records written after go on.
TEST(MqttQueue, AResultsFileCutShortDuringTheRecordingIsSaidAndNeverMadeUp) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "cut", prefix + "/1/record");
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, mqtt_config(module.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
  const process logger = start_logger(*dir, "1", 1);
  const fs::path csv = wait_for_records(*dir, 4);
  ASSERT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/record").size() >= 4; }));
  const std::string text = read_file(csv);
  fs::resize_file(csv, end_of_line(text, 3));
  ASSERT_TRUE(wait_for_text(logger->output, "изменился после того, как был прочитан", ample)) << read_file(logger->output);
  const std::size_t before = received(subscriber, prefix + "/1/record").size();
  ASSERT_TRUE(eventually([&] { return received(subscriber, prefix + "/1/record").size() >= before + 2; }));
  stop(logger);
  for (const std::string& message : received(subscriber, prefix + "/1/record")) {
    const nlohmann::json parsed = nlohmann::json::parse(message);
    EXPECT_TRUE(parsed["time"].is_string()) << message;
    EXPECT_EQ(parsed["values"], nlohmann::json::parse("[53.125,0.0,100.0]")) << message;
  }
  EXPECT_EQ(count_of(read_file(logger->output), "изменился после того, как был прочитан"), 1)
      << read_file(logger->output);
}

const column_titles followed_titles{"Date Time", "Ch1: a, b", "Ch2: c, d", "Ch3: e, f"};

// A results file made in the working folder and followed by `publisher`, and records 1..`records`
// written to it (the values of record N all N); none handed to the publisher yet.
csv_file followed_file_with(mqtt_publisher& publisher, std::size_t records) {
  csv_file file = create_csv_file(followed_titles, "results_2026-12-18_00-00-00");
  follow_results_file(publisher, file.name, {followed_titles, std::nullopt, {}});
  cycle reading;
  reading.time = to_local_time(1'800'000'000);
  for (std::size_t number = 1; number <= records; ++number) {
    reading.values = {1.0 * number, 1.0 * number, 1.0 * number};
    write_cycle(file, make_cycle_record(reading, number));
  }
  return file;
}

// Hands record `number` of `file`, as followed_file_with wrote it, to `publisher`.
void hand_record(mqtt_publisher& publisher, const csv_file& file, std::size_t number) {
  const double value = 1.0 * static_cast<double>(number);
  publish_record(publisher, {followed_titles, data_record_fields(to_local_time(1'800'000'000), {value, value, value}), {},
                             file.name, number});
}

// A broker that never acknowledges one record: publishing goes on up to the window, the record is
// said once after the patience, and the connection is made again; the library sends it again and
// every record after it follows.
TEST(MqttQueue, ARecordNeverAcknowledgedIsSaidOnceAndTheConnectionIsMadeAgain) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  fake_broker listener = start_fake_broker(manner::losing_record_5);
  mqtt_settings settings;
  settings.host = "127.0.0.1";
  settings.port = listener->port;
  settings.topic = prefix;
  std::string said;  // only the test's thread says, through tend_publishing
  // A patience of 2 s stands for the run's 30 s: the same path, in a fifteenth of the time.
  const publishing_ptr run = start_publishing(settings, {module{}}, [&](std::string_view line) { said += line; said += '\n'; },
                                              {std::chrono::seconds(2)});
  mqtt_publisher& publisher = *publisher_of(*run, {1});
  const csv_file file = followed_file_with(publisher, 300);
  for (std::size_t number = 1; number <= 300; ++number) hand_record(publisher, file, number);
  const auto records_sent = [&] { return count_of(received_by(listener), "\"record\":"); };
  ASSERT_TRUE(eventually([&] {
    tend_publishing(*run);
    return said.find("не подтвердил запись 5 файла") != std::string::npos;
  })) << said;
  // The connection made again: record 5 goes once more, and the records held back behind it follow.
  const long before = records_sent();
  EXPECT_TRUE(eventually([&] {
    tend_publishing(*run);
    return connections_to(listener) >= 2 && records_sent() > before + 150;
  })) << said;
  EXPECT_GE(count_of(received_by(listener), "\"record\":5,"), 2);
  tend_publishing(*run);
  EXPECT_EQ(count_of(said, "MQTT: брокер 127\\.0\\.0\\.1:\\d+ не подтвердил запись 5 файла results_[-_0-9]+\\.csv за 2 с; "
                           "соединение устанавливается заново, неподтверждённые записи передаются снова\\.\\n"),
            1)
      << said;
}

// A record goes to the broker only once the recording says its write returned (synced): one that
// stands in the file already while its write is still being flushed waits, and a power cut then
// can never leave the broker with a record that the file lost.
TEST(MqttQueue, ARecordIsSentOnlyOnceItsWriteReachedTheDisk) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  const broker at = start_broker(*dir / "broker");
  const process subscriber = start_subscriber(at, *dir, "synced", prefix + "/#");
  mqtt_settings settings;
  settings.host = "127.0.0.1";
  settings.port = at.port;
  settings.topic = prefix;
  const publishing_ptr run = start_publishing(settings, {module{}}, [](std::string_view) {});
  mqtt_publisher& publisher = *publisher_of(*run, {1});
  const csv_file file = followed_file_with(publisher, 2);
  // Record 1's write returned; record 2 is in the file, its write not yet returned.
  hand_record(publisher, file, 1);
  const auto records = [&] { return values_in(received(subscriber, prefix + "/1/record")); };
  ASSERT_TRUE(eventually([&] { return !records().empty(); }));
  // A status handed after record 1 arrives after it; record 2, had it gone, would stand before it.
  publish_status(publisher, "marker");
  ASSERT_TRUE(eventually([&] { return !received(subscriber, prefix + "/1/status").empty(); }));
  EXPECT_EQ(records(), std::vector<std::string>{"[1.0,1.0,1.0]"});
  hand_record(publisher, file, 2);
  ASSERT_TRUE(eventually([&] { return records().size() == 2; }));
  EXPECT_EQ(records(), (std::vector<std::string>{"[1.0,1.0,1.0]", "[2.0,2.0,2.0]"}));
}

// After an upgrade, a mark of the earlier version (a file and a record's number, no journal) still
// counts: the records after it are sent before the new ones. A mark of another topic for the same
// module, with records waiting, is said at the start with how many it leaves behind.
TEST(MqttQueue, AnEarlierVersionsMarkStillCountsAndAnotherTopicsIsSaid) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process subscriber = start_subscriber(at, *dir, "upgraded", prefix + "/1/record");
  const simulator sim = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, mqtt_config(sim.port, "mqtt://127.0.0.1:" + std::to_string(at.port)));
  const std::string earlier = "results_2026-01-01_00-00-00.csv";
  std::string text = "Date Time;Ch1: Ток, мА;Ch2: Ток, мА;Ch3: Ток, мА\r\n";
  for (int record = 1; record <= 10; ++record) text += fmt::format("2026-01-01 00:00:{:02};{}.0;2.0;3.0\r\n", record, record);
  write_file(*dir / earlier, text);
  mqtt_settings settings;
  settings.host = "127.0.0.1";
  settings.port = at.port;
  settings.topic = prefix;
  write_file(*dir / queue_files_of(settings, module{}).mark,
             "kalmeno-mqtt: the last record\nfile " + earlier + "\nrecord 4\n");
  settings.topic = "kalmeno/old";
  const fs::path other = queue_files_of(settings, module{}).mark;
  write_file(*dir / other, "kalmeno-mqtt: the last record on kalmeno/old\nfile " + earlier + "\nrecord 2\n");

  const logger_run after = publish_what_waits(*dir, subscriber, "1", 1);
  std::vector<named_record> expected = recorded({*dir / earlier});
  expected.erase(expected.begin(), expected.begin() + 4);
  const std::vector<named_record> fresh = recorded(after.files);
  expected.insert(expected.end(), fresh.begin(), fresh.end());
  const auto arrived = [&] { return first_arrivals(named_records(received(subscriber, prefix + "/1/record"))); };
  EXPECT_TRUE(eventually([&] { return arrived().size() >= expected.size(); }));
  expect_same_records(arrived(), expected);
  EXPECT_NE(after.output.find("MQTT: записей прежних запусков ждут передачи брокеру: 6.\n"), std::string::npos)
      << after.output;
  EXPECT_NE(after.output.find("MQTT: брокеру или теме прежних настроек не передано записей: 8 (отметка " +
                              other.string() + ": kalmeno-mqtt: the last record on kalmeno/old); на брокер mqtt://"),
            std::string::npos)
      << after.output;
}

}  // namespace
