// Costs of one recording cycle, each set against its floor measured in the same run: the table
// redraw against writing the same bytes (to /dev/null, and into a pipe a reader drains, after up
// to a million rows), the log's bytes per cycle, the number text against std::to_chars alone, the
// cycle's own work in its parts, the table's memory, and a Modbus round trip to the simulator.
// Also kalmeno-report's conversion against writing the same cells with libxlsxwriter alone.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <mosquitto.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/device.h"
#include "measure/measure.h"
#include "mqtt/mqtt.h"
#include "mqtt/queue.h"
#include "mqtt/sparkplug.h"
#include "platform/platform.h"
#include "recording/links.h"
#include "recording/live_table.h"
#include "recording/output.h"
#include "recording/recording.h"
#include "report/report.h"
#include "results/reader.h"
#include "results/writer.h"
#include "web/web.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const column_titles titles{"Date Time", "Ch1: Температура, °C", "Ch2: Давление, кПа", "Ch3: Расход, м³/ч"};

std::tm time_of_row(std::size_t row) {
  std::time_t moment = 1738332309 + static_cast<std::time_t>(row);
  return to_local_time(moment);
}

// Values like a real recording: engineering values with full double digits.
channel_values values_of_row(std::size_t row) {
  const double x = static_cast<double>(row % 997) / 997.0;
  return {-50.0 + 200.0 * x, 1000.0 * x * x, 25.5 * (1.0 - x)};
}

// Currents like a module's: float32 values widened to doubles, which print with many digits.
currents currents_of_row(std::size_t row) {
  const double x = static_cast<double>(row % 997) / 997.0;
  return {static_cast<float>(4.0 + 16.0 * x), static_cast<float>(4.0 + 16.0 * x * x),
          static_cast<float>(20.0 - 16.0 * x)};
}

live_table table_with_rows(std::size_t rows) {
  live_table table = make_live_table(titles);
  for (std::size_t i = 0; i < rows; ++i) append_row(table, data_record_fields(time_of_row(i), values_of_row(i)));
  return table;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// 1. Redraw of N rows to /dev/null, against one write of the same prepared bytes.
void table_redraw(benchmark::State& state) {
  const live_table table = table_with_rows(static_cast<std::size_t>(state.range(0)));
  std::FILE* out = std::fopen("/dev/null", "w");
  const int floor_fd = ::open("/dev/null", O_WRONLY);
  const std::string prepared = table_text(table);
  double redraw = 0;
  double floor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    print_live_table(table, out);
    redraw += seconds_since(start);
    state.PauseTiming();
    start = clock_type::now();
    benchmark::DoNotOptimize(::write(floor_fd, prepared.data(), prepared.size()));
    floor += seconds_since(start);
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(prepared.size());
  state.counters["ratio_to_floor"] = redraw / floor;
  ::close(floor_fd);
  std::fclose(out);
}
BENCHMARK(table_redraw)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 1b. A cycle's own table work on a terminal (the new row and the redraw of what the table keeps)
// into a pipe that a reader drains, after N rows were recorded, against one write of the same bytes
// into the same pipe: the cost stays flat once the table keeps as many rows as a console does.
struct drained_pipe {
  int read_fd = -1;
  int write_fd = -1;
  std::thread reader;
};

drained_pipe open_drained_pipe() {
  int fds[2];
  if (::pipe(fds) == -1) std::abort();
  drained_pipe pipe{fds[0], fds[1], {}};
  pipe.reader = std::thread([fd = fds[0]] {
    std::vector<char> buffer(1 << 16);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
  });
  return pipe;
}

void close_drained_pipe(drained_pipe& pipe) {
  ::close(pipe.write_fd);
  pipe.reader.join();
  ::close(pipe.read_fd);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void cycle_redraw_into_pipe(benchmark::State& state) {
  live_table table = table_with_rows(static_cast<std::size_t>(state.range(0)));
  drained_pipe pipe = open_drained_pipe();
  std::FILE* out = ::fdopen(::dup(pipe.write_fd), "w");
  std::size_t row = static_cast<std::size_t>(state.range(0));
  double redraw = 0;
  double floor = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    append_row(table, data_record_fields(time_of_row(row), values_of_row(row)));
    print_live_table(table, out);
    redraw += seconds_since(start);
    state.PauseTiming();
    const std::string prepared = table_text(table);
    bytes = prepared.size();
    start = clock_type::now();
    write_all(pipe.write_fd, prepared);
    floor += seconds_since(start);
    ++row;
    state.ResumeTiming();
  }
  std::fclose(out);
  close_drained_pipe(pipe);
  state.counters["rows_shown"] = static_cast<double>(table.rows_kept);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["us_per_cycle"] = redraw * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio_to_floor"] = redraw / floor;
}
// A fixed number of cycles, so that the table of 1,000 rows stays near that size.
BENCHMARK(cycle_redraw_into_pipe)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 1c. The log form into a file (a service's journal, nohup): the bytes one cycle adds (its
// currents line and its row) after N cycles.
void log_bytes_per_cycle(benchmark::State& state) {
  const auto cycles = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    live_table table = make_live_table(titles);
    std::FILE* out = std::tmpfile();
    long before_last = 0;
    for (std::size_t row = 0; row < cycles; ++row) {
      if (row + 1 == cycles) before_last = std::ftell(out);
      std::fputs((format_currents_line(currents_of_row(row)) + "\n").c_str(), out);
      append_row(table, data_record_fields(time_of_row(row), values_of_row(row)));
      print_newest_row(table, out);
      std::fseek(out, 0, SEEK_END);
    }
    state.counters["bytes_per_cycle"] = static_cast<double>(std::ftell(out) - before_last);
    state.counters["total_bytes"] = static_cast<double>(std::ftell(out));
    std::fclose(out);
  }
}
BENCHMARK(log_bytes_per_cycle)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 2a. Appending rows: amortised time per row over a growing table.
void row_append(benchmark::State& state) {
  live_table table = make_live_table(titles);
  std::size_t row = 0;
  for (auto _ : state) append_row(table, data_record_fields(time_of_row(row), values_of_row(row))), ++row;
  state.counters["rows"] = static_cast<double>(row);
}
BENCHMARK(row_append)->Unit(benchmark::kNanosecond);

// 2b. The worst case: a wider cell lays all N rows out again.
void row_append_wider(benchmark::State& state) {
  const live_table filled = table_with_rows(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    live_table table = filled;
    state.ResumeTiming();
    append_row(table, data_record_fields(time_of_row(0), {-1.2345678901234567e+300, 1.0, 1.0}));
    benchmark::DoNotOptimize(table.row_blocks.data());
  }
}
BENCHMARK(row_append_wider)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 3. Number text against std::to_chars shortest alone, over currents, engineering values and edges.
std::vector<double> number_mix() {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> current(4.0, 20.0);
  std::uniform_real_distribution<double> engineering(-100.0, 1000.0);
  std::vector<double> mix;
  for (int i = 0; i < 400; ++i) mix.push_back(static_cast<float>(current(random)));
  for (int i = 0; i < 400; ++i) mix.push_back(engineering(random));
  for (double edge : {0.0, -0.0, 50.0, 1e15, 1e16, 0.0001, 1e-5, 1.5e-7, 5e-324, 1.7976931348623157e308}) {
    for (int i = 0; i < 20; ++i) mix.push_back(edge);
  }
  return mix;
}

void number_text(benchmark::State& state) {
  const std::vector<double> mix = number_mix();
  char text[max_number_text];
  double ours = 0;
  double floor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    for (const double value : mix) benchmark::DoNotOptimize(write_number_text(text, value));
    ours += seconds_since(start);
    start = clock_type::now();
    for (const double value : mix) benchmark::DoNotOptimize(std::to_chars(text, text + sizeof text, value).ptr);
    floor += seconds_since(start);
  }
  state.counters["ns_per_number"] = ours * 1e9 / (static_cast<double>(state.iterations()) * mix.size());
  state.counters["ratio_to_floor"] = ours / floor;
}
BENCHMARK(number_text);

// 4. One cycle's own work, in its parts, in a scratch folder holding config.json.
struct scratch_folder {
  fs::path previous = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("kalmeno-bench-" + std::to_string(::getpid()));
};

scratch_folder enter_scratch_folder() {
  scratch_folder scratch;
  fs::create_directories(scratch.dir);
  fs::current_path(scratch.dir);
  std::ofstream("config.json") << R"({"current_sensors": {
    "sensor1": {"value": "T", "units": "C", "min_current_ma": 4, "max_current_ma": 20, "min_range": -50, "max_range": 150},
    "sensor2": {"value": "P", "units": "kPa", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 1000},
    "sensor3": {"value": "F", "units": "m3/h", "min_current_ma": 4, "max_current_ma": 20, "min_range": 0, "max_range": 25.5}}})";
  return scratch;
}

void leave_scratch_folder(const scratch_folder& scratch) {
  fs::current_path(scratch.previous);
  fs::remove_all(scratch.dir);
}

const input_registers sample_registers{0x1B4E, 0x4148, 0x9AB2, 0x4119, 0x6E60, 0x4183};

void cycle_decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_currents(sample_registers));
}
BENCHMARK(cycle_decode);

void cycle_scale_with_config_read(benchmark::State& state) {
  const scratch_folder scratch = enter_scratch_folder();
  const currents measured = decode_currents(sample_registers);
  for (auto _ : state) {
    const configuration config = read_configuration();
    benchmark::DoNotOptimize(get_sensor_values(measured, settings_of(config, {}).sensor_section));
  }
  leave_scratch_folder(scratch);
}
BENCHMARK(cycle_scale_with_config_read)->Unit(benchmark::kMicrosecond);

void cycle_row_append(benchmark::State& state) {
  live_table table = table_with_rows(1000);
  std::size_t row = 0;
  for (auto _ : state) append_row(table, data_record_fields(time_of_row(row), values_of_row(row))), ++row;
}
BENCHMARK(cycle_row_append)->Unit(benchmark::kMicrosecond);

csv_file create_bench_results_file() {
  return create_csv_file(titles, results_file_stem(current_local_time()));
}

void cycle_record_append_with_flush(benchmark::State& state) {
  const scratch_folder scratch = enter_scratch_folder();
  csv_file file = create_bench_results_file();
  std::size_t row = 0;
  for (auto _ : state) write_csv_file(file, time_of_row(row), values_of_row(row)), ++row;
  leave_scratch_folder(scratch);
}
BENCHMARK(cycle_record_append_with_flush)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The recording's own cycle, as the logger runs it into a file or a journal: the registers from a
// source that answers at once, decoded, scaled with the fresh read of config.json, the currents
// line and the row to the console's log form (into /dev/null) and the record to the results file.
void cycle_own_work(benchmark::State& state) {
  const scratch_folder scratch = enter_scratch_folder();
  std::FILE* console = std::fopen("/dev/null", "w");
  csv_file file = create_bench_results_file();
  const recording_begin begin = begin_of(file);
  std::vector<output> outputs{make_console_output(console, false, default_console_rows)};
  outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
  for (output& each : outputs) each.begin(begin);
  const std::function<input_registers()> source = [] { return sample_registers; };
  for (std::size_t number = 1; auto _ : state) run_cycle(source, outputs, number++, [] { return settings_of(read_configuration(), {}).sensor_section; });
  for (output& each : outputs) each.end({});
  std::fclose(console);
  leave_scratch_folder(scratch);
}
BENCHMARK(cycle_own_work)->UseRealTime()->Unit(benchmark::kMicrosecond);

using output_maker = std::function<output(const say_function&)>;

// The recording's cycle with a third output made by `extra` (into the console and results file
// outputs it is given) against the same cycle without it, or with `baseline`'s output in its
// place, run in turns; the ratio and the other cycle (`without_name`, in µs) as counters.
// `statuses_kept`: the results file keeps each record's statuses, as it does when publishing.
void compare_cycles(benchmark::State& state, const output_maker& extra, bool statuses_kept, const char* without_name,
                    const output_maker& baseline = {}) {
  std::FILE* console = std::fopen("/dev/null", "w");
  const std::function<input_registers()> source = [] { return sample_registers; };
  const auto cycles_of = [&](bool with_extra) {
    csv_file file = create_bench_results_file();
    const recording_begin begin = begin_of(file);
    const output_maker& third = with_extra ? extra : baseline;
    std::vector<output> outputs{make_console_output(console, false, default_console_rows)};
    outputs.push_back(make_results_file_output(std::move(file), outputs.front().note, third && statuses_kept));
    if (third) outputs.push_back(third(outputs.front().note));
    for (output& each : outputs) each.begin(begin);
    return outputs;
  };
  std::vector<output> with = cycles_of(true);
  std::vector<output> without = cycles_of(false);
  double extra_time = 0;
  double plain = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    run_cycle(source, with, 1, [] { return settings_of(read_configuration(), {}).sensor_section; });
    extra_time += seconds_since(start);
    state.PauseTiming();
    start = clock_type::now();
    run_cycle(source, without, 1, [] { return settings_of(read_configuration(), {}).sensor_section; });
    plain += seconds_since(start);
    state.ResumeTiming();
  }
  for (auto* outputs : {&with, &without}) {
    for (output& each : *outputs) each.end({});
  }
  state.counters[without_name] = plain * 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio_to_without"] = extra_time / plain;
  std::fclose(console);
}

// The broker scripts/bench starts (KALMENO_MQTT_PORT), with the `payload` asked for.
std::optional<mqtt_settings> bench_broker_settings(mqtt_settings::payload_kind payload) {
  const char* port = std::getenv("KALMENO_MQTT_PORT");
  if (!port) return std::nullopt;
  mqtt_settings settings;
  settings.host = "127.0.0.1";
  settings.port = std::atoi(port);
  settings.topic = "kalmeno/bench";
  settings.payload = payload;
  settings.group_id = "bench";
  settings.edge_node_id = "node";
  return settings;
}

// The same cycle with a third output publishing each record to a local broker, against the cycle
// without it.
void cycle_own_work_with_mqtt(benchmark::State& state) {
  const std::optional<mqtt_settings> settings = bench_broker_settings(mqtt_settings::payload_kind::json);
  if (!settings) return state.SkipWithError("KALMENO_MQTT_PORT is not set; scripts/bench starts the broker");
  const scratch_folder scratch = enter_scratch_folder();  // the publisher's mark is written there too
  publishing_ptr run = start_publishing(*settings, {module{}}, [](std::string_view) {});
  compare_cycles(state, [&](const say_function&) { return make_mqtt_output(*run, {1}); }, true, "us_without_mqtt");
  run.reset();
  leave_scratch_folder(scratch);
}
BENCHMARK(cycle_own_work_with_mqtt)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The cycle publishing Sparkplug B against the cycle publishing JSON, to the same broker.
void cycle_own_work_with_sparkplug(benchmark::State& state) {
  const std::optional<mqtt_settings> json = bench_broker_settings(mqtt_settings::payload_kind::json);
  const std::optional<mqtt_settings> sparkplug = bench_broker_settings(mqtt_settings::payload_kind::sparkplug_b);
  if (!json || !sparkplug) return state.SkipWithError("KALMENO_MQTT_PORT is not set; scripts/bench starts the broker");
  const scratch_folder scratch = enter_scratch_folder();
  publishing_ptr json_run = start_publishing(*json, {module{}}, [](std::string_view) {});
  publishing_ptr sparkplug_run = start_publishing(*sparkplug, {module{}}, [](std::string_view) {});
  compare_cycles(
      state, [&](const say_function&) { return make_mqtt_output(*sparkplug_run, {1}); }, true, "us_with_json",
      [&](const say_function&) { return make_mqtt_output(*json_run, {1}); });
  json_run.reset();
  sparkplug_run.reset();
  leave_scratch_folder(scratch);
}
BENCHMARK(cycle_own_work_with_sparkplug)->UseRealTime()->Unit(benchmark::kMicrosecond);

long resident_bytes();

// A backlog of `records` records of module 1 in the working folder, as a logger leaves it when the
// broker was away from the start: one results file, named in this broker's journal, and no mark.
void write_backlog(const mqtt_settings& settings, std::size_t records) {
  const std::string name = "results_2025-01-31_14-05-09.csv";
  std::ofstream file(name, std::ios::binary);
  file << csv_record(titles);
  for (std::size_t row = 0; row < records; ++row) file << csv_data_record(time_of_row(row), values_of_row(row));
  append_to_journal(queue_files_of(settings, module{}).journal, name);
}

mqtt_settings bench_broker(int port) {
  mqtt_settings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.topic = "kalmeno/bench-backlog";
  return settings;
}

// Catching up from disk: a backlog of 100,000 records read back from the results file and
// published to a local broker (KALMENO_MQTT_PORT), in records the broker took per second; as JSON
// (0) or as Sparkplug B (1), whose module is born first, as when its recording begins.
void mqtt_catch_up_from_disk(benchmark::State& state) {
  const char* port = std::getenv("KALMENO_MQTT_PORT");
  if (!port) return state.SkipWithError("KALMENO_MQTT_PORT is not set; scripts/bench starts the broker");
  constexpr std::size_t backlog = 100000;
  for (auto _ : state) {
    const scratch_folder scratch = enter_scratch_folder();
    mqtt_settings settings = bench_broker(std::atoi(port));
    if (state.range(0) == 1) {
      settings.payload = mqtt_settings::payload_kind::sparkplug_b;
      settings.group_id = "bench";
      settings.edge_node_id = "backlog";
    }
    write_backlog(settings, backlog);
    const auto start = clock_type::now();
    publisher_ptr publisher = start_publisher(settings, module{});
    publish_status(*publisher, "recording");
    while ((!earlier_records_counted(*publisher) || count_unsent_records(*publisher) > 0) && seconds_since(start) < 300) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.counters["records_per_s"] = static_cast<double>(backlog) / seconds_since(start);
    publisher.reset();
    leave_scratch_folder(scratch);
  }
}
BENCHMARK(mqtt_catch_up_from_disk)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The messages of the backlog's records as the catch-up makes them: the logger's JSON (0) or
// Sparkplug B's DDATA (1), each record the file's text of row `row`.
std::vector<std::string> backlog_messages(bool sparkplug, std::size_t records) {
  std::vector<std::string> messages;
  messages.reserve(records);
  const std::string file = "results_2025-01-31_14-05-09.csv";
  for (std::size_t row = 0; row < records; ++row) {
    const std::vector<std::string> fields = data_record_fields(time_of_row(row), values_of_row(row));
    messages.push_back(sparkplug ? device_data(1, {file, row + 1}, fields, std::nullopt, static_cast<std::uint8_t>(row), true)
                                 : record_message(titles, fields, std::nullopt, {1}, file, row + 1));
  }
  return messages;
}

// The floor without files: the same messages as the catch-up's, made beforehand and published from
// memory by libmosquitto itself with the same window of records in flight (100), QoS 1, to the same
// broker; in records the broker took per second. The catch-up from disk should reach 0.8 of it.
void mqtt_publish_from_memory(benchmark::State& state) {
  const char* port = std::getenv("KALMENO_MQTT_PORT");
  if (!port) return state.SkipWithError("KALMENO_MQTT_PORT is not set; scripts/bench starts the broker");
  constexpr std::size_t records = 100000;
  constexpr int window = 100;
  const std::vector<std::string> messages = backlog_messages(state.range(0) == 1, records);
  struct flight {
    int in_flight = 0;
    bool connected = false;
  } counts;
  for (auto _ : state) {
    mosquitto* client = mosquitto_new(nullptr, true, &counts);
    mosquitto_connect_callback_set(client, [](mosquitto*, void* context, int code) {
      static_cast<flight*>(context)->connected = code == 0;
    });
    mosquitto_publish_callback_set(client, [](mosquitto*, void* context, int) { --static_cast<flight*>(context)->in_flight; });
    if (mosquitto_connect(client, "127.0.0.1", std::atoi(port), 30) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(client);
      return state.SkipWithError("the broker cannot be reached");
    }
    while (!counts.connected) mosquitto_loop(client, 100, 1);
    const auto start = clock_type::now();
    for (const std::string& message : messages) {
      while (counts.in_flight >= window) mosquitto_loop(client, 100, 1);
      mosquitto_publish(client, nullptr, "kalmeno/bench-memory/1/record", static_cast<int>(message.size()),
                        message.data(), 1, false);
      ++counts.in_flight;
    }
    while (counts.in_flight > 0) mosquitto_loop(client, 100, 1);
    state.counters["records_per_s"] = static_cast<double>(records) / seconds_since(start);
    mosquitto_disconnect(client);
    mosquitto_destroy(client);
    counts = {};
  }
}
BENCHMARK(mqtt_publish_from_memory)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A publisher's start and stop with a backlog of state.range(0) records waiting on disk (its mark
// before the first of them), to a broker that is away: what the start reads before the recording
// may begin (the mark and the journal only), how long the sender's thread then takes to count what
// waits, and what the stop costs before it says what waits. The start and the stop go straight to
// the mark's place and keep the count, so a million records cost them about what none do.
void mqtt_start_and_stop_with_backlog(benchmark::State& state) {
  const std::size_t backlog = static_cast<std::size_t>(state.range(0));
  const scratch_folder scratch = enter_scratch_folder();
  const mqtt_settings settings = bench_broker(1);  // port 1: nothing listens there
  write_backlog(settings, backlog);
  double started = 0;
  double counted = 0;
  double stopped = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    std::vector<publisher_ptr> publishers;
    publishers.push_back(start_publisher(settings, module{}));
    started += seconds_since(start);
    while (!earlier_records_counted(*publishers.front()) && seconds_since(start) < 300) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    counted += seconds_since(start);
    start = clock_type::now();
    const publishers_stopped stop = stop_publishers(publishers, std::chrono::milliseconds(0));
    stopped += seconds_since(start);
    if (stop.waiting != backlog) return state.SkipWithError("the stop did not count the backlog");
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["start_ms"] = started * 1e3 / iterations;
  state.counters["counted_ms"] = counted * 1e3 / iterations;
  state.counters["stop_ms"] = stopped * 1e3 / iterations;
  leave_scratch_folder(scratch);
}
BENCHMARK(mqtt_start_and_stop_with_backlog)->Arg(0)->Arg(1000000)->Iterations(5)->UseRealTime()->Unit(
    benchmark::kMillisecond);

// Reading back a results file whose first data line is 16 MB long (hostile), then 100,000 records:
// the long line is passed over once, never parsed again for each chunk; against reading the same
// bytes with fread alone.
void read_back_past_a_long_line(benchmark::State& state) {
  const scratch_folder scratch = enter_scratch_folder();
  const std::string name = "results_2025-01-31_14-05-09.csv";
  {
    std::ofstream file(name, std::ios::binary);
    file << csv_record(titles) << "2025-01-31 14:05:09;1" << std::string(16 << 20, '0') << ";1;1\r\n";
    for (std::size_t row = 0; row < 100000; ++row) file << csv_data_record(time_of_row(row), values_of_row(row));
  }
  double floor = 0;
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (records_read read; !(read = read_back_records(name, read.next, 1000)).lines.empty();) lines += read.lines.size();
    state.PauseTiming();
    const auto start = clock_type::now();
    std::FILE* file = std::fopen(name.c_str(), "rb");
    std::vector<char> chunk(1 << 16);
    while (std::fread(chunk.data(), 1, chunk.size(), file) == chunk.size()) {
    }
    std::fclose(file);
    floor += seconds_since(start);
    state.ResumeTiming();
  }
  if (lines != 100001) return state.SkipWithError("not every line was read back");
  state.counters["floor_ms"] = floor * 1e3 / static_cast<double>(state.iterations());
  leave_scratch_folder(scratch);
}
BENCHMARK(read_back_past_a_long_line)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

long resident_bytes();

// The memory of a publisher with a backlog of 1,000,000 records, in a fresh process: at its start
// and the most it reaches while catching up (or over 20 s), which stay flat.
constexpr const char* measure_mqtt_memory_option = "--measure-mqtt-memory";

int print_mqtt_memory() {
  const char* port = std::getenv("KALMENO_MQTT_PORT");
  if (!port) return 1;
  const scratch_folder scratch = enter_scratch_folder();
  const mqtt_settings settings = bench_broker(std::atoi(port));
  write_backlog(settings, 1000000);
  const long before = resident_bytes();
  const auto start = clock_type::now();
  long most = before;
  std::size_t left = 0;
  {
    publisher_ptr publisher = start_publisher(settings, module{});
    while (seconds_since(start) < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      most = std::max(most, resident_bytes());
    }
    left = count_unsent_records(*publisher);
  }
  leave_scratch_folder(scratch);
  std::printf("%ld %ld %zu\n", before, most, left);
  return 0;
}

void mqtt_backlog_memory(benchmark::State& state) {
  for (auto _ : state) {
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " " + measure_mqtt_memory_option;
    std::FILE* child = ::popen(command.c_str(), "r");
    double before = 0;
    double most = 0;
    double left = 0;
    const bool read = child && std::fscanf(child, "%lf %lf %lf", &before, &most, &left) == 3;
    if (child) ::pclose(child);
    if (!read) return state.SkipWithError("the measuring process gave no figures (KALMENO_MQTT_PORT?)");
    state.counters["resident_at_start"] = before;
    state.counters["resident_most"] = most;
    state.counters["records_still_waiting_after_20s"] = left;
  }
}
BENCHMARK(mqtt_backlog_memory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The fixed grid's lateness: over 200 cycles at period 1, how late each cycle starts against its
// slot on the clock (what the recording's own pacer gives, with a cycle's own work in between).
void fixed_grid_lateness(benchmark::State& state) {
  constexpr int cycles = 200;
  std::vector<double> late_ms;
  for (auto _ : state) {
    pacer pace{1, true};
    wait_for_first_start(pace, [](std::string_view) {});
    for (int i = 0; i < cycles; ++i) {
      const auto slot = std::chrono::system_clock::time_point(std::chrono::seconds(pace.slot));
      late_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::system_clock::now() - slot).count());
      benchmark::DoNotOptimize(decode_currents(sample_registers));
      wait_for_next_start(pace, [](std::string_view) {});
    }
  }
  std::sort(late_ms.begin(), late_ms.end());
  state.counters["median_late_ms"] = late_ms[late_ms.size() / 2];
  state.counters["worst_late_ms"] = late_ms.back();
  state.counters["cycles"] = static_cast<double>(late_ms.size());
}
BENCHMARK(fixed_grid_lateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A plant of `links` links of one module each, recorded at period 1 on the grid for `seconds`:
// each link's loop on a thread of its own, its module a bus that answers at once, its records
// written to its results file and its lines to the console's log form (into /dev/null). How late
// each cycle reads its module against its slot on the clock, and the process's CPU time per
// module-record.
// The process's CPU time so far, user and system, in seconds.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct plant_figures {
  std::vector<double> late_ms;
  double cpu_us_per_record = 0;
};

plant_figures record_plant(int links, int seconds) {
  const scratch_folder scratch = enter_scratch_folder();
  // The plant's links in config.json, whose modules take the top level's sensors.
  std::string config = read_small_file("config.json", max_config_size, links::refused).text;
  std::string section = R"(, "links": {)";
  for (int i = 0; i < links; ++i) {
    section += fmt::format(R"({}"link{}": {{"tcp_settings": {{"ipv4_address": "127.0.0.1", "port": {}}}, "modules": {{"1": {{}}}}}})",
                           i ? ", " : "", i, 1000 + i);
  }
  config.insert(config.rfind('}'), section + "}");
  std::ofstream("config.json", std::ios::trunc) << config;
  std::FILE* console = std::fopen("/dev/null", "w");
  std::mutex lateness_mutex;
  plant_figures figures;
  std::atomic<std::size_t> records = 0;
  std::vector<link_recording> plant;
  for (int i = 0; i < links; ++i) {
    link_recording link{fmt::format("link{}", i), {}, {}};
    link.plan.modules = {{1, true, true, link.name}};
    link.plan.poll_period = 1;
    link.plan.fixed_rate = true;
    link.world.read_settings = read_configuration;
    link.world.say = [](std::string_view) {};
    link.world.open = [&](const configuration&) {
      return bus_connection{[&](int, std::optional<std::chrono::milliseconds>) {
                              const auto now = std::chrono::system_clock::now().time_since_epoch();
                              const double into_second =
                                  std::chrono::duration<double, std::milli>(now % std::chrono::seconds(1)).count();
                              ++records;
                              const std::lock_guard lock(lateness_mutex);
                              figures.late_ms.push_back(into_second);
                              return sample_registers;
                            },
                            [](int, int, std::uint16_t) {}};
    };
    link.world.outputs = [console](csv_file file, const module& unit, const recording_story&) {
      std::vector<output> outputs{make_console_output(console, false, default_console_rows, {}, mark_of(unit))};
      outputs.push_back(make_results_file_output(std::move(file), outputs.front().note));
      return outputs;
    };
    plant.push_back(std::move(link));
  }
  const double cpu_before = process_cpu_seconds();
  std::thread stopper([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds) + std::chrono::milliseconds(500));
    request_interrupt();
  });
  record_links(plant, [](std::string_view) {});
  stopper.join();
  withdraw_interrupt();
  figures.cpu_us_per_record = (process_cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(records.load());
  std::fclose(console);
  leave_scratch_folder(scratch);
  return figures;
}

void links_grid_lateness(benchmark::State& state) {
  constexpr int seconds = 20;
  plant_figures one;
  plant_figures plant;
  for (auto _ : state) {
    one = record_plant(1, seconds);
    plant = record_plant(32, seconds);
  }
  std::sort(plant.late_ms.begin(), plant.late_ms.end());
  std::sort(one.late_ms.begin(), one.late_ms.end());
  state.counters["links"] = 32;
  state.counters["module_records"] = static_cast<double>(plant.late_ms.size());
  state.counters["median_late_ms"] = plant.late_ms[plant.late_ms.size() / 2];
  state.counters["p99_late_ms"] = plant.late_ms[plant.late_ms.size() * 99 / 100];
  state.counters["one_link_median_late_ms"] = one.late_ms[one.late_ms.size() / 2];
  state.counters["cpu_us_per_module_record"] = plant.cpu_us_per_record;
  state.counters["one_link_cpu_us_per_record"] = one.cpu_us_per_record;
}
BENCHMARK(links_grid_lateness)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The console clear that precedes every redraw on a terminal (a shell running "clear"), its output
// sent to /dev/null.
void cycle_console_clear(benchmark::State& state) {
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  for (auto _ : state) run_console_clear();
  ::dup2(saved, 1);
  ::close(null_fd);
  ::close(saved);
}
BENCHMARK(cycle_console_clear)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 5. Memory the table holds after N rows recorded, from the resident size before and after: flat
// once the table keeps as many rows as a console does.
long resident_bytes() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

constexpr const char* measure_memory_option = "--measure-table-memory";

// In a fresh process: resident bytes grown and the text bytes of the table after `rows` rows.
int print_table_memory(std::size_t rows) {
  const long before = resident_bytes();
  const live_table table = table_with_rows(rows);
  const long grown = resident_bytes() - before;
  std::printf("%ld %zu\n", grown, table_text(table).size());
  return 0;
}

// Runs this program again to measure, so memory freed by earlier benchmarks cannot hide the growth.
void table_memory(benchmark::State& state) {
  for (auto _ : state) {
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " " + measure_memory_option + " " +
                                std::to_string(state.range(0));
    std::FILE* child = ::popen(command.c_str(), "r");
    double resident = 0;
    double text = 0;
    const bool read = child && std::fscanf(child, "%lf %lf", &resident, &text) == 2;
    if (child) ::pclose(child);
    if (!read) return state.SkipWithError("the measuring process gave no figures");
    state.counters["resident_bytes"] = resident;
    state.counters["text_bytes"] = text;
  }
}
BENCHMARK(table_memory)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// 6. The round-trip floor: one Read Input Registers request to kalmeno-sim (KALMENO_SIM_PORT).
void modbus_round_trip(benchmark::State& state) {
  const char* port = std::getenv("KALMENO_SIM_PORT");
  if (!port) {
    state.SkipWithError("KALMENO_SIM_PORT is not set; scripts/bench starts the simulator");
    return;
  }
  const modbus_link link(modbus_new_tcp("127.0.0.1", std::atoi(port)));
  try {
    open_link(link.get());
  } catch (const std::exception&) {
    state.SkipWithError("cannot connect to the simulator");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_input_registers(link.get(), 1));
}
BENCHMARK(modbus_round_trip)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 7. kalmeno-report: converting a results file of N records, against the floor of writing the
// same cells (a date-time and three numbers a row) with libxlsxwriter alone, also in constant memory.
void write_sample_results_file(const fs::path& file, std::size_t records, std::size_t first_row = 0) {
  std::ofstream out(file, std::ios::binary);
  out << csv_record(titles);
  for (std::size_t row = first_row; row < first_row + records; ++row) {
    out << csv_data_record(time_of_row(row), values_of_row(row));
  }
}

void write_cells_alone(const fs::path& file, std::size_t records) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  lxw_workbook* workbook = workbook_new_opt(file.c_str(), &options);
  lxw_format* date_time = workbook_add_format(workbook);
  format_set_num_format(date_time, "yyyy-mm-dd hh:mm:ss");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, nullptr);
  for (std::size_t row = 0; row < records; ++row) {
    const std::tm time = time_of_row(row);
    lxw_datetime when{time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
                      time.tm_hour,        time.tm_min,     static_cast<double>(time.tm_sec)};
    const auto excel_row = static_cast<lxw_row_t>(row + 1);
    worksheet_write_datetime(sheet, excel_row, 0, &when, date_time);
    const channel_values values = values_of_row(row);
    for (lxw_col_t column = 1; column < 4; ++column)
      worksheet_write_number(sheet, excel_row, column, *values[column - 1], nullptr);
  }
  workbook_close(workbook);
}

void report_conversion(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const scratch_folder scratch = enter_scratch_folder();
  write_sample_results_file("results_bench.csv", records);
  double conversion = 0;
  double floor = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    convert_results_file("results_bench.csv");
    conversion += seconds_since(start);
    state.PauseTiming();
    start = clock_type::now();
    write_cells_alone("floor.xlsx", records);
    floor += seconds_since(start);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  state.counters["floor_records_per_second"] = static_cast<double>(state.iterations() * records) / floor;
  state.counters["ratio_to_floor"] = conversion / floor;
  leave_scratch_folder(scratch);
}
BENCHMARK(report_conversion)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same 100,000 records as ten files of one run made into one workbook (kalmeno-report -o),
// named in time order (0) or in reverse (1, which takes one reading more to put them in order),
// against converting them as one file.
void report_run_of_files(benchmark::State& state) {
  constexpr std::size_t files = 10;
  constexpr std::size_t records = 100000;
  const bool reversed = state.range(0) != 0;
  const scratch_folder scratch = enter_scratch_folder();
  write_sample_results_file("results_whole.csv", records);
  std::vector<fs::path> run;
  for (std::size_t file = 0; file < files; ++file) {
    run.push_back(fmt::format("results_part_{}.csv", file));
    write_sample_results_file(run.back(), records / files, file * (records / files));
  }
  if (reversed) std::reverse(run.begin(), run.end());
  double merged = 0;
  double whole = 0;
  for (auto _ : state) {
    auto start = clock_type::now();
    convert_results_files(run, "run.xlsx");
    merged += seconds_since(start);
    state.PauseTiming();
    start = clock_type::now();
    convert_results_file("results_whole.csv");
    whole += seconds_since(start);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
  state.counters["ratio_to_one_file"] = merged / whole;
  leave_scratch_folder(scratch);
}
BENCHMARK(report_run_of_files)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The page of the run on a free loopback port.
web_window_ptr open_bench_window() {
  web_settings settings;
  settings.address = "127.0.0.1";
  settings.port = 0;
  return open_web_window(settings, {module{}}, [](std::string_view) {});
}

// `pages` pages following the run's events (each a client on a thread of its own), closed with
// the window.
std::vector<std::thread> follow_with_pages(web_window& window, int pages) {
  std::vector<std::thread> followers;
  const std::string address = window_address(window);
  for (int page = 0; page < pages; ++page) {
    followers.emplace_back([address] {
      httplib::Client client(address.substr(0, address.size() - 1));
      client.set_read_timeout(600, 0);
      client.Get("/api/events", [](const char*, std::size_t) { return true; });
    });
  }
  return followers;
}

// The recording's cycle with the page's output and 10 pages following it, against the cycle
// without the page.
void cycle_own_work_with_pages(benchmark::State& state) {
  const scratch_folder scratch = enter_scratch_folder();
  web_window_ptr window = open_bench_window();
  std::vector<std::thread> pages = follow_with_pages(*window, static_cast<int>(state.range(0)));
  compare_cycles(state, [&](const say_function& say) { return make_web_output(*window, {1}, say); }, false,
                 "us_without_page");
  window.reset();
  for (std::thread& each : pages) each.join();
  leave_scratch_folder(scratch);
}
BENCHMARK(cycle_own_work_with_pages)->Arg(0)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The history of a 1,000,000-record recording for one chart 1500 pixels wide, asked over HTTP:
// the server's answer time and the bytes it sends.
void web_history_of_a_million_records(benchmark::State& state) {
  const scratch_folder scratch = enter_scratch_folder();
  web_window_ptr window = open_bench_window();
  show_begin(*window, {1}, titles, "results_bench.csv");
  cycle reading;
  for (std::size_t row = 0; row < 1000000; ++row) {
    reading.time = time_of_row(row);
    reading.values = values_of_row(row);
    reading.measured = currents_of_row(row);
    show_cycle(*window, {1}, make_cycle_record(reading, row + 1));
  }
  const std::string address = window_address(*window);
  httplib::Client client(address.substr(0, address.size() - 1));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const httplib::Result history = client.Get("/api/history?unit=1&width=1500");
    if (!history || history->status != 200) return state.SkipWithError("the history was not answered");
    bytes = history->body.size();
  }
  state.counters["bytes_sent"] = static_cast<double>(bytes);
  window.reset();
  leave_scratch_folder(scratch);
}
BENCHMARK(web_history_of_a_million_records)->UseRealTime()->Unit(benchmark::kMillisecond);

// The resident memory of the run's page, and with 50 pages following it while records come.
void web_memory_with_50_pages(benchmark::State& state) {
  for (auto _ : state) {
    web_window_ptr window = open_bench_window();
    show_begin(*window, {1}, titles, "results_bench.csv");
    const long before = resident_bytes();
    std::vector<std::thread> pages = follow_with_pages(*window, 50);
    cycle reading;
    long most = before;
    for (std::size_t row = 0; row < 200; ++row) {
      reading.time = time_of_row(row);
      reading.values = values_of_row(row);
      show_cycle(*window, {1}, make_cycle_record(reading, row + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      most = std::max(most, resident_bytes());
    }
    window.reset();
    for (std::thread& each : pages) each.join();
    state.counters["resident_before"] = static_cast<double>(before);
    state.counters["resident_most_with_50_pages"] = static_cast<double>(most);
    state.counters["resident_after_closing"] = static_cast<double>(resident_bytes());
  }
}
BENCHMARK(web_memory_with_50_pages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr const char* write_results_option = "--write-results-file";
constexpr const char* write_messages_option = "--write-json-messages";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == measure_mqtt_memory_option) return print_mqtt_memory();
  if (argc == 3 && std::string_view(argv[1]) == measure_memory_option) {
    return print_table_memory(std::strtoull(argv[2], nullptr, 10));
  }
  // For scripts/bench's peak-memory figures of kalmeno-report: --write-results-file RECORDS FILE.
  if (argc == 4 && std::string_view(argv[1]) == write_results_option) {
    write_sample_results_file(argv[3], std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  // For scripts/bench's comparison with mosquitto_pub -l: --write-json-messages RECORDS FILE, the
  // catch-up's JSON messages one a line (Sparkplug's are binary, and a line cannot carry them).
  if (argc == 4 && std::string_view(argv[1]) == write_messages_option) {
    std::ofstream file(argv[3], std::ios::binary);
    for (const std::string& message : backlog_messages(false, std::strtoull(argv[2], nullptr, 10))) file << message << '\n';
    return file ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
