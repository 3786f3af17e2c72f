// The results file as an output of the recording: a record per cycle, durably, with its statuses
// beside it when they are kept, and the queue of records that wait while another program holds the file.
#include <memory>

#include "recording/output.h"

output make_results_file_output(csv_file file, say_function say, bool statuses_kept, std::chrono::seconds patience) {
  const auto results = std::make_shared<csv_file>(std::move(file));
  output written;
  written.begin = [results, statuses_kept](const recording_begin&) {
    if (statuses_kept) keep_statuses(*results);
  };
  written.add_cycle = [results, say](const cycle_record& record) {
    const std::string waiting = write_cycle(*results, record);
    if (!waiting.empty()) say(waiting);
  };
  written.note = [](std::string_view) {};
  written.end = [results, say, patience](const recording_end&) { save_waiting_records(*results, patience, say); };
  return written;
}
