// The results files as the broker's queue, without a broker: records read back from a file that
// others may have edited (every bad line skipped and said, never sent, every good one's message
// valid JSON), the statuses beside them, a file cut short or replaced, links and FIFOs planted at
// every path, the mark and the journal as the logger writes and reads them, and the acknowledgement
// tracker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "mqtt/mqtt.h"
#include "mqtt/publisher.h"
#include "mqtt/queue.h"
#include "mqtt/tracker.h"
#include "support.h"

namespace {

const column_titles titles{"Date Time", "Ch1: Ток, мА", "Ch2: Давление, кПа", "Ch3: Ток, мА"};
const std::string header = csv_record(titles);
const std::string good = "2026-12-17 10:00:00;53.125;0.0;100.0\r\n";

// Every line read back from `file` from its start.
records_read read_all(const std::string& file) {
  return read_back_records(file, {}, 1000);
}

// The message of each good line, checked: valid JSON, each key once, the schema's keys and kinds.
void expect_valid_messages(const records_read& read, const std::string& file) {
  for (const read_back_line& line : read.lines) {
    if (!line.problem.empty()) continue;
    const std::string message = record_message(titles, line.fields, line.statuses, {1}, file, line.number);
    std::size_t keys = 0;
    const nlohmann::json parsed = nlohmann::json::parse(message, [&](int depth, nlohmann::json::parse_event_t event,
                                                                      nlohmann::json&) {
      if (depth == 1 && event == nlohmann::json::parse_event_t::key) ++keys;
      return true;
    });
    EXPECT_EQ(keys, 8u) << message;
    EXPECT_EQ(parsed.size(), 8u) << message;
    EXPECT_TRUE(parsed["time"].is_string()) << message;
    EXPECT_EQ(parsed["unit"], 1) << message;
    EXPECT_EQ(parsed["record"], line.number) << message;
    ASSERT_TRUE(parsed["values"].is_array()) << message;
    for (const auto& value : parsed["values"]) EXPECT_TRUE(value.is_null() || value.is_number()) << message;
  }
}

// Hand-edited and hostile lines among good records: each is skipped as a bad line, naming its
// line and why; the good ones around it keep their numbers, and every message is valid JSON.
TEST(ReadingBack, EveryBadLineIsSkippedWithItsProblemAndTheGoodOnesAroundItStay) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  const struct {
    std::string line;
    std::string problem;
  } bad[] = {
      {"2026-12-17 10:00:01;12,5;1.0;2.0\r\n", "в канале 1 не число: \"12,5\""},
      {"2026-12-17 10:00:01;abc;1.0;2.0\r\n", "в канале 1 не число: \"abc\""},
      {"2026-12-17 10:00:01;nan;1.0;2.0\r\n", "в канале 1 не число: \"nan\""},
      {"2026-12-17 10:00:01;0x10;1.0;2.0\r\n", "в канале 1 не число: \"0x10\""},
      {"2026-12-17 10:00:01;.5;1.0;2.0\r\n", "в канале 1 не число: \".5\""},
      {"2026-12-17 10:00:01;1\x01;1.0;2.0\r\n", "в канале 1 не число: \"1\uFFFD\""},
      {"2026-12-17 10:00:01;\xff;1.0;2.0\r\n", "в канале 1 не число: \"\uFFFD\""},
      {"2026-12-17 10:00:01;\"1,\"\"unit\"\":99\";1.0;2.0\r\n", "в канале 1 не число: \"1,\"unit\":99\""},
      {"2026-12-17 10:00:01;1\"2;1;1\r\n", "кавычка внутри поля без кавычек"},
      {"2026-12-17 10:00:01;\"1;1;1\r\n", "кавычка не закрыта до конца строки"},
      {"\r\n", "пустая строка"},
      {"2026-12-17 10:00:01;1.0;2.0\r\n", "ожидалось 4 поля через «;», найдено 3"},
      {"2026-13-17 10:00:01;1.0;2.0;3.0\r\n", "неверная метка времени"},
      {"2026-12-17 10:00:01;" + std::string(5000, '1') + ";1;1\r\n", "строка длиннее 1024 байт"},
  };
  std::string text = header;
  for (const auto& each : bad) text += good + each.line;
  text += good;
  write_file("results_x.csv", text);

  const records_read read = read_all("results_x.csv");
  ASSERT_EQ(read.lines.size(), 2 * std::size(bad) + 1);
  for (std::size_t i = 0; i < read.lines.size(); ++i) {
    const read_back_line& line = read.lines[i];
    EXPECT_EQ(line.number, i + 1);
    EXPECT_EQ(line.line, i + 2);
    if (i % 2 == 0) {
      EXPECT_EQ(line.problem, "") << i;
      EXPECT_EQ(line.fields, (std::vector<std::string>{"2026-12-17 10:00:00", "53.125", "0.0", "100.0"}));
    } else {
      EXPECT_TRUE(line.problem.starts_with(bad[i / 2].problem)) << line.problem << " | " << bad[i / 2].problem;
      EXPECT_TRUE(line.fields.empty());
    }
  }
  EXPECT_EQ(read.next.offset, text.size());
  expect_valid_messages(read, "results_x.csv");
}

// The file is read on in batches from where the last one stopped, never beyond a line still being
// written, and a long line is skipped without being held whole.
TEST(ReadingBack, BatchesGoOnWhereTheLastStoppedAndALineBeingWrittenWaits) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  std::string text = header;
  for (int i = 0; i < 250; ++i) text += good;
  write_file("results_x.csv", text + "2026-12-17 10:00:00;1" + std::string(16 << 20, '0'));

  std::vector<std::size_t> numbers;
  read_position at;
  for (records_read read; !(read = read_back_records("results_x.csv", at, 100)).lines.empty(); at = read.next) {
    for (const read_back_line& line : read.lines) numbers.push_back(line.number);
  }
  ASSERT_EQ(numbers.size(), 250u);
  EXPECT_EQ(numbers.back(), 250u);
  EXPECT_EQ(at.offset, text.size());

  write_file("results_x.csv", read_file("results_x.csv") + ";1;1\r\n" + good);
  const records_read rest = read_back_records("results_x.csv", at, 100);
  ASSERT_EQ(rest.lines.size(), 2u);
  EXPECT_EQ(rest.lines[0].problem, "строка длиннее 1024 байт");
  EXPECT_EQ(rest.lines[1].number, 252u);
  EXPECT_EQ(rest.lines[1].problem, "");
}

// The statuses line of record `number` whose bytes are `record`, saying `rest` (words, currents).
std::string statuses_of(std::size_t number, const std::string& record, const std::string& rest) {
  return fmt::format("{};{:016x};{}\r\n", number, stable_hash(record), rest);
}

// A record's statuses come from its line beside the file (written before the record), matched by
// its number and its bytes; a line lost, not one the program writes, or another record's (a line
// inserted by hand shifts the numbers) gives none, never another record's; lines of three words,
// as kept before, count by their place.
TEST(ReadingBack, EachRecordGetsItsOwnStatusesLineOrNone) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  const std::string other = "2026-12-17 10:00:01;53.125;0.0;100.0\r\n";
  write_file("results_x.csv", header + good + good + good + good + good + other);
  write_file(statuses_file_of("results_x.csv"), statuses_of(1, good, "ok;fault_low;ok;12.5;0.0;20.0") +
                                                    statuses_of(3, good, "ok;broken;ok;12.5;0.0;20.0") +
                                                    statuses_of(4, good, "ok;ok;ok;1.5;nan;20.0") +
                                                    statuses_of(5, good, "under;ok;none;3.7;12.0;") +
                                                    statuses_of(6, good, "ok;ok;ok;1.0;1.0;1.0") +
                                                    statuses_of(7, good, "ok;ok;ok;12.5;12.5;12.5"));
  records_read read = read_back_records("results_x.csv", {}, 6);
  ASSERT_EQ(read.lines.size(), 6u);
  ASSERT_TRUE(read.lines[0].statuses);
  EXPECT_EQ(read.lines[0].statuses->words, (std::array<std::string, 3>{"ok", "fault_low", "ok"}));
  EXPECT_EQ(*read.lines[0].statuses->currents, (std::array<std::string, 3>{"12.5", "0.0", "20.0"}));
  EXPECT_FALSE(read.lines[1].statuses) << "its line was lost";
  EXPECT_FALSE(read.lines[2].statuses) << "a word that is not a status";
  EXPECT_FALSE(read.lines[3].statuses) << "a current that is not a number";
  ASSERT_TRUE(read.lines[4].statuses);
  EXPECT_EQ(*read.lines[4].statuses->currents, (std::array<std::string, 3>{"3.7", "12.0", ""}));
  EXPECT_FALSE(read.lines[5].statuses) << "the line of record 6 is not that of these bytes";
  expect_valid_messages(read, "results_x.csv");
  EXPECT_NE(record_message(titles, read.lines[4].fields, read.lines[4].statuses, {1}, "results_x.csv", 5)
                .find(R"("status":["under","ok","none"],"time":"2026-12-17T10:00:00)"),
            std::string::npos);

  // The line of record 7, written before its record, waits for it.
  write_file("results_x.csv", read_file("results_x.csv") + good);
  read = read_back_records("results_x.csv", read.next, 5);
  ASSERT_EQ(read.lines.size(), 1u);
  ASSERT_TRUE(read.lines[0].statuses);
  EXPECT_EQ(read.lines[0].statuses->words[0], "ok");

  write_file("results_y.csv", header + good + good);
  write_file(statuses_file_of("results_y.csv"), "fault_high;ok;ok\r\nok;ok;over\r\n");
  read = read_all("results_y.csv");
  ASSERT_TRUE(read.lines[1].statuses);
  EXPECT_EQ(read.lines[1].statuses->words[2], "over");
  EXPECT_FALSE(read.lines[1].statuses->currents);
  EXPECT_NE(record_message(titles, read.lines[1].fields, read.lines[1].statuses, {1}, "results_y.csv", 2)
                .find(R"("currents":null,"values":[53.125,0.0,100.0]})"),
            std::string::npos);
}

// The statuses line as the results file output writes it, before its record: read back with it.
TEST(ReadingBack, ARecordWrittenWithItsStatusesReadsBackWithThem) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  csv_file file = create_csv_file(titles, "results_z");
  keep_statuses(file);
  cycle reading;
  reading.time = to_local_time(1'800'000'000);
  reading.measured = {3.7f, 0.0f, std::nullopt};
  reading.status = {channel_status::under, channel_status::fault_low, channel_status::none};
  reading.values = {0.0, 0.0, std::nullopt};
  EXPECT_EQ(write_cycle(file, make_cycle_record(reading, 1)), "");
  const records_read read = read_all(file.name);
  ASSERT_EQ(read.lines.size(), 1u);
  ASSERT_TRUE(read.lines[0].statuses);
  EXPECT_EQ(read.lines[0].statuses->words, (std::array<std::string, 3>{"under", "fault_low", "none"}));
  EXPECT_EQ(*read.lines[0].statuses->currents, (std::array<std::string, 3>{"3.7", "0.0", ""}));
}

// A file cut short in place, or replaced by another, since it was read is noticed before anything
// is read from it; reading goes on from its end as it now is.
TEST(ReadingBack, AFileCutShortOrReplacedIsNoticedAndNeverReadAsRecords) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  const std::string other = "2026-12-17 11:11:11;1.0;2.0;3.0\r\n";
  for (const std::string& changed : {header + good, header + good + other + other, header + other + good}) {
    write_file("results_x.csv", header + good + good + good);
    const records_read first = read_all("results_x.csv");
    write_file("results_x.csv", changed);
    const records_read again = read_back_records("results_x.csv", first.next, 100);
    EXPECT_TRUE(again.changed) << changed;
    EXPECT_TRUE(again.lines.empty());
    const read_position end = position_at_end("results_x.csv", {});
    EXPECT_EQ(end.offset, changed.size());
    write_file("results_x.csv", changed + good);
    const records_read on = read_back_records("results_x.csv", end, 100);
    EXPECT_FALSE(on.changed);
    ASSERT_EQ(on.lines.size(), 1u);
    EXPECT_EQ(on.lines[0].number, end.records + 1);
  }
}

// Links and FIFOs planted at a results file's path or its statuses file's: never followed, never
// waited on; a statuses file that is one gives no statuses, and nothing of what it points at.
TEST(ReadingBack, ALinkOrAFifoAtAnyPathIsNeverReadNorWaitedOn) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  write_file("private", "1;ok;ok;ok;secret;secret;secret\r\n" + header + good);
  write_file("results_x.csv", header + good);
  fs::create_symlink("private", statuses_file_of("results_x.csv"));
  records_read read = read_all("results_x.csv");
  ASSERT_EQ(read.lines.size(), 1u);
  EXPECT_FALSE(read.lines[0].statuses);

  ASSERT_EQ(mkfifo(statuses_file_of("results_y.csv").c_str(), 0600), 0);
  write_file("results_y.csv", header + good);
  read = read_all("results_y.csv");
  ASSERT_EQ(read.lines.size(), 1u);
  EXPECT_FALSE(read.lines[0].statuses);

  fs::create_symlink("private", "results_link.csv");
  ASSERT_EQ(mkfifo("results_fifo.csv", 0600), 0);
  EXPECT_EQ(failure_of([] { read_all("results_link.csv"); }),
            "results_link.csv: не удаётся открыть: это символическая ссылка, а не файл: по ссылкам файлы не читаются");
  EXPECT_EQ(failure_of([] { read_all("results_fifo.csv"); }),
            "results_fifo.csv: не удаётся открыть: это не обычный файл (канал, устройство или сокет)");
  EXPECT_EQ(failure_of([] { position_at_end("results_fifo.csv", {}); }),
            "results_fifo.csv: не удаётся открыть: это не обычный файл (канал, устройство или сокет)");
}

// The mark as the logger writes it reads back exactly; an earlier version's two lines still count;
// anything else (corrupt, cut short, CR LF, over 4 KiB, a link, a FIFO) is a problem, never a
// first start in disguise.
TEST(QueueMark, AMarkReadsBackExactlyAndAnyOtherFileThereIsAProblem) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  queue_mark mark{"results_2026-12-17_10-00-00.csv", {}, false};
  mark.at = {123456789012ull, 1001, 1000, {38, 0x0123456789abcdefull}, 4567, 999};
  ASSERT_EQ(write_mark("m.mark", mark, "about"), "");
  const mark_reading read = read_mark("m.mark");
  ASSERT_TRUE(read.mark) << read.problem;
  EXPECT_EQ(read.mark->file, mark.file);
  EXPECT_EQ(read.mark->at.offset, mark.at.offset);
  EXPECT_EQ(read.mark->at.line, 1001u);
  EXPECT_EQ(read.mark->at.records, 1000u);
  EXPECT_EQ(read.mark->at.last.length, 38u);
  EXPECT_EQ(read.mark->at.last.hash, 0x0123456789abcdefull);
  EXPECT_EQ(read.mark->at.statuses_offset, 4567u);
  EXPECT_EQ(read.mark->at.statuses_lines, 999u);
  EXPECT_FALSE(read.mark->counted_only);

  write_file("old.mark", "kalmeno-mqtt: the last record\nfile results_2026-12-17_10-00-00.csv\nrecord 42\n");
  const mark_reading old = read_mark("old.mark");
  ASSERT_TRUE(old.mark);
  EXPECT_TRUE(old.mark->counted_only);
  EXPECT_EQ(old.mark->at.records, 42u);

  EXPECT_FALSE(read_mark("none.mark").mark);
  EXPECT_EQ(read_mark("none.mark").problem, "");
  const std::string written = read_file("m.mark");
  const std::string cases[] = {
      written.substr(0, written.size() - 5),
      std::regex_replace(written, std::regex("\n"), "\r\n"),
      std::regex_replace(written, std::regex("offset 1"), "offset x"),
      std::regex_replace(written, std::regex("file results_"), "file ../results_"),
      written + std::string(4096, '#'),
      "garbage",
  };
  for (const std::string& text : cases) {
    write_file("bad.mark", text);
    EXPECT_FALSE(read_mark("bad.mark").mark) << text;
    EXPECT_NE(read_mark("bad.mark").problem, "") << text;
  }
  fs::create_symlink("m.mark", "link.mark");
  EXPECT_EQ(read_mark("link.mark").problem, "это символическая ссылка, а не файл: по ссылкам файлы не читаются");
  ASSERT_EQ(mkfifo("fifo.mark", 0600), 0);
  EXPECT_EQ(read_mark("fifo.mark").problem, "это не обычный файл (канал, устройство или сокет)");

  const std::string said = set_aside("bad.mark");
  EXPECT_FALSE(fs::exists("bad.mark"));
  ASSERT_TRUE(said.starts_with("он отложен как bad.mark.unreadable-")) << said;
  EXPECT_EQ(read_file(said.substr(said.find("bad.mark"))), "garbage");
  EXPECT_TRUE(set_aside("none.mark").starts_with("отложить его не удалось (")) << set_aside("none.mark");
}

// The journal names the files in the order begun, each once (where it was begun last), made when
// the first is begun; one written by someone else, a link or a FIFO is a problem. What an editor or
// a power cut leaves is borne (line ends of CR LF, an empty line, a last line cut short), and a file
// whose name says it is another module's is never one of this module's.
TEST(QueueJournal, TheJournalKeepsTheOrderBegunAndRefusesWhatItDidNotWrite) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  const module unit{1, true, true};
  EXPECT_FALSE(read_journal("j", unit).found);
  for (const char* name : {"results_2026-10-25_02-59-50.csv", "results_2026-10-25_02-30-01.csv",
                           "results_2026-10-25_02-59-50.csv", "results_2026-10-25_03-10-00_id1.csv"}) {
    ASSERT_EQ(append_to_journal("j", name), "");
  }
  journal_reading journal = read_journal("j", unit);
  EXPECT_EQ(journal.problem, "");
  const std::vector<std::string> in_order{"results_2026-10-25_02-30-01.csv", "results_2026-10-25_02-59-50.csv",
                                          "results_2026-10-25_03-10-00_id1.csv"};
  EXPECT_EQ(journal.files, in_order);
  const std::string written = read_file("j");

  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> files;
    bool torn;
    std::vector<std::string> foreign;
  } borne[] = {
      {"a last line cut short", written + "results_2026-10-25_04-0", in_order, true, {}},
      {"line ends of CR LF and an empty line",
       std::regex_replace(written, std::regex("\n"), "\r\n") + "\r\n", in_order, false, {}},
      {"another module's file", written + "results_2026-10-25_04-00-00_id2.csv\n", in_order, false,
       {"results_2026-10-25_04-00-00_id2.csv"}},
  };
  for (const auto& each : borne) {
    write_file("edited", each.text);
    const journal_reading read = read_journal("edited", unit);
    EXPECT_EQ(read.problem, "") << each.what;
    EXPECT_EQ(read.files, each.files) << each.what;
    EXPECT_EQ(read.torn, each.torn) << each.what;
    EXPECT_EQ(read.foreign, each.foreign) << each.what;
  }
  ASSERT_EQ(rewrite_journal("j", {"results_2026-10-25_03-10-00_id1.csv"}), "");
  EXPECT_EQ(read_journal("j", unit).files, (std::vector<std::string>{"results_2026-10-25_03-10-00_id1.csv"}));

  write_file("bad", read_file("j") + "../results_x.csv\n");
  EXPECT_NE(read_journal("bad", unit).problem, "");
  write_file("garbage", "garbage\n");
  EXPECT_NE(read_journal("garbage", unit).problem, "");
  fs::create_symlink("j", "link");
  EXPECT_NE(read_journal("link", unit).problem, "");
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  EXPECT_NE(read_journal("fifo", unit).problem, "");
}

// Acknowledgements out of order, twice or never never move the mark past a record the broker has
// not taken; a bad line passed over moves with the records in its turn; the oldest record left
// unacknowledged too long is named.
TEST(AckTracker, TheMarkMovesOnlyOverRecordsTakenInOrder) {
  using namespace std::chrono;
  const steady_clock::time_point start{seconds(1000)};
  ack_tracker tracker;
  const auto place = [](std::size_t number) { return queue_mark{"results_x.csv", {number * 10, number + 1, number}}; };
  for (int id = 1; id <= 3; ++id) track_handed(tracker, id, place(id), start);
  EXPECT_TRUE(track_acknowledged(tracker, 2));
  EXPECT_FALSE(tracker.mark);
  EXPECT_FALSE(track_acknowledged(tracker, 2)) << "twice";
  EXPECT_FALSE(track_acknowledged(tracker, 99)) << "not a record's";
  EXPECT_TRUE(track_acknowledged(tracker, 1));
  ASSERT_TRUE(tracker.mark);
  EXPECT_EQ(tracker.mark->at.records, 2u);
  EXPECT_EQ(tracker.passed, 2u);

  track_passed_over(tracker, place(4));
  EXPECT_EQ(tracker.mark->at.records, 2u) << "behind record 3, not yet taken";
  EXPECT_FALSE(overdue_record(tracker, start + seconds(30), seconds(30)));
  const std::optional<tracked_record> late = overdue_record(tracker, start + seconds(31), seconds(30));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->place.at.records, 3u);
  track_sent_again(tracker, start + seconds(31));
  EXPECT_FALSE(overdue_record(tracker, start + seconds(60), seconds(30)));
  EXPECT_TRUE(track_acknowledged(tracker, 3));
  EXPECT_EQ(tracker.mark->at.records, 4u);
  EXPECT_EQ(tracker.passed, 4u);
  EXPECT_TRUE(tracker.in_flight.empty());
}

// The records that wait are counted from the mark's place to the end of every later file, without
// reading them as records; a file that cannot be read counts none.
TEST(QueueCount, WaitingRecordsAreCountedFromTheMarkOn) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  write_file("results_a.csv", header + good + good + good);
  write_file("results_b.csv", header + good + good + "2026-12-17 10:00:0");
  const read_position after_first = read_back_records("results_a.csv", {}, 1).next;
  waiting_records waiting = count_waiting_records({"results_a.csv", "results_b.csv", "results_gone.csv"}, after_first);
  EXPECT_EQ(waiting.count, 4u);
  EXPECT_EQ(waiting.ends, (std::vector<std::size_t>{3, 2, 0}));
  EXPECT_EQ(place_of_counted_mark({"results_a.csv", {0, 0, 2}, true}).offset, (header + good + good).size());
}

// The pause between attempts: short while the broker cannot be reached, so that publishing resumes
// within seconds of its return; growing to 30 s for one that refuses or drops the connection; back
// to 1 s once it acknowledged something.
TEST(PublisherPause, ABrokerAwayIsTriedOftenAndOneThatDropsTheConnectionLessAndLess) {
  using std::chrono::seconds;
  const auto pauses = [](ending how) {
    std::vector<long> taken;
    seconds pause{1};
    for (int attempt = 0; attempt < 7; ++attempt) taken.push_back((pause = pause_after(pause, how, false)).count());
    return taken;
  };
  EXPECT_EQ(pauses(ending::unreached), (std::vector<long>{2, 4, 4, 4, 4, 4, 4}));
  EXPECT_EQ(pauses(ending::failed), (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
  EXPECT_EQ(pause_after(seconds(30), ending::failed, true), seconds(1));
  EXPECT_EQ(pause_after(seconds(30), ending::unanswered, false), seconds(1));
}

}  // namespace
