// The results file as an output of the recording: a record per cycle, durably, and the queue of
// records that wait while another program holds the file.
#include <memory>

#include "recording/output.h"

output make_results_file_output(csv_file file, say_function say, std::chrono::seconds patience) {
  const auto results = std::make_shared<csv_file>(std::move(file));
  output written;
  written.begin = [](const recording_begin&) {};
  written.add_cycle = [results, say](const cycle& reading) {
    const std::string waiting = write_csv_file(*results, reading.time, reading.values);
    if (!waiting.empty()) say(waiting);
  };
  written.note = [](std::string_view) {};
  written.end = [results, say, patience](const recording_end&) { save_waiting_records(*results, patience, say); };
  return written;
}
