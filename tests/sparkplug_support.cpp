// Capturing and decoding the Sparkplug B messages a logger publishes, as a plant's host would.
#include "sparkplug_support.h"

#include <fmt/core.h>

#include <charconv>
#include <sstream>

namespace {

// kind_of relies on this prefix's length, so it has to match the group_id that sparkplug_config
// sets.
constexpr std::string_view node = "spBv1.0/plant/";

// from_chars ignores the locale and leaves `number` alone when nothing parses, so an empty field
// gives 0.
double number_of(const std::string& text) {
  double number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

}  // namespace

process start_capture(const broker& at, const fs::path& dir, const std::string& name) {
  // QoS 1 has the broker deliver each message at least once; "%x" writes the payload as hex, which
  // keeps a binary message on one line.
  process capture = start_process(
      subscriber_command(at, dir, {"-q", "1", "-i", name, "-t", "spBv1.0/#", "-F", "%t %x"}), dir, name);
  // The broker's log line for this client is the proof that the subscription stands, so what is
  // published after the return is captured. The whole log is searched: a second capture at the
  // same broker needs another name, or the first one's line would satisfy the wait at once.
  if (!wait_for_text(at.log, name + " 1 spBv1.0/#", ample)) {
    throw std::runtime_error("the capture did not subscribe: " + read_file(at.log));
  }
  return capture;
}

std::vector<nlohmann::json> decoded(const fs::path& dir, const process& capture) {
  const process decoder =
      start_process({"/usr/bin/python3", SPARKPLUG_DECODER, SPARKPLUG_SCHEMA_DIR, capture->output.string()}, dir,
                    "decoder");
  // The output is read only after the decoder has ended, so that no line is half written when it
  // is parsed.
  if (wait_for_exit(decoder, ample) != 0) throw std::runtime_error("the decoder failed: " + read_file(decoder->errors));
  std::vector<nlohmann::json> messages;
  std::istringstream lines(read_file(decoder->output));
  for (std::string line; std::getline(lines, line);) messages.push_back(nlohmann::json::parse(line));
  return messages;
}

std::string kind_of(const nlohmann::json& message) {
  const std::string topic = message["topic"];
  // The search starts at the prefix's last slash, index 13. In
  // "spBv1.0/plant/DDATA/bench1/module1" the kind then starts at 14 and runs to the slash at 19:
  // "DDATA".
  const std::size_t start = topic.find('/', node.size() - 1) + 1;
  return topic.substr(start, topic.find('/', start) - start);
}

std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& messages, std::string_view kind) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& message : messages) {
    if (kind_of(message) == kind) found.push_back(message);
  }
  return found;
}

std::uint64_t birth_sequence_of(const nlohmann::json& message) {
  for (const nlohmann::json& metric : message["metrics"]) {
    if (metric["name"] == "bdSeq") return metric["value"];
  }
  throw std::runtime_error("no bdSeq in " + message.dump());
}

nlohmann::json sparkplug_config(int module_port, int broker_port) {
  nlohmann::json config = make_config(module_port);
  config["mqtt_settings"] = {{"url", fmt::format("mqtt://127.0.0.1:{}", broker_port)},
                             {"payload", "sparkplug_b"},
                             {"group_id", "plant"},
                             {"edge_node_id", "bench1"}};
  return config;
}

std::vector<std::array<double, 3>> recorded_values(const std::vector<fs::path>& files) {
  std::vector<std::array<double, 3>> values;
  for (const fs::path& file : files) {
    for (const std::string& record : records_without_time(read_file(file))) {
      std::array<double, 3> three{};
      std::istringstream fields(record);
      std::string field;
      // An empty field becomes 0 and keeps its place: "5;;7" gives 5, 0, 7.
      for (double& value : three) {
        std::getline(fields, field, ';');
        value = number_of(field);
      }
      values.push_back(three);
    }
  }
  return values;
}

std::vector<std::array<double, 3>> published_values(const std::vector<nlohmann::json>& data) {
  std::vector<std::array<double, 3>> values;
  for (const nlohmann::json& message : data) {
    std::array<double, 3> three{};
    for (const nlohmann::json& metric : message["metrics"]) {
      const std::uint64_t alias = metric["alias"];
      // An alias is 100 times the module, plus 10 for a measured value, plus the channel, so 111
      // to 113 are module 1's three values. Other metrics are passed over, and a channel without a
      // metric stays 0, as an empty field does in recorded_values.
      if (alias >= 111 && alias <= 113) three[alias - 111] = number_of(metric["value"].get<std::string>());
    }
    values.push_back(three);
  }
  return values;
}

bool historical(const nlohmann::json& message) {
  // The two flags agree only when every metric says the same. A message with no metrics leaves
  // them at true and false, so it throws too.
  bool all = true, any = false;
  for (const nlohmann::json& metric : message["metrics"]) {
    all = all && metric["is_historical"].get<bool>();
    any = any || metric["is_historical"].get<bool>();
  }
  if (all != any) throw std::runtime_error("a message with some metrics historical: " + message.dump());
  return all;
}

void expect_seq_without_gap(const std::vector<nlohmann::json>& messages) {
  // -1 stands for "no NBIRTH yet", which the assertion below turns into a failure.
  int expected = -1;
  for (const nlohmann::json& message : messages) {
    const std::string kind = kind_of(message);
    // An NDEATH is outside the numbering: it neither has its seq checked nor moves the expected
    // one.
    if (kind == "NDEATH") continue;
    if (kind == "NBIRTH") {
      EXPECT_EQ(message["seq"], 0);
      expected = 1;
      continue;
    }
    ASSERT_GE(expected, 0) << "a message before any NBIRTH: " << message.dump();
    EXPECT_EQ(message["seq"], expected) << message["topic"];
    expected = (expected + 1) % 256;
  }
}

std::size_t count_all_records(const fs::path& dir) {
  std::size_t records = 0;
  // count_records counts the header line as well, hence the one taken off for each file.
  for (const fs::path& file : results_files(dir)) records += count_records(read_file(file)) - 1;
  return records;
}

void wait_for_more_records(const fs::path& dir, std::size_t records) {
  // The goal is fixed at the call, so records written earlier do not count towards it. A failed
  // assertion returns from this function only; the calling test goes on.
  const std::size_t goal = count_all_records(dir) + records;
  ASSERT_TRUE(eventually([&] { return count_all_records(dir) >= goal; }));
}
