// Power cuts: runs of the logger publishing to a real broker are traced (strace), and the folder is
// left as a disk would hold it after a cut at many points of each run (tests/power_cut.py: each file
// as of its last sync, a name only once its folder was synced, now and then a torn last line). The
// logger is started again on each such folder: no record that was on the disk is lost, the broker
// never held a record that the files lost, a record sent again is the same message, and every start
// is clean.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support.h"

namespace {

const std::string prefix = "kalmeno/cut";
constexpr const char* traced_calls =
    "openat,write,fsync,fdatasync,close,rename,renameat,renameat2,link,linkat,unlink,unlinkat,ftruncate,socket,connect";
constexpr int cuts_per_run = 12;

// A record by its file and number.
using record_key = std::pair<std::string, std::size_t>;

// The values of a record as a message holds them: "[53.125,0.0,null]".
std::string values_text(const std::vector<std::string>& fields) {
  std::string text = "[";
  for (std::size_t i = 1; i < fields.size(); ++i) text += (i > 1 ? "," : "") + (fields[i].empty() ? "null" : fields[i]);
  return text + "]";
}

// The complete records of every results file of `folder`, by file and number, as values texts.
std::map<record_key, std::string> durable_records(const fs::path& folder) {
  std::map<record_key, std::string> records;
  for (const fs::path& file : results_files(folder)) {
    const std::string text = read_file(file);
    std::size_t number = 0;
    for (std::size_t at = text.find("\r\n") + 2, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
      std::vector<std::string> fields;
      std::istringstream line(text.substr(at, end - at));
      for (std::string field; std::getline(line, field, ';');) fields.push_back(field);
      if (text.compare(end - 1, 1, ";") == 0) fields.emplace_back();
      records[{file.filename().string(), ++number}] = values_text(fields);
    }
  }
  return records;
}

// A message of a record: its key, its values text, its bytes.
struct record_message {
  record_key key;
  std::string values;
  std::string bytes;
};

// The record messages among "topic payload" lines (`hex`: payloads written in hexadecimal) on the
// topics ending with one of `kinds`.
std::vector<record_message> record_messages(const std::string& lines, bool hex, const std::set<std::string>& kinds) {
  std::vector<record_message> messages;
  static const std::regex values(R"("values":(\[[^\]]*\]))");
  // Whole lines only: the subscriber may be writing the last one.
  std::istringstream text(lines.substr(0, lines.rfind('\n') + 1));
  for (std::string line; std::getline(text, line);) {
    const std::size_t space = line.find(' ');
    const std::string topic = line.substr(0, space);
    if (!kinds.contains(topic.substr(topic.rfind('/') + 1))) continue;
    std::string payload = line.substr(space + 1);
    if (hex) {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < payload.size(); i += 2) bytes += static_cast<char>(std::stoi(payload.substr(i, 2), nullptr, 16));
      payload = bytes;
    }
    const nlohmann::json message = nlohmann::json::parse(payload);
    std::smatch found;
    std::regex_search(payload, found, values);
    messages.push_back({{message["file"], message["record"]}, found[1].str(), payload});
  }
  return messages;
}

// The hidden file of `folder` whose name begins with `start` and ends with `end`, or none.
fs::path queue_file(const fs::path& folder, const std::string& start, const std::string& end) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(start) && name.ends_with(end)) return entry.path();
  }
  return {};
}

// The records of `durable` that the queue of `folder` holds after its mark (every one of its
// journal's files when there is no mark): those the logger was never told the broker took. The
// journal's last line without its line end is one a cut left unfinished.
std::set<record_key> after_the_mark(const fs::path& folder, const std::map<record_key, std::string>& durable) {
  const fs::path journal = queue_file(folder, ".kalmeno-mqtt-1-", ".journal");
  if (journal.empty()) return {};
  std::vector<std::string> files;
  std::string text = read_file(journal);
  text.erase(text.rfind('\n') + 1);  // an unfinished last line
  std::istringstream lines(text);
  std::string title;
  std::getline(lines, title);
  for (std::string line; std::getline(lines, line);) files.push_back(line);
  std::string marked_file;
  std::size_t marked_record = 0;
  if (const fs::path mark = queue_file(folder, ".kalmeno-mqtt-1-", ".mark"); !mark.empty()) {
    const std::string text = read_file(mark);
    const std::size_t file = text.find("\nfile ") + 6;
    marked_file = text.substr(file, text.find('\n', file) - file);
    marked_record = std::stoul(text.substr(text.find("\nrecord ") + 8));
  }
  std::set<record_key> waiting;
  bool past_mark = marked_file.empty();
  for (const std::string& file : files) {
    if (file == marked_file) past_mark = true;
    if (!past_mark) continue;
    for (const auto& [key, values] : durable) {
      if (key.first == file && (file != marked_file || key.second > marked_record)) waiting.insert(key);
    }
  }
  return waiting;
}

// The logger in `dir` with `options`, traced into `trace`. Each fsync waits 2 ms before it begins,
// as on a slow disk: what a record's write put in the file stays unsynced long enough for any other
// thread to find it there. LeakSanitizer cannot run under a tracer: a sanitized build leaves it out.
process start_traced_logger(const fs::path& dir, const fs::path& trace, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"/usr/bin/strace",
                                "-f",
                                "-ttt",
                                "-xx",
                                "-s",
                                "1048576",
                                "-e",
                                std::string("trace=") + traced_calls,
                                "-e",
                                "inject=fsync:delay_enter=2000",
                                "-E",
                                "ASAN_OPTIONS=detect_leaks=0",
                                "-o",
                                trace.string(),
                                PROGRAM_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  process logger = start_process(argv, dir, "program");
  close_input(logger);
  return logger;
}

// The regular files of `from` copied into a fresh `to`.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
  }
}

// All the data records of the results files of `dir`.
std::size_t records_in(const fs::path& dir) {
  std::size_t count = 0;
  for (const fs::path& file : results_files(dir)) count += count_records(read_file(file)) - 1;
  return count;
}

void stop_in_order(const process& child) {
  kill(child->pid, SIGTERM);
  EXPECT_EQ(wait_for_exit(child, ample), 0) << read_file(child->output);
}

// Stops the logger that strace (`tracer`) runs as Ctrl+C would, and waits for both.
void stop_traced(const process& tracer) {
  pid_t logger = 0;
  ASSERT_TRUE(eventually([&] { return (logger = descendant_named(tracer->pid, "dezovazeziza")) != 0; }));
  kill(logger, SIGTERM);
  EXPECT_EQ(wait_for_exit(tracer, ample), 0) << read_file(tracer->output);
}

struct PowerCut : testing::Test {
  temp_dir dir = make_temp_dir();
  int broker_port = unused_port();

  void SetUp() override {
    if (std::system("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "strace cannot trace here";
  }

  nlohmann::json config(int module_port) const {
    nlohmann::json made = make_config(module_port);
    made["mqtt_settings"] = {{"url", fmt::format("mqtt://127.0.0.1:{}", broker_port)}, {"topic", prefix}};
    return made;
  }

  // The folders of the cuts along the traced run, made from the folder before it.
  std::vector<fs::path> cuts_of(const fs::path& trace, const fs::path& before, const std::string& name) const {
    const fs::path out = *dir / name;
    const process cutter = start_process({"/usr/bin/python3", SOURCE_DIR "/tests/power_cut.py", trace.string(),
                                          before.string(), out.string(), std::to_string(broker_port),
                                          std::to_string(cuts_per_run), "12345"},
                                         *dir, "cutter");
    EXPECT_EQ(wait_for_exit(cutter, ample), 0) << read_file(cutter->errors);
    std::vector<fs::path> cuts;
    for (const auto& entry : fs::directory_iterator(out)) {
      if (entry.is_directory()) cuts.push_back(entry.path());
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
  }

  // Starts the logger again on the folder of `cut` and checks what it publishes against what the
  // folder holds and what the broker may have held before the cut (`earlier`: what runs before
  // the traced one published).
  void expect_a_clean_restart(const fs::path& cut, int module_port, const std::set<record_key>& earlier) {
    const std::string what = cut.filename().string();
    const fs::path folder = cut / "folder";
    const std::map<record_key, std::string> durable = durable_records(folder);
    const std::string published = read_file(cut / "published");
    // The broker never held a record that the files lost, nor another record in its place.
    for (const record_message& message : record_messages(published, true, {"record", "latest"})) {
      const auto found = durable.find(message.key);
      ASSERT_NE(found, durable.end()) << what << ": the broker had " << message.key.first << " " << message.key.second;
      EXPECT_EQ(message.values, found->second) << what;
    }
    // What went to the queue's topic before the cut, which the broker may hold; the mark never
    // passed a record that was not sent.
    std::map<record_key, std::string> sent_before;
    for (const record_message& message : record_messages(published, true, {"record"})) {
      sent_before[message.key] = message.bytes;
    }
    const std::set<record_key> waiting = after_the_mark(folder, durable);
    for (const auto& [key, values] : durable) {
      if (!waiting.contains(key) && !queue_file(folder, ".kalmeno-mqtt-1-", ".mark").empty()) {
        EXPECT_TRUE(sent_before.contains(key) || earlier.contains(key))
            << what << ": marked as taken, never sent: " << key.first << " " << key.second;
      }
    }

    const fs::path broker_dir = cut / "broker";
    broker at = start_broker(broker_dir, {}, false, broker_port);
    const process subscriber = start_subscriber(at, broker_dir, "restart", prefix + "/#");
    write_config(folder, config(module_port));
    const process logger = start_logger(folder, "1", 1);
    const auto arrived = [&] { return record_messages(read_file(subscriber->output), false, {"record"}); };
    // Every record the logger was not told the broker took is sent after the restart.
    const bool all_came = eventually([&] {
      std::set<record_key> still = waiting;
      for (const record_message& message : arrived()) still.erase(message.key);
      return still.empty();
    });
    EXPECT_TRUE(all_came) << what << ": a record on the disk was never sent; the logger said:\n" << read_file(logger->output);
    // Its own file made (its stop handler stands by then), it is stopped.
    EXPECT_TRUE(wait_for_text(logger->output, "Создан файл", ample)) << what;
    stop_in_order(logger);
    for (const record_message& message : arrived()) {
      const auto found = durable.find(message.key);
      if (found == durable.end()) continue;  // the new run's own
      EXPECT_EQ(message.values, found->second) << what;
      // A record sent again is the same message, to the byte.
      const auto first = sent_before.find(message.key);
      if (first != sent_before.end()) {
        EXPECT_EQ(message.bytes, first->second) << what;
      }
    }
    const std::string said = read_file(logger->output);
    for (const char* trouble : {"не читается", "отложен", "не удалось"}) {
      EXPECT_EQ(said.find(trouble), std::string::npos) << what << ": " << said;
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.ends_with(".new")) << what << ": left behind: " << name;
      if (name.starts_with("results_")) {
        EXPECT_GT(fs::file_size(entry.path()), 0u) << what << ": " << name;
      }
    }
    kill(at.server->pid, SIGTERM);
    wait_for_exit(at.server, ample);
  }
};

TEST_F(PowerCut, AfterACutAnywhereNoRecordOnTheDiskIsLostNorOneItLostHeldAndEveryStartIsClean) {
  const fs::path folder = *dir / "folder";
  fs::create_directories(folder);
  const simulator steady = start_simulator(*dir, {"--regs", fixed_currents});
  write_config(folder, config(steady.port));

  // Period 0, the broker there, away for a while, and back.
  copy_folder(folder, *dir / "before-first");
  {
    broker at = start_broker(*dir / "broker", {}, false, broker_port);
    const process logger = start_traced_logger(folder, *dir / "first.trace",
                                               {"--protocol", "tcp", "--unit", "1", "--period", "0"});
    ASSERT_TRUE(eventually([&] { return records_in(folder) >= 150; })) << read_file(logger->output);
    kill(at.server->pid, SIGTERM);
    wait_for_exit(at.server, ample);
    const std::size_t away = records_in(folder);
    ASSERT_TRUE(eventually([&] { return records_in(folder) >= away + 100; })) << read_file(logger->output);
    at = start_broker(*dir / "broker", {}, false, broker_port);
    ASSERT_TRUE(wait_for_text(logger->output, "снова доступен", ample)) << read_file(logger->output);
    const std::size_t back = records_in(folder);
    ASSERT_TRUE(eventually([&] { return records_in(folder) >= back + 100; })) << read_file(logger->output);
    stop_traced(logger);
    kill(at.server->pid, SIGTERM);
    wait_for_exit(at.server, ample);
  }

  // A restart with records waiting, at period 1, its module silent for a while and back (a new file).
  copy_folder(folder, *dir / "before-second");
  {
    const simulator silent_once = start_simulator(*dir, {"--regs", fixed_currents, "--silence", "1:3:4"});
    write_config(folder, config(silent_once.port));
    broker at = start_broker(*dir / "broker", {}, false, broker_port);
    const process logger = start_traced_logger(
        folder, *dir / "second.trace", {"--protocol", "tcp", "--unit", "1", "--period", "1", "--keep-recording"});
    ASSERT_TRUE(eventually([&] {
      const std::vector<fs::path> files = results_files(folder);
      return files.size() == 3 && count_records(read_file(files.back())) > 2;
    })) << read_file(logger->output);
    stop_traced(logger);
    kill(at.server->pid, SIGTERM);
    wait_for_exit(at.server, ample);
  }

  std::set<record_key> earlier;
  for (const auto& [trace, before] : {std::pair{"first.trace", "before-first"}, {"second.trace", "before-second"}}) {
    const std::vector<fs::path> cuts = cuts_of(*dir / trace, *dir / before, std::string(trace) + ".cuts");
    ASSERT_EQ(cuts.size(), static_cast<std::size_t>(cuts_per_run)) << trace;
    // Whenever the broker got a record, a cut at that moment would have left it in the folder.
    EXPECT_EQ(read_file(*dir / (std::string(trace) + ".cuts") / "lost"), "") << trace;
    for (const fs::path& cut : cuts) expect_a_clean_restart(cut, steady.port, earlier);
    for (const record_message& message :
         record_messages(read_file(*dir / (std::string(trace) + ".cuts") / "published"), true, {"record"})) {
      earlier.insert(message.key);
    }
  }
}

}  // namespace
