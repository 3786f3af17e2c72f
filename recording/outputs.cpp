// The outputs of a recording, made in one place: a new output is one file of its own and one
// line here.
#include "mqtt/mqtt.h"
#include "recording/output.h"

namespace {

// The broker of `unit`'s records at `run`, as the page shows it.
broker_reading broker_of(publishing& run, const module& unit) {
  return [&run, unit]() -> std::optional<broker_view> {
    mqtt_publisher* publisher = publisher_of(run, unit);
    if (!publisher) return std::nullopt;
    const broker_state broker = broker_state_of(*publisher);
    return broker_view{broker.connected, broker.away_since, broker.waiting, broker.delivered, broker.host_online};
  };
}

}  // namespace

std::vector<output> make_outputs(csv_file file, const module& unit, const console_form& form, publishing* run,
                                 web_window* window) {
  std::vector<output> outputs{form.board ? make_plant_console_output(form.board, unit, form.stop_hint)
                                         : make_console_output(stdout, form.on_terminal, form.rows_limit,
                                                               form.above_table, form.mark, form.stop_hint, form.voice)};
  const say_function on_console = outputs.front().note;
  const bool published = run && publishes(*run);
  outputs.push_back(make_results_file_output(std::move(file), on_console, published));
  if (published) outputs.push_back(make_mqtt_output(*run, unit));
  if (window) outputs.push_back(make_web_output(*window, unit, on_console, published ? broker_of(*run, unit) : nullptr));
  return outputs;
}
