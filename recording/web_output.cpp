// The page of the running recording as an output: each module's recording begun, each record
// written, the recording's end, and the broker of its records as it stands then (learnt through
// the function it is handed); the page's server lines said on the console.
#include "recording/output.h"
#include "web/web.h"

namespace {

// What the page has to know after each step: the broker as it stands, and the server's lines.
void after_step(web_window& window, const module& unit, const broker_reading& broker, const say_function& say) {
  if (broker) {
    if (const std::optional<broker_view> seen = broker()) show_broker(window, unit, *seen);
  }
  for (const std::string& line : take_window_lines(window)) say(line);
}

}  // namespace

output make_web_output(web_window& window, const module& unit, say_function say, broker_reading broker) {
  output shown;
  shown.begin = [&window, unit, say, broker](const recording_begin& begin) {
    show_begin(window, unit, begin.titles, begin.file_name);
    after_step(window, unit, broker, say);
  };
  shown.add_cycle = [&window, unit, say, broker](const cycle_record& record) {
    show_cycle(window, unit, record);
    after_step(window, unit, broker, say);
  };
  shown.note = [](std::string_view) {};
  shown.end = [&window, unit, say, broker](const recording_end& end) {
    show_end(window, unit, end.reason == end_reason::cycle_failed);
    after_step(window, unit, broker, say);
  };
  return shown;
}
