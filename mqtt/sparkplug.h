// Sparkplug B's messages as bytes (protobuf-c, from sparkplug_b.proto): the topics of the edge
// node and its devices (one per module), the births and deaths, a record's data, and the commands
// and host states that come from the network, read as the hostile input they may be. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "mqtt/mqtt.h"
#include "results/texts.h"
#include "settings/settings.h"

// The node's metric a host sets to ask for every birth again.
inline constexpr std::string_view rebirth_metric = "Node Control/Rebirth";

// The device of the module `unit`: "module5" on the one link of connection_settings,
// "boiler-module1" on the link "boiler" of `links`.
std::string sparkplug_device(const module& unit);

// "spBv1.0/<group_id>/<type>/<edge_node_id>", with "/<device>" for a module's message.
std::string sparkplug_topic(const mqtt_settings& settings, std::string_view type, std::string_view device = {});
// "spBv1.0/STATE/<primary_host_id>".
std::string sparkplug_state_topic(const mqtt_settings& settings);

// Milliseconds since the epoch (UTC) of a record's time stamp as the results file holds it, or
// nullopt when the text is not one.
std::optional<std::uint64_t> record_milliseconds(std::string_view time_stamp);

// NBIRTH: seq 0, bdSeq and the rebirth control; NDEATH, the last will: bdSeq alone.
std::string node_birth(std::uint64_t birth_sequence, std::uint64_t now_ms);
std::string node_death(std::uint64_t birth_sequence, std::uint64_t now_ms);

// DBIRTH of the module `unit` as `device` describes it: per channel its value (Double, named by its
// title, with its units and range as properties), its current in mA (Float) and its status
// (String), each with its alias and no value yet; and "Record/file" (String, the results file being
// recorded) and "Record/number" (UInt64, no value yet).
std::string device_birth(int unit, const device_description& device, std::uint8_t seq, std::uint64_t now_ms);
std::string device_death(std::uint8_t seq, std::uint64_t now_ms);

// Where a record stands: its results file and its number in it (from 1).
struct record_place {
  const std::string& file;
  std::uint64_t number = 0;
};
// DDATA of a record: its `fields` as the results file holds them (the time stamp and three values),
// its statuses line and its place, by alias, with the record's own time; every metric `historical`
// for a record that goes out late. Values are the file's texts read as doubles, currents the
// module's float32; a missing one is null. The place tells apart records of one second, and finds
// each in the files.
std::string device_data(int unit, const record_place& place, const std::vector<std::string>& fields,
                        const std::optional<record_statuses>& statuses, std::uint8_t seq, bool historical);

// What an NCMD or DCMD asks: a rebirth, or why it is ignored (for a person, in Russian).
struct command_reading {
  bool rebirth = false;
  std::string problem;
};
command_reading read_node_command(std::span<const std::uint8_t> payload);

// A primary host's STATE message: whether it is online, or nullopt when it is not the JSON
// {"online": true|false, …}.
std::optional<bool> read_host_state(std::string_view payload);
