// The outputs of a recording, made in one place: a new output is one file of its own and one
// line here.
#include "mqtt/mqtt.h"
#include "recording/output.h"

std::vector<output> make_outputs(csv_file file, const module& unit, const console_form& form, publishing* run,
                                 web_window* window) {
  std::vector<output> outputs{
      make_console_output(stdout, form.on_terminal, form.rows_limit, form.above_table, form.mark, form.stop_hint,
                          form.voice)};
  const say_function on_console = outputs.front().note;
  const bool published = run && publishes(*run);
  outputs.push_back(make_results_file_output(std::move(file), on_console, published));
  if (published) outputs.push_back(make_mqtt_output(*run, unit));
  if (window) outputs.push_back(make_web_output(*window, unit, on_console, published ? run : nullptr));
  return outputs;
}
