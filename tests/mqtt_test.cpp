// Publishing to an MQTT broker, end to end against a real mosquitto started by the test: every
// record once and in order with the results file's very numbers, TLS and passwords, a broker that
// goes away for a while, the retained status to the last will.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "support.h"

namespace {

const std::string prefix = "kalmeno/bench";

bool eventually(const std::function<bool()>& done) {
  for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < ample;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The payloads a subscriber received on `topic`, in order.
std::vector<std::string> received(const process& subscriber, const std::string& topic) {
  std::vector<std::string> payloads;
  std::istringstream lines(read_file(subscriber->output));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(topic + " ")) payloads.push_back(line.substr(topic.size() + 1));
  }
  return payloads;
}

// The retained status of `unit`, as a new subscriber gets it at once.
std::string retained_status(const broker& at, const fs::path& dir, int unit) {
  const std::vector<std::string> argv =
      subscriber_command(at, dir, {"-C", "1", "-W", "10", "-t", prefix + "/" + std::to_string(unit) + "/status"});
  const process reader = start_process(argv, dir, "status");
  wait_for_exit(reader, ample);
  std::string status = read_file(reader->output);
  while (status.ends_with('\n')) status.pop_back();
  return status;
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

process start_logger(const fs::path& dir, const std::string& units, int period, std::vector<std::string> more = {}) {
  std::vector<std::string> argv{PROGRAM_PATH, "--protocol", "tcp", "--unit", units, "--period", std::to_string(period)};
  argv.insert(argv.end(), more.begin(), more.end());
  process logger = start_process(argv, dir, "logger");
  close_input(logger);
  return logger;
}

// The data records of a results file, each as the message's values would hold them: "[53.125,0.0,100.0]".
std::vector<std::string> values_of(const std::string& csv) {
  std::vector<std::string> values;
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    line.pop_back();  // CR
    std::string numbers = line.substr(20);
    std::string json = "[";
    std::size_t start = 0;
    for (int field = 0; field < 3; ++field) {
      const std::size_t end = numbers.find(';', start);
      const std::string number = numbers.substr(start, end - start);
      json += (field ? "," : "") + (number.empty() ? std::string("null") : number);
      start = end + 1;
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
  EXPECT_EQ(first["currents"].size(), 3u);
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
    if (password == "secret") {
      EXPECT_EQ(text.find("MQTT:"), std::string::npos) << text;
      EXPECT_GE(received(subscriber, prefix + "/1/record").size(), 3u);
    } else {
      static const std::regex refused(
          "MQTT: 127\\.0\\.0\\.1:\\d+: неверное имя пользователя или пароль; записи ждут в "
          "памяти, попытки продолжаются\\.\\n");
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
  at.server.reset();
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
