// Sparkplug B's payloads as bytes: a record's data to the file's digits, with its own time and
// nulls for what it lacks; the commands and host states from the network, hostile ones refused
// with a reason and never taken for a rebirth.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "mqtt/queue.h"
#include "mqtt/sparkplug.h"
#include "mqtt/sparkplug_b.pb-c.h"
#include "support.h"

namespace {

using payload_message = Org__Eclipse__Tahu__Protobuf__Payload;
using metric_message = Org__Eclipse__Tahu__Protobuf__Payload__Metric;

struct unpacked_deleter {
  void operator()(payload_message* payload) const {
    org__eclipse__tahu__protobuf__payload__free_unpacked(payload, nullptr);
  }
};
using unpacked = std::unique_ptr<payload_message, unpacked_deleter>;

unpacked unpack(const std::string& bytes) {
  return unpacked(org__eclipse__tahu__protobuf__payload__unpack(nullptr, bytes.size(),
                                                                reinterpret_cast<const std::uint8_t*>(bytes.data())));
}

// An NCMD of one boolean metric, named or aliased.
std::string command(const char* name, std::optional<std::uint64_t> alias, bool value, bool boolean = true) {
  metric_message metric;
  org__eclipse__tahu__protobuf__payload__metric__init(&metric);
  metric.name = const_cast<char*>(name);
  if (alias) {
    metric.has_alias = true;
    metric.alias = *alias;
  }
  if (boolean) {
    metric.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
    metric.boolean_value = value;
  } else {
    metric.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
    metric.string_value = const_cast<char*>("true");
  }
  metric_message* metrics[] = {&metric};
  payload_message payload;
  org__eclipse__tahu__protobuf__payload__init(&payload);
  payload.n_metrics = 1;
  payload.metrics = metrics;
  std::string bytes(org__eclipse__tahu__protobuf__payload__get_packed_size(&payload), '\0');
  org__eclipse__tahu__protobuf__payload__pack(&payload, reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sparkplug, OnlyARebirthSetToTrueIsACommand) {
  const struct {
    std::string payload;
    bool rebirth;
    std::string problem;
  } cases[] = {
      {command("Node Control/Rebirth", std::nullopt, true), true, ""},
      {command(nullptr, 1, true), true, ""},
      {command("Node Control/Rebirth", std::nullopt, false), false, "Node Control/Rebirth не равно true"},
      {command("Node Control/Rebirth", std::nullopt, true, false), false, "Node Control/Rebirth не равно true"},
      {command("Node Control/Reboot", std::nullopt, true), false,
       "команда «Node Control/Reboot» не поддерживается (только Node Control/Rebirth)"},
      {command("Rebirth\x1b[2J", std::nullopt, true), false,
       "команда «Rebirth\xEF\xBF\xBD[2J» не поддерживается (только Node Control/Rebirth)"},
      {command(nullptr, 7, true), false, "команда «псевдоним 7» не поддерживается (только Node Control/Rebirth)"},
      {"", false, "в команде нет ни одной величины"},
      {"\xff\xff\xff\xff", false, "это не сообщение Sparkplug B"},
      {std::string("\x12\x05\x0a\x03\x41", 5), false, "это не сообщение Sparkplug B"},  // cut short
  };
  for (const auto& each : cases) {
    const command_reading reading = read_node_command(bytes_of(each.payload));
    EXPECT_EQ(reading.rebirth, each.rebirth) << each.problem;
    EXPECT_EQ(reading.problem, each.problem);
  }
}

TEST(Sparkplug, AHostsStateIsItsOnlineFlagOrNothing) {
  EXPECT_EQ(read_host_state(R"({"online":true,"timestamp":1700000000000})"), true);
  EXPECT_EQ(read_host_state(R"({"online":false})"), false);
  for (const char* bad : {"", "online", "{\"online\":\"true\"}", "{\"timestamp\":1}", "[true]", "{\"online\":tru"}) {
    EXPECT_FALSE(read_host_state(bad)) << bad;
  }
}

// A record's DDATA holds the file's numbers as doubles to the digit, the currents as the module's
// float32, the words, and the record's file and number, all by alias with the record's own time; a
// missing value or an unknown current is null; a late record is history in every metric.
TEST(Sparkplug, ARecordsDataIsTheFilesNumbersWithItsOwnTimeAndPlace) {
  const std::vector<std::string> fields{"2026-03-01 12:00:05", "53.125", "", "1e+16"};
  const record_statuses statuses{{"ok", "fault_low", "over"}, std::array<std::string, 3>{"12.5", "0.1", "20.7"}};
  const std::string file = "results_2026-03-01_12-00-00.csv";
  const record_place place{file, 4711};
  for (const bool late : {false, true}) {
    const unpacked data = unpack(device_data(5, place, fields, statuses, 255, late));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->seq, 255u);
    EXPECT_EQ(data->timestamp, record_milliseconds(fields[0]));
    ASSERT_EQ(data->n_metrics, 11u);
    for (std::size_t i = 0; i < 11; ++i) {
      const metric_message& metric = *data->metrics[i];
      EXPECT_EQ(metric.name, nullptr);
      EXPECT_EQ(metric.alias, i < 9 ? 5 * 100 + 10 * (i % 3 + 1) + i / 3 + 1 : 5 * 100 + 90 + (i - 8)) << i;
      EXPECT_EQ(metric.timestamp, data->timestamp);
      EXPECT_EQ(metric.has_is_historical && metric.is_historical, late);
    }
    EXPECT_EQ(data->metrics[0]->double_value, 53.125);
    EXPECT_TRUE(data->metrics[3]->is_null);
    EXPECT_EQ(data->metrics[6]->double_value, 1e16);
    EXPECT_EQ(data->metrics[4]->float_value, 0.1f);
    EXPECT_STREQ(data->metrics[5]->string_value, "fault_low");
    EXPECT_STREQ(data->metrics[9]->string_value, "results_2026-03-01_12-00-00.csv");
    EXPECT_EQ(data->metrics[10]->long_value, 4711u);
  }
  const unpacked unknown = unpack(device_data(1, place, fields, std::nullopt, 0, false));
  ASSERT_TRUE(unknown);
  for (std::size_t i = 1; i < 9; i += 3) {
    EXPECT_TRUE(unknown->metrics[i]->is_null && unknown->metrics[i + 1]->is_null) << "no statuses: no current, no word";
  }
}

// A module's birth names its metrics once with their aliases and types: the record's place among
// them, with the file being recorded.
TEST(Sparkplug, ABirthNamesTheRecordsPlaceWithTheFileBeingRecorded) {
  const device_description device{{"Date Time", "Ch1: a, м", "Ch2: b, кПа", "Ch3: c, °C"}, std::nullopt,
                                  "results_2026-03-01_12-00-00_id5.csv"};
  const unpacked birth = unpack(device_birth(5, device, 1, 1'700'000'000'000));
  ASSERT_TRUE(birth);
  ASSERT_EQ(birth->n_metrics, 11u);
  EXPECT_STREQ(birth->metrics[9]->name, "Record/file");
  EXPECT_EQ(birth->metrics[9]->alias, 591u);
  EXPECT_STREQ(birth->metrics[9]->string_value, "results_2026-03-01_12-00-00_id5.csv");
  EXPECT_STREQ(birth->metrics[10]->name, "Record/number");
  EXPECT_EQ(birth->metrics[10]->alias, 592u);
  EXPECT_EQ(birth->metrics[10]->datatype, 8u);
  EXPECT_TRUE(birth->metrics[10]->is_null);
}

TEST(Sparkplug, TopicsNameTheGroupTheNodeAndTheModule) {
  mqtt_settings settings;
  settings.group_id = "цех1";
  settings.edge_node_id = "стенд";
  settings.primary_host_id = "scada";
  EXPECT_EQ(sparkplug_topic(settings, "NBIRTH"), "spBv1.0/цех1/NBIRTH/стенд");
  EXPECT_EQ(sparkplug_topic(settings, "DDATA", sparkplug_device({17})), "spBv1.0/цех1/DDATA/стенд/module17");
  EXPECT_EQ(sparkplug_topic(settings, "DDATA", sparkplug_device({2, true, true, "boiler"})),
            "spBv1.0/цех1/DDATA/стенд/boiler-module2");
  EXPECT_EQ(sparkplug_state_topic(settings), "spBv1.0/STATE/scada");
  EXPECT_FALSE(record_milliseconds("2026-02-30 00:00:00"));
}

// A node keeps marks and a journal of its own, apart from the JSON messages' to the same broker and
// from another node's, so that switching the payload never skips or repeats the other's records.
TEST(Sparkplug, ANodeKeepsAQueueOfItsOwn) {
  mqtt_settings json;
  json.host = "127.0.0.1";
  json.topic = "kalmeno/bench";
  mqtt_settings node = json;
  node.payload = mqtt_settings::payload_kind::sparkplug_b;
  node.group_id = "plant";
  node.edge_node_id = "bench1";
  mqtt_settings other = node;
  other.edge_node_id = "bench2";
  const module unit{};
  EXPECT_NE(queue_files_of(json, unit).mark, queue_files_of(node, unit).mark);
  EXPECT_NE(queue_files_of(node, unit).journal, queue_files_of(other, unit).journal);
  EXPECT_NE(birth_sequence_file_of(node), birth_sequence_file_of(other));
  EXPECT_EQ(destination_text(node), "Sparkplug B plant/bench1");
}

// A node whose bdSeq cannot be kept (a folder where its file would go) does not start: it says
// why, and nothing is left running.
TEST(Sparkplug, ANodeThatCannotKeepItsBirthSequenceDoesNotStart) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  mqtt_settings settings;
  settings.host = "127.0.0.1";
  settings.port = 1;
  settings.payload = mqtt_settings::payload_kind::sparkplug_b;
  settings.group_id = "plant";
  settings.edge_node_id = "bench1";
  fs::create_directory(birth_sequence_file_of(settings));
  EXPECT_NE(failure_of([&] { start_publishers(settings, {module{}}); }).find("номер сеанса Sparkplug (bdSeq) не сохранить"),
            std::string::npos);
}

}  // namespace
