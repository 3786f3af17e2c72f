// A plant in one logger, end to end: several links (simulated TCP modules, each on a port of its
// own, and a serial line of two modules through socat) recorded at once with --links, each module
// named by its link in its results file, its topics, its Sparkplug device, the page and /metrics;
// a link that is lost costs the others nothing, and a stop ends them all.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "results/names.h"
#include "results/texts.h"
#include "sparkplug_support.h"

namespace {

// config.json of the plant: the example sensors at the top level, a link per entry of `links`.
nlohmann::json plant_config(const nlohmann::json& links) {
  nlohmann::json config = make_config(1);
  config.erase("connection_settings");
  config["links"] = links;
  return config;
}

nlohmann::json tcp_link(int port, const std::vector<int>& units = {1}) {
  nlohmann::json modules = nlohmann::json::object();
  for (const int unit : units) modules[std::to_string(unit)] = nlohmann::json::object();
  return {{"tcp_settings", {{"ipv4_address", "127.0.0.1"}, {"port", port}}}, {"modules", modules}};
}

// A simulated module of fixed currents in a folder of its own (each simulator's log is its own).
simulator start_module(const fs::path& dir, const std::string& name, int port = 0) {
  fs::create_directories(dir / name);
  return start_simulator(dir / name, {"--regs", fixed_currents}, port);
}

process start_links_logger(const fs::path& dir, const std::vector<std::string>& more) {
  std::vector<std::string> argv{PROGRAM_PATH, "--links"};
  argv.insert(argv.end(), more.begin(), more.end());
  process logger = start_process(argv, dir, "program");
  close_input(logger);
  return logger;
}

// The results files of `dir` by the module their names say.
std::map<std::string, std::vector<fs::path>> files_by_module(const fs::path& dir) {
  std::map<std::string, std::vector<fs::path>> files;
  for (const fs::path& file : results_files(dir)) {
    files[module_of_results_file(file.filename().string()).value_or("")].push_back(file);
  }
  return files;
}

// The records' times of a results file, in seconds since the epoch.
std::vector<std::time_t> record_times(const fs::path& csv) {
  std::vector<std::time_t> times;
  std::istringstream text(read_file(csv));
  std::string line;
  std::getline(text, line);
  while (std::getline(text, line)) {
    std::tm time{};
    if (parse_time_stamp(line.substr(0, 19), time)) times.push_back(unix_time_of(time));
  }
  return times;
}

// Whether every module of `names` has a results file of at least `records` records.
bool each_has_records(const fs::path& dir, const std::vector<std::string>& names, std::size_t records) {
  const auto files = files_by_module(dir);
  for (const std::string& name : names) {
    const auto found = files.find(name);
    if (found == files.end() || count_records(read_file(found->second.back())) < records + 1) return false;
  }
  return true;
}

// Three TCP links and a serial line of two modules, publishing JSON and shown on the page; one
// link's module is killed for 10 s and started again: the others record on without a gap, each on
// the grid, and the lost one comes back in a new file of its own.
TEST(Links, APlantRecordsEveryModuleAndALostLinkCostsTheOthersNothing) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir / "broker");
  const std::string prefix = "kalmeno/links";
  const process subscriber = start_subscriber(at, *dir, "plant", prefix + "/#");
  const simulator boiler = start_module(*dir, "boiler");
  simulator pump = start_module(*dir, "pump");
  const simulator tank = start_module(*dir, "tank");
  fs::create_directories(*dir / "line");
  const serial_pair wire = start_serial_pair(*dir / "line");
  const process line = start_rtu_simulator(wire, *dir / "line", {"--unit", "1,2", "--regs", fixed_currents});
  nlohmann::json config = plant_config({{"boiler", tcp_link(boiler.port)},
                                        {"pump", tcp_link(pump.port)},
                                        {"tank", tcp_link(tank.port)},
                                        {"line", {{"rtu_settings", {{"serial_port", wire.end_b.string()}, {"baud_rate", 9600}}},
                                                  {"modules", {{"1", nlohmann::json::object()}, {"2", nlohmann::json::object()}}}}}});
  config["mqtt_settings"] = {{"url", fmt::format("mqtt://127.0.0.1:{}", at.port)}, {"topic", prefix}};
  const int page_port = unused_port();
  config["web_settings"] = {{"listen", fmt::format("127.0.0.1:{}", page_port)}};
  write_config(*dir, config);
  const process logger = start_links_logger(*dir, {"--period", "1", "--fixed-rate", "--keep-recording"});
  const std::vector<std::string> steady{"boiler-id1", "tank-id1", "line-id1", "line-id2"};
  std::vector<std::string> every = steady;
  every.push_back("pump-id1");
  ASSERT_TRUE(eventually([&] { return each_has_records(*dir, every, 3); })) << read_file(logger->output);

  // The page and /metrics show every module, named by its link.
  httplib::Client client("127.0.0.1", page_port);
  const httplib::Result state = client.Get("/api/state");
  ASSERT_TRUE(state && state->status == 200);
  std::set<std::string> shown;
  const nlohmann::json view = nlohmann::json::parse(state->body);
  for (const nlohmann::json& module : view["modules"]) {
    shown.insert(fmt::format("{}-id{}", module["link"].get<std::string>(), module["unit"].get<int>()));
  }
  EXPECT_EQ(shown, std::set<std::string>(every.begin(), every.end()));
  const httplib::Result metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics && metrics->status == 200);
  EXPECT_NE(metrics->body.find("kalmeno_module_up{link=\"line\",unit=\"2\"} 1"), std::string::npos) << metrics->body;
  const httplib::Result history = client.Get("/api/history?unit=2&link=line&width=300");
  ASSERT_TRUE(history && history->status == 200);
  EXPECT_EQ(nlohmann::json::parse(history->body)["link"], "line");

  pump.server.reset();
  ASSERT_TRUE(wait_for_text(logger->output, "связь pump: Повторное подключение к модулю", ample)) << read_file(logger->output);
  std::this_thread::sleep_for(10s);
  pump = start_module(*dir, "pump", pump.port);
  ASSERT_TRUE(eventually([&] {
    const auto files = files_by_module(*dir);
    return files.count("pump-id1") && files.at("pump-id1").size() == 2 &&
           count_records(read_file(files.at("pump-id1").back())) >= 3;
  })) << read_file(logger->output);

  ASSERT_EQ(::kill(logger->pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(logger, ample), 0) << read_file(logger->output);
  const std::string said = read_file(logger->output);
  EXPECT_NE(said.find("связь boiler: подключение установлено."), std::string::npos) << said;

  const auto files = files_by_module(*dir);
  std::size_t records = 0;
  for (const std::string& name : steady) {
    ASSERT_EQ(files.at(name).size(), 1u) << name;
    expect_records(read_file(files.at(name)[0]), {fixed_record}, true);
    const std::vector<std::time_t> times = record_times(files.at(name)[0]);
    ASSERT_GE(times.size(), 15u) << name;
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 1) << name << " record " << i;
    records += times.size();
  }
  for (const fs::path& file : files.at("pump-id1")) records += record_times(file).size();

  // Every record is published once on its module's topics, the message naming its link.
  std::map<std::string, std::size_t> published;
  ASSERT_TRUE(eventually([&] {
    published.clear();
    std::size_t total = 0;
    std::istringstream lines(read_file(*dir / "plant.out"));
    std::string line;
    while (std::getline(lines, line)) {
      const std::string topic = line.substr(0, line.find(' '));
      if (!topic.ends_with("/record")) continue;
      ++published[topic];
      ++total;
    }
    return total == records;
  })) << read_file(*dir / "plant.out").substr(0, 2000);
  for (const std::string& name : steady) {
    const std::string link = name.substr(0, name.find('-'));
    const std::string unit = name.substr(name.find("-id") + 3);
    EXPECT_EQ(published[fmt::format("{}/{}/{}/record", prefix, link, unit)], record_times(files.at(name)[0]).size())
        << name;
  }
  const std::string out = read_file(*dir / "plant.out");
  EXPECT_NE(out.find(prefix + "/line/2/record {"), std::string::npos);
  EXPECT_NE(out.find("\"link\":\"line\""), std::string::npos);
}

// Sparkplug B: the whole plant is one node on one connection, each module a device named by its
// link, with aliases of its own though the unit ids are the same.
TEST(Links, APlantIsOneSparkplugNodeWithADevicePerModule) {
  const temp_dir dir = make_temp_dir();
  const broker at = start_broker(*dir / "broker");
  const process capture = start_capture(at, *dir);
  // Each module falls silent after 30 reads: each link ends on its own, and then the run.
  std::vector<simulator> modules;
  for (const std::string name : {"north", "south"}) {
    fs::create_directories(*dir / name);
    modules.push_back(start_simulator(*dir / name, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", "30"}));
  }
  nlohmann::json config = plant_config({{"north", tcp_link(modules[0].port)}, {"south", tcp_link(modules[1].port)}});
  config["mqtt_settings"] = sparkplug_config(1, at.port)["mqtt_settings"];
  write_config(*dir, config);
  const process logger = start_links_logger(*dir, {"--period", "0"});
  EXPECT_EQ(wait_for_exit(logger, ample), 1) << read_file(logger->output);

  std::vector<nlohmann::json> messages;
  ASSERT_TRUE(eventually([&] {
    messages = decoded(*dir, capture);
    return !messages.empty() && kind_of(messages.back()) == "NDEATH";
  }));
  EXPECT_EQ(of_kind(messages, "NBIRTH").size(), 1u);
  std::map<std::string, std::set<std::uint64_t>> aliases;
  for (const nlohmann::json& birth : of_kind(messages, "DBIRTH")) {
    for (const nlohmann::json& metric : birth["metrics"]) aliases[birth["topic"]].insert(metric["alias"].get<std::uint64_t>());
  }
  ASSERT_EQ(aliases.size(), 2u);
  const std::set<std::uint64_t>& first = aliases["spBv1.0/plant/DBIRTH/bench1/north-module1"];
  const std::set<std::uint64_t>& second = aliases["spBv1.0/plant/DBIRTH/bench1/south-module1"];
  EXPECT_EQ(first.size(), 11u);
  EXPECT_EQ(second.size(), 11u);
  for (const std::uint64_t alias : first) EXPECT_FALSE(second.contains(alias)) << alias;
  const auto files = files_by_module(*dir);
  for (const std::string device : {"north", "south"}) {
    std::size_t data = 0;
    for (const nlohmann::json& each : of_kind(messages, "DDATA")) {
      if (each["topic"] == "spBv1.0/plant/DDATA/bench1/" + device + "-module1") ++data;
    }
    EXPECT_EQ(record_times(files.at(device + "-id1").at(0)).size(), 30u) << device;
    EXPECT_EQ(data, 30u) << device;
  }
  expect_seq_without_gap(messages);
}

// A link that cannot be recorded (its module nowhere, no --keep-recording) ends alone and says so;
// the others record on. Ctrl+C ends every link at once, however long its period, and the status
// says a link failed.
TEST(Links, AFailedLinkEndsAloneAndTheStopEndsEveryLink) {
  const temp_dir dir = make_temp_dir();
  const simulator first = start_module(*dir, "first");
  const simulator second = start_module(*dir, "second");
  write_config(*dir, plant_config({{"first", tcp_link(first.port)},
                                   {"second", tcp_link(second.port)},
                                   {"gone", tcp_link(unused_port())}}));
  const process logger = start_links_logger(*dir, {"--period", "3600"});
  ASSERT_TRUE(eventually([&] { return each_has_records(*dir, {"first-id1", "second-id1"}, 1); }))
      << read_file(logger->output);
  ASSERT_TRUE(wait_for_text(logger->output, "связь gone: запись этой связи завершена из-за сбоя; остальные связи "
                                            "продолжают запись.",
                            ample));
  ASSERT_EQ(::kill(logger->pid, SIGINT), 0);
  EXPECT_EQ(wait_for_exit(logger, ample), 1) << read_file(logger->output);
  const std::string said = read_file(logger->output);
  EXPECT_NE(said.find("связь gone: Не удалось подключиться к устройству. Проверьте настройки."), std::string::npos)
      << said;
  EXPECT_NE(said.find(interrupt_message), std::string::npos) << said;
  EXPECT_EQ(files_by_module(*dir).size(), 2u);
}

// The payloads on `topic` of a subscriber's "topic payload" lines in `file`.
std::vector<std::string> messages_on(const fs::path& file, const std::string& topic) {
  std::vector<std::string> found;
  std::istringstream lines(read_file(file));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(topic + " ")) found.push_back(line.substr(topic.size() + 1));
  }
  return found;
}

// A simulated module in a folder of its own that falls silent after `reads` reads.
simulator module_of_reads(const fs::path& dir, const std::string& name, int reads) {
  fs::create_directories(dir / name);
  return start_simulator(dir / name, {"--regs", fixed_currents, "--fault", "silent", "--fault-after", std::to_string(reads)});
}

// 20 records of one module recorded with --protocol and --unit, publishing with `mqtt` to a broker
// that is away: they wait.
void record_alone_while_the_broker_is_away(const fs::path& dir, const nlohmann::json& mqtt) {
  const simulator alone = module_of_reads(dir, "alone", 20);
  nlohmann::json config = make_config(alone.port);
  config["mqtt_settings"] = mqtt;
  write_config(dir, config);
  const process logger = start_logger(dir, "1", 0);
  EXPECT_EQ(wait_for_exit(logger, ample), 1) << read_file(logger->output);
}

// `reads` records of the plant's one link "plant" (--links), publishing with `mqtt`; what the
// logger said.
std::string record_plant(const fs::path& dir, const nlohmann::json& mqtt, const std::string& name, int reads) {
  const simulator module = module_of_reads(dir, name, reads);
  nlohmann::json config = plant_config({{"plant", tcp_link(module.port)}});
  config["mqtt_settings"] = mqtt;
  write_config(dir, config);
  const process logger = start_links_logger(dir, {"--period", "0"});
  EXPECT_EQ(wait_for_exit(logger, ample), 1) << read_file(logger->output);
  return read_file(logger->output);
}

const std::string left_line =
    "MQTT: модуль 1 записи одной связи (--protocol, --unit) оставил записей: 20; они передаются под его прежними "
    "темами.";

// A folder recorded with --protocol and --unit while the broker was away, then switched to
// --links: what waited under the one link's names is published under them, once, beside the
// plant's records; a later run finds nothing left.
TEST(Links, RecordsLeftByTheOneLinkGoOnceUnderItsNames) {
  const temp_dir dir = make_temp_dir();
  const std::string prefix = "kalmeno/upgrade";
  const int broker_port = unused_port();
  const nlohmann::json mqtt = {{"url", fmt::format("mqtt://127.0.0.1:{}", broker_port)}, {"topic", prefix}};
  record_alone_while_the_broker_is_away(*dir, mqtt);
  const broker at = start_broker(*dir / "broker", {}, false, broker_port);
  const process subscriber = start_subscriber(at, *dir, "upgrade", prefix + "/#");
  const std::string first = record_plant(*dir, mqtt, "first", 5);
  EXPECT_NE(first.find(left_line), std::string::npos) << first;
  const fs::path out = *dir / "upgrade.out";
  ASSERT_TRUE(eventually([&] { return messages_on(out, prefix + "/1/record").size() == 20; })) << read_file(out);
  const std::string second = record_plant(*dir, mqtt, "second", 3);
  EXPECT_EQ(second.find("оставил записей"), std::string::npos) << second;
  ASSERT_TRUE(eventually([&] { return messages_on(out, prefix + "/plant/1/record").size() == 8; })) << read_file(out);
  const std::vector<std::string> earlier = messages_on(out, prefix + "/1/record");
  ASSERT_EQ(earlier.size(), 20u) << "each once";
  const std::string earlier_file = files_by_module(*dir).at("").at(0).filename().string();
  for (std::size_t i = 0; i < earlier.size(); ++i) {
    const nlohmann::json message = nlohmann::json::parse(earlier[i]);
    EXPECT_EQ(message["file"], earlier_file);
    EXPECT_EQ(message["record"], i + 1);
    EXPECT_FALSE(message.contains("link"));
  }
  for (const std::string& status : messages_on(out, prefix + "/1/status")) EXPECT_NE(status, "recording");
}

// The same as Sparkplug B: the earlier device, module1, is born beside the plant's and its waiting
// records go as its history, once.
TEST(Links, RecordsLeftByTheOneLinkGoOnceAsTheHistoryOfItsDevice) {
  const temp_dir dir = make_temp_dir();
  const int broker_port = unused_port();
  const nlohmann::json mqtt = sparkplug_config(1, broker_port)["mqtt_settings"];
  record_alone_while_the_broker_is_away(*dir, mqtt);
  const broker at = start_broker(*dir / "broker", {}, false, broker_port);
  const process capture = start_capture(at, *dir);
  EXPECT_NE(record_plant(*dir, mqtt, "first", 5).find(left_line), std::string::npos);
  const std::string second = record_plant(*dir, mqtt, "second", 3);
  EXPECT_EQ(second.find("оставил записей"), std::string::npos) << second;
  std::vector<nlohmann::json> messages;
  const auto data_of = [&](const std::string& device) {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& each : of_kind(messages, "DDATA")) {
      if (each["topic"] == "spBv1.0/plant/DDATA/bench1/" + device) found.push_back(each);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] {
    messages = decoded(*dir, capture);
    return data_of("plant-module1").size() == 8 && of_kind(messages, "NDEATH").size() == 2;
  }));
  const std::vector<nlohmann::json> earlier = data_of("module1");
  ASSERT_EQ(earlier.size(), 20u) << "each once";
  for (const nlohmann::json& each : earlier) EXPECT_TRUE(historical(each));
  EXPECT_EQ(published_values(earlier), recorded_values({files_by_module(*dir).at("").at(0)}));
  std::size_t earlier_births = 0;
  for (const nlohmann::json& birth : of_kind(messages, "DBIRTH")) {
    if (birth["topic"] == "spBv1.0/plant/DBIRTH/bench1/module1") ++earlier_births;
  }
  EXPECT_EQ(earlier_births, 1u);
  expect_seq_without_gap(messages);
}

// With --keep-recording a link whose serial port is not there is said and tried again every 10 s,
// while the others record; the stop is then no failure.
TEST(Links, ALinkWhosePortIsMissingIsTriedAgainWhileTheOthersRecord) {
  const temp_dir dir = make_temp_dir();
  const simulator module = start_module(*dir, "tcp");
  write_config(*dir, plant_config({{"tcp", tcp_link(module.port)},
                                   {"line", {{"rtu_settings", {{"serial_port", (*dir / "no-such-port").string()},
                                                               {"baud_rate", 9600}}},
                                             {"modules", {{"1", nlohmann::json::object()}}}}}}));
  const process logger = start_links_logger(*dir, {"--period", "1", "--keep-recording"});
  ASSERT_TRUE(wait_for_text(logger->output, "связь line: ", ample)) << read_file(logger->output);
  ASSERT_TRUE(eventually([&] { return each_has_records(*dir, {"tcp-id1"}, 2); })) << read_file(logger->output);
  ASSERT_EQ(::kill(logger->pid, SIGTERM), 0);
  EXPECT_EQ(wait_for_exit(logger, ample), 0) << read_file(logger->output);
  const std::string said = read_file(logger->output);
  EXPECT_NE(said.find(": связь не открывается: "), std::string::npos) << said;
  EXPECT_NE(said.find("; следующая попытка через 10 с."), std::string::npos) << said;
  EXPECT_EQ(files_by_module(*dir).count("line-id1"), 0u);
}

// What cannot be recorded is refused before any file is made.
TEST(Links, ALinksSectionThatCannotBeUsedIsRefusedAtTheStart) {
  const temp_dir dir = make_temp_dir();
  nlohmann::json config = plant_config({{"a", tcp_link(502)}, {"b", tcp_link(502)}});
  write_config(*dir, config);
  const process logger = start_links_logger(*dir, {"--period", "1"});
  EXPECT_EQ(wait_for_exit(logger, ample), 1);
  EXPECT_NE(read_file(logger->output)
                .find("config.json: links/b: адрес 127.0.0.1:502 уже занят связью a: у каждой связи свой порт или "
                      "свой адрес"),
            std::string::npos)
      << read_file(logger->output);
  EXPECT_TRUE(results_files(*dir).empty());
}

}  // namespace
