// The page of the running recording as an output: each module's recording begun, each record
// written, the recording's end, and the broker of its records as it stands then; the page's
// server lines said on the console.
#include "mqtt/mqtt.h"

#include "recording/output.h"
#include "web/web.h"

namespace {

// What the page has to know after each step: the broker as it stands, and the server's lines.
void after_step(web_window& window, const module& unit, publishing* run, const say_function& say) {
  if (mqtt_publisher* publisher = run ? publisher_of(*run, unit) : nullptr) {
    const broker_state broker = broker_state_of(*publisher);
    show_broker(window, unit, {broker.connected, broker.away_since, broker.waiting, broker.delivered, broker.host_online});
  }
  for (const std::string& line : take_window_lines(window)) say(line);
}

}  // namespace

output make_web_output(web_window& window, const module& unit, say_function say, publishing* run) {
  output shown;
  shown.begin = [&window, unit, say, run](const recording_begin& begin) {
    show_begin(window, unit, begin.titles, begin.file_name);
    after_step(window, unit, run, say);
  };
  shown.add_cycle = [&window, unit, say, run](const cycle& reading) {
    show_cycle(window, unit, reading);
    after_step(window, unit, run, say);
  };
  shown.note = [](std::string_view) {};
  shown.end = [&window, unit, say, run](const recording_end& end) {
    show_end(window, unit, end.reason == end_reason::cycle_failed);
    after_step(window, unit, run, say);
  };
  return shown;
}
