// The plain values that several rooms share: one reading's registers, currents and engineering
// values, the column titles of a recording, and one recording cycle. No behaviour and no library
// beneath it, so that the results file and the workbook never depend on the Modbus layer.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Input registers 0..5 of the measuring module, in address order: three float32 currents.
using input_registers = std::array<std::uint16_t, 6>;

// Three loop currents in mA, channel order; a channel that could not be decoded is missing.
using currents = std::array<std::optional<double>, 3>;

// Three engineering values in channel order; a cycle has either three values or three missing.
using channel_values = std::array<std::optional<double>, 3>;

// "Date Time", then "Ch<n>: <value>, <units>" of sensor1..3: the results file's header and the
// live table's.
using column_titles = std::array<std::string, 4>;
// Each channel's measuring range (its lowest and highest engineering value), when known.
using measuring_ranges = std::optional<std::array<std::array<double, 2>, 3>>;

// A channel's reading judged by its loop current (the NAMUR NE43 bands of a 4–20 mA signal): a
// measurement, a signal saturated just outside the range, a failure signal (a broken wire, a
// short, the transmitter's own alarm), or no current at all this cycle.
enum class channel_status { ok, under, over, fault_low, fault_high, none };
using channel_statuses = std::array<channel_status, 3>;

// One recording cycle: when it was taken (local wall-clock time, whole seconds), the currents
// measured, how each channel is judged, and the values they were scaled to.
struct cycle {
  std::tm time{};
  currents measured;
  channel_statuses status{};
  channel_values values;
  double seconds = 0;  // how long the cycle took, from the request to the module until its values were ready
};

// A module as a recording knows it: its Modbus ID; whether config.json's `modules` may give it
// sections of its own (not in the dialogue, which reads the top level only); whether it is one of
// several on the bus, so that its name marks its results file's name and its console lines; the
// link it is on, when the run records config.json's `links` (empty for the one link of
// connection_settings).
struct module {
  int id = 1;
  bool own_sections = true;
  bool one_of_several = false;
  std::string link{};
};

// The module's name, its identity in file names, lines, marks and journals: "boiler-id1" for a
// module of a named link, "id2" for one of several on the one link, nothing for a lone module.
inline std::string module_name(const module& unit) {
  if (!unit.link.empty()) return unit.link + "-id" + std::to_string(unit.id);
  return unit.one_of_several ? "id" + std::to_string(unit.id) : std::string();
}
