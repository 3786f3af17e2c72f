/*
 * Keeps what the page shows of each module in a run and turns it into JSON and Prometheus text.
 * waiting_view lays out one entry per module; the updating functions find theirs through view_of,
 * change it in place and raise the view's version. The event stream compares that version with the
 * one it sent last, so a change made without raising it would not reach open pages. Nothing here
 * locks: web/server.cpp makes these calls under its window's mutex, and a reader therefore never
 * meets a half-changed module.
 */
#include "web/view.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "results/texts.h"
#include "web/history.h"

namespace {

std::string_view state_word(module_state state) {
  switch (state) {
    case module_state::waiting:
      return "waiting";
    case module_state::recording:
      return "recording";
    case module_state::away:
      return "away";
    case module_state::stopped:
      return "stopped";
  }
  // Reached only by a value outside the four states. The switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "stopped";
}

// metrics_text writes one sample for each of these, so a status left out of the list would show as
// a channel with 0 in every state.
constexpr channel_status all_statuses[] = {channel_status::ok,        channel_status::under,
                                           channel_status::over,      channel_status::fault_low,
                                           channel_status::fault_high, channel_status::none};

// Makes one module's object for state_json. What is not known yet goes out as null rather than
// being left out, so the page finds the same keys before and after the first record; only "link"
// is optional.
nlohmann::json module_json(const module_view& module) {
  nlohmann::json channels = nlohmann::json::array();
  for (std::size_t channel = 0; channel < 3; ++channel) {
    // newest stays empty until the first view_cycle, and indexing it before then would be out of
    // bounds. Its field 0 is the record's time, hence channel 0 reads field 1 and channel 2 reads
    // field 3.
    const bool has_record = !module.newest.empty();
    channels.push_back({
        {"title", module.titles[channel + 1]},
        {"value", has_record ? nlohmann::json(module.newest[channel + 1]) : nlohmann::json(nullptr)},
        {"status", has_record ? nlohmann::json(status_word(module.statuses[channel])) : nlohmann::json(nullptr)},
        {"current", module.measured[channel] ? nlohmann::json(float32_number(*module.measured[channel]))
                                             : nlohmann::json(nullptr)},
    });
  }
  // A since or away_since of 0 means no such time and becomes null, not the year 1970. Both arms
  // of each conditional are wrapped in json because they must have one type.
  nlohmann::json shown = {
      {"unit", module.unit},
      {"state", state_word(module.state)},
      {"since", module.since ? nlohmann::json(module.since) : nlohmann::json(nullptr)},
      {"file", module.file},
      {"time", module.newest.empty() ? nlohmann::json(nullptr) : nlohmann::json(module.newest[0])},
      {"records", module.records},
      {"failed_cycles", module.failed_cycles},
      {"channels", channels},
      {"broker", module.broker ? nlohmann::json{{"connected", module.broker->connected},
                                                {"away_since", module.broker->away_since
                                                                   ? nlohmann::json(module.broker->away_since)
                                                                   : nlohmann::json(nullptr)},
                                                {"waiting", module.broker->waiting},
                                                {"delivered", module.broker->delivered},
                                                {"host_online", module.broker->host_online
                                                                    ? nlohmann::json(*module.broker->host_online)
                                                                    : nlohmann::json(nullptr)}}
                               : nlohmann::json(nullptr)},
  };
  if (!module.link.empty()) shown["link"] = module.link;
  return shown;
}

// One metric's header: its help and its type.
void describe_metric(std::string& text, std::string_view name, std::string_view type, std::string_view help) {
  text += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A module's labels: its unit id, and its link on a link of `links`.
std::string labels_of(const module_view& module) {
  if (module.link.empty()) return fmt::format("unit=\"{}\"", module.unit);
  return fmt::format("link=\"{}\",unit=\"{}\"", module.link, module.unit);
}

}  // namespace

// The entries keep the order of units, which is then the order of modules in the JSON and in the
// metrics. Modules are added only here, so references from view_of stay valid during an update.
window_view waiting_view(const std::vector<module>& units) {
  window_view view;
  for (const module& unit : units) {
    module_view waiting;
    waiting.unit = unit.id;
    waiting.link = unit.link;
    view.modules.push_back(std::move(waiting));
  }
  return view;
}

// A module is matched by unit id and link together, since the same id may occur on two links. An
// unknown module throws before anything is changed.
module_view& view_of(window_view& view, const module& unit) {
  for (module_view& module : view.modules) {
    if (module.unit == unit.id && module.link == unit.link) return module;
  }
  throw std::out_of_range(fmt::format("модуль {}{} не записывается в этом запуске", unit.link, unit.id));
}

// The counters and the newest record are left alone: after a module comes back, its last values
// stay on show until the next view_cycle, and records goes on from 10 to 11, not from 0.
void view_begin(window_view& view, const module& unit, const column_titles& titles, const std::string& file,
                std::time_t now) {
  module_view& module = view_of(view, unit);
  module.state = module_state::recording;
  module.since = now;
  module.titles = titles;
  module.file = file;
  ++view.version;
}

void view_cycle(window_view& view, const module& unit, const cycle_record& record) {
  module_view& module = view_of(view, unit);
  module.newest = record.fields;
  module.statuses = record.reading.status;
  module.measured = record.reading.measured;
  module.newest_time = record.unix_time;
  module.cycle_seconds = record.reading.seconds;
  ++module.records;
  ++view.version;
}

// Returns whether anything changed. The first report always counts as a change, because broker is
// empty until then; an identical one leaves the version alone, and show_broker then wakes no page.
// A field added to broker_view must be compared here too, or its changes would go unseen.
bool view_broker(window_view& view, const module& unit, const broker_view& broker) {
  module_view& module = view_of(view, unit);
  const bool same = module.broker && module.broker->connected == broker.connected &&
                    module.broker->away_since == broker.away_since && module.broker->waiting == broker.waiting &&
                    module.broker->delivered == broker.delivered && module.broker->host_online == broker.host_online;
  if (same) return false;
  module.broker = broker;
  ++view.version;
  return true;
}

// A failure leaves the module away and counts one failed cycle; an ordinary end leaves it stopped
// with the count as it was.
void view_end(window_view& view, const module& unit, bool failed, std::time_t now) {
  module_view& module = view_of(view, unit);
  module.state = failed ? module_state::away : module_state::stopped;
  module.since = now;
  if (failed) ++module.failed_cycles;
  ++view.version;
}

std::string state_json(const window_view& view) {
  nlohmann::json modules = nlohmann::json::array();
  for (const module_view& module : view.modules) modules.push_back(module_json(module));
  return nlohmann::json{{"version", view.version}, {"modules", modules}}.dump();
}

std::string metrics_text(const window_view& view) {
  std::string text;
  // Each metric's samples for every module, after its header.
  const auto metric = [&](std::string_view name, std::string_view type, std::string_view help, auto&& samples) {
    // The header is written even when no module gives a sample, for example before the first
    // record.
    describe_metric(text, name, type, help);
    for (const module_view& module : view.modules) samples(module, labels_of(module));
  };
  const auto sample = [&](std::string_view name, const std::string& labels, auto value) {
    // Doubled braces print as one: labels unit="1" and value 1 give name{unit="1"} 1.
    text += fmt::format("{}{{{}}} {}\n", name, labels, value);
  };
  metric("kalmeno_records_written_total", "counter", "Records written to the results files by this run.",
         [&](const module_view& m, const std::string& unit) { sample("kalmeno_records_written_total", unit, m.records); });
  metric("kalmeno_cycles_failed_total", "counter", "Cycles that failed in this run.",
         [&](const module_view& m, const std::string& unit) {
           sample("kalmeno_cycles_failed_total", unit, m.failed_cycles);
         });
  metric("kalmeno_module_up", "gauge", "1 while the module records, else 0.",
         [&](const module_view& m, const std::string& unit) {
           sample("kalmeno_module_up", unit, m.state == module_state::recording ? 1 : 0);
         });
  metric("kalmeno_cycle_duration_seconds", "gauge", "How long the newest cycle took to read, decode and write.",
         [&](const module_view& m, const std::string& unit) {
           // Without a record there is no sample at all, since a 0 would read as a measurement.
           if (m.records) sample("kalmeno_cycle_duration_seconds", unit, format_number(m.cycle_seconds));
         });
  metric("kalmeno_newest_record_timestamp_seconds", "gauge", "The newest record's time, Unix time.",
         [&](const module_view& m, const std::string& unit) {
           if (m.records) sample("kalmeno_newest_record_timestamp_seconds", unit, m.newest_time);
         });
  metric("kalmeno_channel_current_milliamperes", "gauge", "Each channel's loop current in the newest record.",
         [&](const module_view& m, const std::string& unit) {
           for (std::size_t channel = 0; channel < 3; ++channel) {
             if (!m.records || !m.measured[channel]) continue;
             sample("kalmeno_channel_current_milliamperes", fmt::format("{},channel=\"{}\"", unit, channel + 1),
                    format_float32(static_cast<float>(*m.measured[channel])));
           }
         });
  metric("kalmeno_channel_status", "gauge", "1 for the state each channel is in, by its loop current, else 0.",
         [&](const module_view& m, const std::string& unit) {
           // One sample per status: a channel that is ok gives 1 for ok and 0 for the other five.
           // Channels are numbered from 1 in the label.
           for (std::size_t channel = 0; channel < 3 && m.records; ++channel) {
             for (const channel_status status : all_statuses) {
               sample("kalmeno_channel_status",
                      fmt::format("{},channel=\"{}\",status=\"{}\"", unit, channel + 1, status_word(status)),
                      m.statuses[channel] == status ? 1 : 0);
             }
           }
         });
  metric("kalmeno_mqtt_connected", "gauge", "1 while the module's broker is connected, else 0.",
         [&](const module_view& m, const std::string& unit) {
           if (m.broker) sample("kalmeno_mqtt_connected", unit, m.broker->connected ? 1 : 0);
         });
  metric("kalmeno_mqtt_records_waiting", "gauge", "Records written and not yet taken by the broker.",
         [&](const module_view& m, const std::string& unit) {
           if (m.broker) sample("kalmeno_mqtt_records_waiting", unit, m.broker->waiting);
         });
  metric("kalmeno_mqtt_records_delivered_total", "counter",
         "Records the broker took (or passed over as bad lines) since the start.",
         [&](const module_view& m, const std::string& unit) {
           if (m.broker) sample("kalmeno_mqtt_records_delivered_total", unit, m.broker->delivered);
         });
  metric("kalmeno_mqtt_primary_host_online", "gauge",
         "1 while the Sparkplug primary host says it is online, else 0 (the records wait for it).",
         [&](const module_view& m, const std::string& unit) {
           // Three cases: no broker or no word about the host gives no sample, otherwise 1 or 0.
           // The optional is tested before it is read.
           if (m.broker && m.broker->host_online) {
             sample("kalmeno_mqtt_primary_host_online", unit, *m.broker->host_online ? 1 : 0);
           }
         });
  return text;
}
