// What the page and /metrics show of a run: each module's newest record, its channels' states,
// its counts and whether it records, as plain values; and the texts made of them (the JSON the
// page reads, the Prometheus text a monitoring system scrapes). Pure: no thread, no socket.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "results/texts.h"

// Where a module's recording stands: not begun yet, recording, set aside after a failed cycle
// (asked again), or ended.
enum class module_state { waiting, recording, away, stopped };

// The broker a module's records are published to, when they are.
struct broker_view {
  bool connected = false;
  std::time_t away_since = 0;  // 0 while connected, or before the first connection
  std::uint64_t waiting = 0;
  std::uint64_t delivered = 0;
  std::optional<bool> host_online;  // a Sparkplug primary host's, when one is followed
};

struct module_view {
  int unit = 1;
  std::string link;  // the link's name on a link of `links`, else empty
  module_state state = module_state::waiting;
  std::time_t since = 0;  // when the state began (Unix time), 0 while waiting
  column_titles titles;
  std::string file;                  // the results file of the current recording
  std::vector<std::string> newest;   // the newest record's fields as the file holds them, or none yet
  channel_statuses statuses{};       // the newest record's channels, judged
  currents measured;                 // the newest record's currents
  std::time_t newest_time = 0;       // the newest record's time (Unix time), 0 while none
  std::uint64_t records = 0;         // records written by this run
  std::uint64_t failed_cycles = 0;   // cycles that failed in this run
  double cycle_seconds = 0;          // how long the newest cycle took to read, decode and write
  std::optional<broker_view> broker;  // when its records are published
};

struct window_view {
  std::vector<module_view> modules;  // in the order of the run's modules
  std::uint64_t version = 1;         // grows with every change
};

// A view of `units`, each waiting.
window_view waiting_view(const std::vector<module>& units);

// The module `unit` of `view` (its link and its id); throws std::out_of_range when the run has no
// such module.
module_view& view_of(window_view& view, const module& unit);

// The recording of `unit` began the results file `file` at `now`.
void view_begin(window_view& view, const module& unit, const column_titles& titles, const std::string& file,
                std::time_t now);
// One record of `unit` written.
void view_cycle(window_view& view, const module& unit, const cycle_record& record);
// The recording of `unit` ended at `now`: a failed cycle sets it aside, else it stopped.
void view_end(window_view& view, const module& unit, bool failed, std::time_t now);

// The broker of `unit` as it now stands; whether that changed the view.
bool view_broker(window_view& view, const module& unit, const broker_view& broker);

// The view as the page's JSON (documented in docs/web.md).
std::string state_json(const window_view& view);

// The view in Prometheus's text exposition format (version 0.0.4), every name kalmeno_…, every
// sample labelled with its module's `unit` (and its `link`, on a link of `links`).
std::string metrics_text(const window_view& view);
