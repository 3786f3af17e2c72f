// Capturing and decoding the Sparkplug B messages a logger publishes to a real mosquitto, with an
// implementation the project did not write (Google's protobuf runtime and the schema's Python code,
// through tests/sparkplug_decode.py): what a plant's host would see. The node is "bench1" of the
// group "plant".
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

// A subscriber `name` writing every message of the namespace as "topic hexpayload".
process start_capture(const broker& at, const fs::path& dir, const std::string& name = "capture");
// The captured messages as the independent decoder reads them: topic, seq, timestamp, metrics.
std::vector<nlohmann::json> decoded(const fs::path& dir, const process& capture);
// The kind of a message: "NBIRTH", "DDATA"…
std::string kind_of(const nlohmann::json& message);
std::vector<nlohmann::json> of_kind(const std::vector<nlohmann::json>& messages, std::string_view kind);
// The bdSeq of an NBIRTH or NDEATH.
std::uint64_t birth_sequence_of(const nlohmann::json& message);
// config.json for the simulated module at `module_port`, publishing Sparkplug B to `broker_port`.
nlohmann::json sparkplug_config(int module_port, int broker_port);
// The three values of every data record of `files`, in order, as doubles.
std::vector<std::array<double, 3>> recorded_values(const std::vector<fs::path>& files);
// The values of DDATA messages of module 1, as doubles.
std::vector<std::array<double, 3>> published_values(const std::vector<nlohmann::json>& data);
// Whether every metric of a message is historical (throws when only some are).
bool historical(const nlohmann::json& message);
// Every message after each NBIRTH carries seq one more than the one before, 255 wrapping to 0.
void expect_seq_without_gap(const std::vector<nlohmann::json>& messages);
// The data records of every results file in `dir`.
std::size_t count_all_records(const fs::path& dir);
// Waits until the results files of `dir` hold `records` more data records than now.
void wait_for_more_records(const fs::path& dir, std::size_t records);
