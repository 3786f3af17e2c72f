// The page of the running recording as an output: each module's recording begun, each record
// written, the recording's end; the page's server lines said on the console.

#include "recording/output.h"
#include "web/web.h"

namespace {

void say_window_lines(web_window& window, const say_function& say) {
  for (const std::string& line : take_window_lines(window)) say(line);
}

}  // namespace

output make_web_output(web_window& window, int unit, say_function say) {
  output shown;
  shown.begin = [&window, unit, say](const recording_begin& begin) {
    show_begin(window, unit, begin.titles, begin.file_name);
    say_window_lines(window, say);
  };
  shown.add_cycle = [&window, unit, say](const cycle& reading) {
    show_cycle(window, unit, reading);
    say_window_lines(window, say);
  };
  shown.note = [](std::string_view) {};
  shown.end = [&window, unit, say](const recording_end& end) {
    show_end(window, unit, end.reason == end_reason::cycle_failed);
    say_window_lines(window, say);
  };
  return shown;
}
