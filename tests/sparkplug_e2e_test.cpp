// Sparkplug B end to end: the logger publishes to a real mosquitto, a subscriber captures every
// message of the namespace, and Google's protobuf runtime decodes them with the schema
// (tests/sparkplug_decode.py), as a plant's host would: the births, each record as data to the
// file's digits, seq and bdSeq, a rebirth on command, the history after outages, a primary host.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "mqtt/sparkplug.h"
#include "sparkplug_support.h"

namespace {

// A recording of 300 records at period 0 with the broker there throughout: the births carry every
// metric with its alias and type, each record arrives once as data whose values are the file's to
// the digit with the record's own time, seq goes on without a gap and wraps, and the orderly end
// says DDEATH and an NDEATH of the NBIRTH's bdSeq.
TEST(SparkplugE2E, BirthsDataAndDeathsAsAHostDecodesThem) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process capture = start_capture(at, *dir);
  const simulator module = start_simulator(*dir, {"--fault", "silent", "--fault-after", "300"});
  write_config(*dir, sparkplug_config(module.port, at.port));
  const process logger = start_logger(*dir, "1", 0);
  ASSERT_EQ(wait_for_exit(logger, ample), 1) << read_file(logger->output);
  EXPECT_NE(read_file(logger->output).find("MQTT: записи публикуются на брокер mqtt://127.0.0.1:" +
                                            std::to_string(at.port) +
                                            ", по Sparkplug B: узел bench1, группа plant, устройства module<модуль>."),
            std::string::npos)
      << read_file(logger->output);
  std::vector<nlohmann::json> messages;
  ASSERT_TRUE(eventually([&] {
    messages = decoded(*dir, capture);
    return !messages.empty() && kind_of(messages.back()) == "NDEATH";
  })) << read_file(capture->output);

  ASSERT_EQ(kind_of(messages.front()), "NBIRTH");
  const nlohmann::json& birth = messages.front();
  ASSERT_EQ(birth["metrics"].size(), 2u);
  EXPECT_EQ(birth["metrics"][0]["datatype"], 8);
  EXPECT_EQ(birth["metrics"][1]["name"], "Node Control/Rebirth");
  EXPECT_EQ(birth["metrics"][1]["alias"], 1);
  EXPECT_EQ(birth["metrics"][1]["datatype"], 11);
  EXPECT_EQ(birth["metrics"][1]["value"], false);

  const std::vector<nlohmann::json> device_births = of_kind(messages, "DBIRTH");
  ASSERT_EQ(device_births.size(), 1u);
  EXPECT_EQ(device_births[0]["topic"], "spBv1.0/plant/DBIRTH/bench1/module1");
  const nlohmann::json& metrics = device_births[0]["metrics"];
  ASSERT_EQ(metrics.size(), 11u);
  for (int channel = 1; channel <= 3; ++channel) {
    const nlohmann::json& value = metrics[3 * (channel - 1)];
    EXPECT_EQ(value["name"], fmt::format("Ch{}: Ток, мА", channel));
    EXPECT_EQ(value["alias"], 110 + channel);
    EXPECT_EQ(value["datatype"], 10);
    EXPECT_EQ(value["properties"]["engUnit"], "мА");
    EXPECT_EQ(value["properties"]["engLow"], "0.0");
    EXPECT_EQ(value["properties"]["engHigh"], "100.0");
    EXPECT_EQ(metrics[3 * (channel - 1) + 1]["name"], fmt::format("Ch{}/current_mA", channel));
    EXPECT_EQ(metrics[3 * (channel - 1) + 1]["alias"], 120 + channel);
    EXPECT_EQ(metrics[3 * (channel - 1) + 1]["datatype"], 9);
    EXPECT_EQ(metrics[3 * (channel - 1) + 2]["name"], fmt::format("Ch{}/status", channel));
    EXPECT_EQ(metrics[3 * (channel - 1) + 2]["alias"], 130 + channel);
    EXPECT_EQ(metrics[3 * (channel - 1) + 2]["datatype"], 12);
  }
  EXPECT_EQ(metrics[9]["name"], "Record/file");
  EXPECT_EQ(metrics[10]["name"], "Record/number");

  const fs::path csv = results_files(*dir).at(0);
  const std::vector<nlohmann::json> data = of_kind(messages, "DDATA");
  ASSERT_EQ(data.size(), 300u);
  EXPECT_EQ(published_values(data), recorded_values({csv}));
  const std::vector<std::string> records = [&] {
    std::vector<std::string> lines;
    std::istringstream text(read_file(csv));
    std::string line;
    std::getline(text, line);
    while (std::getline(text, line)) lines.push_back(line.substr(0, 19));
    return lines;
  }();
  bool late = true;
  EXPECT_EQ(metrics[9]["value"], csv.filename().string());
  for (std::size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i]["timestamp"], record_milliseconds(records.at(i)).value()) << i;
    EXPECT_EQ(data[i]["metrics"][2]["value"], "ok");
    // Records of one second are told apart, and found in the file, by their number.
    EXPECT_EQ(data[i]["metrics"][9]["value"], csv.filename().string()) << i;
    EXPECT_EQ(data[i]["metrics"][10]["value"], i + 1) << i;
    // Only records written before the connection came up may go as history.
    if (!historical(data[i])) late = false;
    EXPECT_TRUE(late || !historical(data[i])) << i;
  }
  expect_seq_without_gap(messages);
  EXPECT_EQ(kind_of(messages[messages.size() - 2]), "DDEATH");
  EXPECT_EQ(of_kind(messages, "DDEATH").size(), 1u);
  EXPECT_EQ(birth_sequence_of(messages.back()), birth_sequence_of(birth));
}

// A line of modules is one node on one connection: one NBIRTH, a device per module with aliases of
// its own, each module's data on its device's topic.
TEST(SparkplugE2E, ALineOfModulesIsOneNodeWithADevicePerModule) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process capture = start_capture(at, *dir);
  const simulator module = start_simulator(*dir, {"--unit", "1,5", "--regs", fixed_currents});
  write_config(*dir, sparkplug_config(module.port, at.port));
  const process logger = start_logger(*dir, "1,5", 0);
  std::vector<nlohmann::json> messages;
  const auto data_of = [&](int unit) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& each : of_kind(messages, "DDATA")) {
      if (each["topic"] == "spBv1.0/plant/DDATA/bench1/module" + std::to_string(unit)) found.push_back(each);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] {
    messages = decoded(*dir, capture);
    return data_of(1).size() >= 3 && data_of(5).size() >= 3;
  }));
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0);
  ASSERT_TRUE(eventually([&] {
    messages = decoded(*dir, capture);
    return kind_of(messages.back()) == "NDEATH";
  }));
  EXPECT_EQ(of_kind(messages, "NBIRTH").size(), 1u);
  std::set<std::string> born;
  for (const nlohmann::json& birth : of_kind(messages, "DBIRTH")) born.insert(birth["topic"]);
  EXPECT_EQ(born, (std::set<std::string>{"spBv1.0/plant/DBIRTH/bench1/module1", "spBv1.0/plant/DBIRTH/bench1/module5"}));
  EXPECT_EQ(data_of(5).at(0)["metrics"][0]["alias"], 511);
  EXPECT_EQ(data_of(5).at(0)["metrics"][0]["value"], "53.125");
  EXPECT_EQ(of_kind(messages, "DDEATH").size(), 2u);
  expect_seq_without_gap(messages);
}

// A broker away while the logger records, the logger killed twice (once with the broker there, so
// that the broker says its NDEATH; once while it is away): every record of the three runs arrives,
// in order (a record the broker took just before the first kill, after the last mark, may come
// twice, one right after the other); those of the outages as history with their own times. Each NBIRTH's bdSeq is one
// more than the one before, across the restarts, and the NDEATH the broker sent for the killed
// logger carries the bdSeq of the NBIRTH before it.
TEST(SparkplugE2E, AfterOutagesAndKillsTheHistoryArrivesInOrderMarkedAsSuch) {
  const temp_dir dir = make_temp_dir();
  broker at = start_broker(*dir);
  const int port = at.port;
  const process capture = start_capture(at, *dir);
  const simulator module = start_simulator(*dir);
  write_config(*dir, sparkplug_config(module.port, port));
  {
    const process first = start_logger(*dir, "1", 1);
    wait_for_more_records(*dir, 3);
    ASSERT_TRUE(eventually([&] { return of_kind(decoded(*dir, capture), "DDATA").size() >= 2; }));
    kill(first->pid, SIGKILL);
    wait_for_exit(first, ample);
  }
  ASSERT_TRUE(eventually([&] { return of_kind(decoded(*dir, capture), "NDEATH").size() == 1; }))
      << "the broker says the killed node's death";
  {
    const process second = start_logger(*dir, "1", 1);
    wait_for_more_records(*dir, 2);
    ASSERT_TRUE(eventually([&] { return of_kind(decoded(*dir, capture), "NBIRTH").size() == 2; }));
    at.server.reset();  // the broker goes away: the capture ends with it
    wait_for_more_records(*dir, 3);
    kill(second->pid, SIGKILL);
    wait_for_exit(second, ample);
  }
  const std::vector<nlohmann::json> before = decoded(*dir, capture);
  at = start_broker(*dir, {}, false, port);
  const process later = start_capture(at, *dir, "later");
  const process third = start_logger(*dir, "1", 1);
  const std::size_t total = count_all_records(*dir) + 2;
  std::vector<nlohmann::json> after;
  ASSERT_TRUE(eventually([&] {
    after = decoded(*dir, later);
    return of_kind(before, "DDATA").size() + of_kind(after, "DDATA").size() >= total;
  })) << read_file(third->output);
  kill(third->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(third, ample), 0);
  // The capture may still be writing what the logger sent last.
  ASSERT_TRUE(eventually([&] {
    after = decoded(*dir, later);
    return !after.empty() && kind_of(after.back()) == "NDEATH";
  }));

  std::vector<nlohmann::json> data = of_kind(before, "DDATA");
  const std::vector<nlohmann::json> replayed = of_kind(after, "DDATA");
  data.insert(data.end(), replayed.begin(), replayed.end());
  const std::size_t sent_before = of_kind(before, "DDATA").size();
  const auto again = std::unique(data.begin(), data.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a["timestamp"] == b["timestamp"] && published_values({a}) == published_values({b});
  });
  EXPECT_LE(data.end() - again, 1);
  data.erase(again, data.end());
  const std::vector<fs::path> files = results_files(*dir);
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(data.size(), count_all_records(*dir)) << "every record";
  EXPECT_EQ(published_values(data), recorded_values(files));
  std::uint64_t previous_time = 0;
  for (const nlohmann::json& message : data) {
    EXPECT_GE(message["timestamp"].get<std::uint64_t>(), previous_time) << "in order";
    previous_time = message["timestamp"];
  }
  // Of the last run, what the first two recorded went late; the third run's own records go live.
  const std::size_t earlier = count_records(read_file(files[0])) + count_records(read_file(files[1])) - 2;
  for (std::size_t i = sent_before; i < earlier; ++i) EXPECT_TRUE(historical(data[i])) << i;
  EXPECT_FALSE(historical(data.back()));

  const std::vector<nlohmann::json> births = of_kind(before, "NBIRTH");
  ASSERT_EQ(births.size(), 2u);
  EXPECT_EQ(birth_sequence_of(of_kind(before, "NDEATH").at(0)), birth_sequence_of(births[0]));
  const std::uint64_t last_birth = birth_sequence_of(of_kind(after, "NBIRTH").at(0));
  EXPECT_EQ(birth_sequence_of(births[1]), (birth_sequence_of(births[0]) + 1) % 256);
  EXPECT_GT((last_birth + 256 - birth_sequence_of(births[1])) % 256, 0u) << "the attempts while away count too";
  expect_seq_without_gap(before);
  expect_seq_without_gap(after);
}

// A rebirth command gets NBIRTH and DBIRTH again at once; commands that are not valid, or ask
// anything else, or go to a device, are one line and nothing more.
TEST(SparkplugE2E, ARebirthCommandBirthsEverythingAgainAndOthersAreOneLine) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process capture = start_capture(at, *dir);
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, sparkplug_config(module.port, at.port));
  const process logger = start_logger(*dir, "1", 1);
  ASSERT_TRUE(eventually([&] { return of_kind(decoded(*dir, capture), "DDATA").size() >= 1; }));
  const auto publish = [&](const std::string& topic, std::vector<std::string> payload) {
    std::vector<std::string> argv{"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(at.port), "-q",
                                  "1", "-t", topic};
    argv.insert(argv.end(), payload.begin(), payload.end());
    const process publisher = start_process(argv, *dir, "publisher");
    ASSERT_EQ(wait_for_exit(publisher, ample), 0);
  };
  publish("spBv1.0/plant/NCMD/bench1", {"-m", "not a payload"});
  publish("spBv1.0/plant/DCMD/bench1/module1", {"-m", "write registers"});
  const process writer = start_process(
      {"/usr/bin/python3", SPARKPLUG_DECODER, SPARKPLUG_SCHEMA_DIR, "--rebirth", (*dir / "rebirth.bin").string()},
      *dir, "writer");
  ASSERT_EQ(wait_for_exit(writer, ample), 0) << read_file(writer->errors);
  publish("spBv1.0/plant/NCMD/bench1", {"-f", (*dir / "rebirth.bin").string()});
  std::vector<nlohmann::json> messages;
  ASSERT_TRUE(eventually([&] {
    messages = decoded(*dir, capture);
    return of_kind(messages, "NBIRTH").size() == 2 && of_kind(messages, "DBIRTH").size() == 2;
  }));
  EXPECT_EQ(of_kind(messages, "DBIRTH")[1]["seq"], 1);
  wait_for_more_records(*dir, 1);
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0);
  const std::string text = read_file(logger->output);
  EXPECT_NE(text.find("MQTT: команда из spBv1.0/plant/NCMD/bench1 не выполнена: это не сообщение Sparkplug B; модулю "
                      "ничего не передаётся.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("DCMD"), std::string::npos) << "a second ignored command within a minute is not said";
  expect_seq_without_gap(decoded(*dir, capture));
}

// With a primary host, the node says nothing (no birth, no data) while its state is unreadable
// (said once) or offline, and says that it waits. A host that connects afresh after the node and
// says it is online receives the births first, then what waited, as history, then the live records;
// each time it comes back online, the births go again. The page shows the host away.
TEST(SparkplugE2E, APrimaryHostIsBornToFirstAndItsEveryReturnBirthsTheNodeAgain) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process capture = start_capture(at, *dir);
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  nlohmann::json config = sparkplug_config(module.port, at.port);
  config["mqtt_settings"]["primary_host_id"] = "scada";
  const int page = unused_port();
  config["web_settings"] = {{"listen", fmt::format("127.0.0.1:{}", page)}};
  write_config(*dir, config);
  const auto state = [&](const std::string& payload) {
    const process publisher =
        start_process({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(at.port), "-q", "1", "-r",
                       "-t", "spBv1.0/STATE/scada", "-m", payload},
                      *dir, "host");
    ASSERT_EQ(wait_for_exit(publisher, ample), 0);
  };
  state("{not json");
  const process logger = start_logger(*dir, "1", 1);
  wait_for_more_records(*dir, 2);
  state(R"({"online":false,"timestamp":1})");
  ASSERT_TRUE(wait_for_text(logger->output, "MQTT: основной узел scada не на связи; записи ждут в файлах", ample))
      << read_file(logger->output);
  httplib::Client client("127.0.0.1", page);
  EXPECT_TRUE(eventually([&] {
    const httplib::Result metrics = client.Get("/metrics");
    return metrics && metrics->body.find("kalmeno_mqtt_primary_host_online{unit=\"1\"} 0") != std::string::npos;
  }));
  EXPECT_TRUE(decoded(*dir, capture).empty()) << "nothing at all while the host is away";
  const std::size_t held = count_all_records(*dir);

  // The host starts afresh, then says it is online.
  const process host = start_capture(at, *dir, "scada");
  state(R"({"online":true,"timestamp":2})");
  std::vector<nlohmann::json> seen;
  ASSERT_TRUE(eventually([&] {
    seen = decoded(*dir, host);
    return of_kind(seen, "DDATA").size() > held;
  }));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(kind_of(seen[0]), "NBIRTH");
  EXPECT_EQ(kind_of(seen[1]), "DBIRTH");
  const std::vector<nlohmann::json> data = of_kind(seen, "DDATA");
  for (std::size_t i = 0; i < held; ++i) EXPECT_TRUE(historical(data[i])) << i;
  EXPECT_FALSE(historical(data.back()));
  expect_seq_without_gap(seen);

  // Away and back: born again.
  state(R"({"online":false,"timestamp":3})");
  state(R"({"online":true,"timestamp":4})");
  EXPECT_TRUE(eventually([&] {
    const std::vector<nlohmann::json> messages = decoded(*dir, host);
    return of_kind(messages, "NBIRTH").size() == 2 && of_kind(messages, "DBIRTH").size() == 2;
  }));
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0);
  const std::string text = read_file(logger->output);
  EXPECT_NE(text.find("MQTT: сообщение о состоянии основного узла spBv1.0/STATE/scada не читается"), std::string::npos)
      << text;
  EXPECT_NE(text.find("MQTT: основной узел scada снова на связи"), std::string::npos) << text;
}

// Commands of megabytes are dropped unread (said once), and what they took goes back: the
// logger's memory stays where it was.
TEST(SparkplugE2E, ACommandOfMegabytesIsDroppedUnreadAndLeavesNoMemoryBehind) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir);
  const process capture = start_capture(at, *dir);
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(*dir, sparkplug_config(module.port, at.port));
  const process logger = start_logger(*dir, "1", 1);
  ASSERT_TRUE(eventually([&] { return of_kind(decoded(*dir, capture), "DDATA").size() >= 1; }));
  const auto resident_kib = [&] {
    const std::string status = read_file(fmt::format("/proc/{}/status", logger->pid));
    return std::stol(status.substr(status.find("VmRSS:") + 6));
  };
  const long before = resident_kib();
  write_file(*dir / "huge.bin", std::string(21 << 20, '\x0a'));
  for (int command = 0; command < 3; ++command) {
    const process publisher =
        start_process({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(at.port), "-q", "1", "-t",
                       "spBv1.0/plant/NCMD/bench1", "-f", (*dir / "huge.bin").string()},
                      *dir, "publisher");
    ASSERT_EQ(wait_for_exit(publisher, ample), 0);
  }
  ASSERT_TRUE(wait_for_text(logger->output, "больше допустимых 65536 и не читается", ample)) << read_file(logger->output);
  wait_for_more_records(*dir, 2);
#ifndef KALMENO_SANITIZED  // AddressSanitizer holds freed memory back on purpose
  EXPECT_LT(resident_kib() - before, 16 * 1024);
#else
  static_cast<void>(before);
#endif
  kill(logger->pid, SIGTERM);
  ASSERT_EQ(wait_for_exit(logger, ample), 0);
  const std::string text = read_file(logger->output);
  EXPECT_EQ(text.find("не читается"), text.rfind("не читается")) << "said once: " << text;
}

}  // namespace
