/*
 * Checks the text of a results file and its whole life on disk: how numbers, times and fields are
 * spelled, how a file is named, created and appended to, and how it is read back. Most of the file
 * tests enter a temporary folder, create a file with create_csv_file, append through
 * write_csv_file and compare the exact bytes. A file that cannot be written for a while is
 * imitated by replacing the `write` function of a csv_file; its records then wait in memory until
 * a later write or save_waiting_records takes them out. The replacement writers are steered by the
 * globals `held` and `handles_short`, which must be false again before another test runs. The
 * reading tests build files from csv_record and csv_data_record, so writer and reader are held to
 * the same format.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "results/reader.h"
#include "results/writer.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "support.h"

namespace {

// The rows sit on the edges of the layout: 1e15 is still written out in full while 1e16 takes an
// exponent, and 0.0001 is written out while 0.00001 becomes 1e-05. A whole number keeps ".0", zero
// keeps its sign, and a NaN loses its sign.
TEST(NumberText, MatchesTheLayoutTable) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {12.5, "12.5"},
      {50, "50.0"},
      {1.0 / 3, "0.3333333333333333"},
      {100.0 / 3, "33.333333333333336"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-33.75, "-33.75"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.5e100, "1.5e+100"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.value), c.text) << c.text;
}

// Significant digits of a number text with the leading zeros dropped, and its decimal exponent.
void read_digits(const std::string& text, std::string& digits, int& exponent) {
  // Without an exponent `e` is npos, and the count computed from it below stays so large that
  // substr stops at the end of the text, so both forms share one path.
  const std::size_t e = text.find('e');
  const std::string mantissa = text.substr(text[0] == '-' ? 1 : 0, e - (text[0] == '-' ? 1 : 0));
  const std::size_t point = mantissa.find('.');
  // The digits from both sides of the point are joined, so "0.0001" gives "00001" and "12.5" gives
  // "125". When there is no point the second part starts at the end of the mantissa and adds
  // nothing.
  std::string all =
      mantissa.substr(0, point) + mantissa.substr(point == std::string::npos ? mantissa.size() : point + 1);
  const std::size_t first = all.find_first_not_of('0');
  // A text of zeros alone gives the single digit "0", the same as the scientific form of zero, so
  // that the comparison with to_chars holds for 0.0 too.
  digits = first == std::string::npos ? "0" : all.substr(first);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int point_at = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
  // The exponent is the power of ten of the first significant digit. For "12.5" the point is at 2
  // and the first digit at 0, giving 1; for "0.0001" they are 1 and 4, giving -4; "1e-05" has 0
  // from its mantissa plus -5 from the tail. Zero counts as exponent 0.
  exponent = (first == std::string::npos ? 0 : point_at - static_cast<int>(first) - 1) +
             (e == std::string::npos ? 0 : std::atoi(text.c_str() + e + 1));
}

TEST(NumberText, RandomBitPatternsReadBackExactlyAndFollowTheLayout) {
  // The seed is fixed, so a failing value turns up again on the next run.
  std::mt19937_64 random(20250131);
  for (int i = 0; i < 300000; ++i) {
    const double value = std::bit_cast<double>(random());
    // A NaN is skipped because "nan" does not carry its sign and payload bits, so the comparison
    // of bits below could not hold.
    if (std::isnan(value)) continue;
    const std::string text = format_number(value);
    // The bits are compared rather than the values, since -0.0 == 0.0 would hide a lost minus
    // sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(value))
        << text;
    // An infinity has to read back as itself, but its text has no digits or exponent to examine.
    if (std::isinf(value)) continue;

    std::string digits;
    int exponent = 0;
    read_digits(text, digits, exponent);
    // The same significant digits as the shortest round-trip form, none added or lost by the layout.
    char shortest[64];
    // to_chars writes no terminating null, so the returned pointer is the only mark of where the
    // text ends. The sign is removed with fabs because read_digits drops it as well.
    const char* end = std::to_chars(shortest, shortest + 64, std::fabs(value), std::chars_format::scientific).ptr;
    std::string shortest_digits;
    for (const char* p = shortest; p != end && *p != 'e'; ++p) {
      if (*p != '.') shortest_digits += *p;
    }
    ASSERT_EQ(digits, shortest_digits) << text;

    // Exponents from -4 to 15 are written without "e": 0.0001 has -4 and 1e15 has 15, while
    // 0.00001 with -5 and 1e16 with 16 fall outside.
    const bool positional = exponent >= -4 && exponent < 16;
    ASSERT_EQ(text.find('e') == std::string::npos, positional) << text;
    if (positional) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
      ASSERT_NE(text.back(), '.') << text;
    } else {
      // The tail is a sign and at least two digits, as in "+16" or "-05", hence the three
      // characters required below. The last check rejects a bare point before the exponent, as in
      // "1.e+16".
      const std::string_view tail = std::string_view(text).substr(text.find('e') + 1);
      ASSERT_TRUE(tail[0] == '+' || tail[0] == '-') << text;
      ASSERT_GE(tail.size(), 3u) << text;
      ASSERT_NE(text[text.find('e') - 1], '.') << text;
    }
  }
}

// The moment is 2025-01-31 14:05:09; tm counts years from 1900 and months from 0. The expected
// texts throughout the tests, and `stem`, spell out this moment, so they have to change together
// with it.
std::tm fixed_time() {
  std::tm time{};
  time.tm_year = 2025 - 1900;
  time.tm_mon = 0;
  time.tm_mday = 31;
  time.tm_hour = 14;
  time.tm_min = 5;
  time.tm_sec = 9;
  return time;
}

// The file name form has no colon, which Windows does not allow in file names, and no space.
TEST(TimeText, StampAndFileNameForms) {
  EXPECT_EQ(format_time_stamp(fixed_time()), "2025-01-31 14:05:09");
  EXPECT_EQ(format_file_name_time(fixed_time()), "2025-01-31_14-05-09");
}

#ifndef _WIN32  // the time zone is set through TZ here
TEST(TimeText, FractionsOfASecondAreDropped) {
  // TZ belongs to the whole process and takes effect for sure only after tzset, so the pair is
  // repeated at the end to keep later tests from running in UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2025-01-31 14:05:09 UTC; time_t holds whole seconds, so .870 never rounds up to :10
  EXPECT_EQ(format_time_stamp(to_local_time(1738332309)), "2025-01-31 14:05:09");
  unsetenv("TZ");
  tzset();
}

// A record's time in ISO 8601 carries the UTC offset in force at that moment, on both sides of a
// change to and from summer time, in both hemispheres.
TEST(TimeText, TheIsoTimeCarriesTheOffsetOfItsMoment) {
  if (!fs::exists("/usr/share/zoneinfo/Australia/Sydney")) GTEST_SKIP() << "no time zone data (tzdata) here";
  // The times lie just before and just after each change of the clock, and avoid the hour from
  // 02:00 to 02:59, which is skipped or comes twice on those days and so would not name one
  // moment. Kolkata covers an offset that is not a whole hour, and UTC has to give "+00:00" rather
  // than "Z".
  const struct {
    const char* zone;
    const char* stamp;
    const char* iso;
  } cases[] = {
      {"Australia/Sydney", "2026-01-15 12:00:00", "2026-01-15T12:00:00+11:00"},
      {"Australia/Sydney", "2026-07-15 12:00:00", "2026-07-15T12:00:00+10:00"},
      {"Australia/Sydney", "2026-04-05 01:59:59", "2026-04-05T01:59:59+11:00"},
      {"Australia/Sydney", "2026-04-05 03:00:00", "2026-04-05T03:00:00+10:00"},
      {"Europe/Berlin", "2026-03-29 01:59:59", "2026-03-29T01:59:59+01:00"},
      {"Europe/Berlin", "2026-03-29 03:00:00", "2026-03-29T03:00:00+02:00"},
      {"Europe/Berlin", "2026-10-25 01:59:59", "2026-10-25T01:59:59+02:00"},
      {"Europe/Berlin", "2026-10-25 03:00:00", "2026-10-25T03:00:00+01:00"},
      {"America/New_York", "2026-03-08 01:59:59", "2026-03-08T01:59:59-05:00"},
      {"America/New_York", "2026-03-08 03:00:00", "2026-03-08T03:00:00-04:00"},
      {"Asia/Kolkata", "2026-06-01 00:00:00", "2026-06-01T00:00:00+05:30"},
      {"UTC", "2026-06-01 00:00:00", "2026-06-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.zone, 1);
    tzset();
    std::tm time{};
    ASSERT_TRUE(parse_time_stamp(c.stamp, time));
    EXPECT_EQ(format_iso_time(time), c.iso) << c.zone;
  }
  unsetenv("TZ");
  tzset();
}
#endif

// A loop current is written as the module's float32 with its shortest digits.
TEST(NumberText, AFloat32HasItsOwnShortestDigits) {
  const struct {
    float value;
    const char* text;
  } cases[] = {{3.7f, "3.7"}, {3.8f, "3.8"}, {20.5f, "20.5"}, {0.0f, "0.0"}, {-0.0f, "-0.0"},
               {12.345678f, "12.345678"}, {1e-7f, "1e-07"}, {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) EXPECT_EQ(format_float32(c.value), c.text);
  // The same float widened to double needs more digits to be told from its neighbours, so passing
  // a loop current to format_number would show digits that the float32 never held.
  EXPECT_EQ(format_number(3.7f), "3.700000047683716");
}

// A field is quoted when it holds the separator, a quote or either line break character, and a
// quote inside it is doubled. Spaces, tabs, apostrophes, backslashes and control characters do not
// cause quoting, and an empty field stays empty instead of becoming a pair of quotes.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  const struct {
    const char* field;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"Ch1: Температура, °C", "Ch1: Температура, °C"},
      {"", ""},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"cr\r", "\"cr\r\""},
      {"'single' \\ tab\t", "'single' \\ tab\t"},
      {"\x1b[31mred", "\x1b[31mred"},  // kept exactly: the file is not a terminal
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.field), c.written);
}

TEST(CsvRecord, DataRecordsEndWithCrLfAndLeaveMissingValuesEmpty) {
  EXPECT_EQ(csv_data_record(fixed_time(), {50.0, std::nullopt, 3.3333333333333335}),
            "2025-01-31 14:05:09;50.0;;3.3333333333333335\r\n");
  // Empty braces leave all three channels without a value, but the three separators are still
  // written, so a record has four fields whatever is missing.
  EXPECT_EQ(csv_data_record(fixed_time(), {}), "2025-01-31 14:05:09;;;\r\n");
}

// The second and third titles hold a separator and quotes, so `titles_header` must show both
// quoted. It is the written form of `titles`, and the two have to be changed together.
const column_titles titles{"Date Time", "Ch1: Температура, °C", "Ch2: Ток, kg;m", "Ch3: Level \"A\", мА"};
const std::string titles_header = "Date Time;Ch1: Температура, °C;\"Ch2: Ток, kg;m\";\"Ch3: Level \"\"A\"\", мА\"\r\n";
const std::string stem = "results_2025-01-31_14-05-09";

TEST(ResultsFile, TheTitlesComeFromTheSensorsAndTheNameFromTheStart) {
  nlohmann::json config = make_config(502);
  config["current_sensors"]["sensor1"]["value"] = "Температура";
  config["current_sensors"]["sensor1"]["units"] = "°C";
  config["current_sensors"]["sensor2"]["units"] = "kg;m";
  config["current_sensors"]["sensor3"]["value"] = "Level \"A\"";
  // The configuration is dumped to text and parsed again, so the titles pass through the same
  // parser as a config file's text rather than being taken from the JSON object.
  const auto titles_in = [](const nlohmann::json& config) {
    const module_settings top = settings_of(parse_configuration(config.dump()), {1, false, false});
    return titles_of(use(use(top.sensor_section).names));
  };
  EXPECT_EQ(titles_in(config), titles);
  // A missing key has to be reported with its full path in the configuration, not turned into a
  // title without units.
  config["current_sensors"]["sensor2"].erase("units");
  EXPECT_EQ(failure_of([&] { titles_in(config); }), "config.json: current_sensors/sensor2/units: нет такого ключа");

  EXPECT_EQ(results_file_stem(fixed_time()), stem);
  EXPECT_EQ(results_file_stem(fixed_time(), {2, true, true}), stem + "_id2");
  EXPECT_EQ(results_file_stem(fixed_time(), {1, true, true, "boiler"}), stem + "_boiler-id1");
  for (const char* name : {"results_2025-01-31_14-05-09.csv", "results_2025-01-31_14-05-09_2.csv", "results_x.csv"}) {
    EXPECT_TRUE(is_results_file_name(name)) << name;
  }
  for (const char* name : {"results_x.xlsx", "result_x.csv", "config.json"})
    EXPECT_FALSE(is_results_file_name(name)) << name;
  // The module is the part after the time that ends in "id" and a number, with an optional name
  // before it. A trailing counter or "_continued" is dropped, yet "line_2-a" keeps its "_2"
  // because that belongs to the name. A lone "_2" is only a counter, "idea" and "boiler-1" lack
  // the id number, and "results_id2" has no time before it.
  const std::pair<const char*, std::optional<std::string>> modules[] = {
      {"results_2025-01-31_14-05-09_id2.csv", "id2"},
      {"results_2025-01-31_14-05-09_id17_2.csv", "id17"},
      {"results_2025-01-31_14-05-09_id5_continued.csv", "id5"},
      {"results_2025-01-31_14-05-09_boiler-id1.csv", "boiler-id1"},
      {"results_2025-01-31_14-05-09_boiler-id1_3.csv", "boiler-id1"},
      {"results_2025-01-31_14-05-09_line_2-a-id12.csv", "line_2-a-id12"},
      {"results_2025-01-31_14-05-09_id2_x-id1.csv", "id2_x-id1"},
      {"results_2025-01-31_14-05-09.csv", std::nullopt},
      {"results_2025-01-31_14-05-09_2.csv", std::nullopt},
      {"results_2025-01-31_14-05-09_idea.csv", std::nullopt},
      {"results_2025-01-31_14-05-09_boiler-1.csv", std::nullopt},
      {"results_id2.csv", std::nullopt},
  };
  for (const auto& [name, module] : modules) EXPECT_EQ(module_of_results_file(name), module) << name;
}

TEST(ResultsFile, CreatesTheHeaderAndAppendsRecordsAsExactBytes) {
  // Locals are destroyed in reverse order, so `inside` goes before `dir`; these two lines should
  // keep their order. The results files are named relative to the current folder, so the folder
  // has to be entered before a file is created.
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  csv_file file = create_csv_file(titles, stem);
  EXPECT_EQ(file.name, stem + ".csv");
  EXPECT_EQ(file.preferred_name, file.name);
  EXPECT_EQ(file.titles, titles);

  // write_csv_file returns the line to show the user, so an empty string means that the record was
  // written and there is nothing to say.
  EXPECT_EQ(write_csv_file(file, fixed_time(), {50.0, std::nullopt, 3.3333333333333335}), "");
  EXPECT_EQ(write_csv_file(file, fixed_time(), {}), "");
  EXPECT_EQ(read_file(file.name), titles_header +
                                      "2025-01-31 14:05:09;50.0;;3.3333333333333335\r\n"
                                      "2025-01-31 14:05:09;;;\r\n");
}

// An earlier file of the same second (a clock set back, two loggers in one folder) is left
// untouched: the new file takes the next free name.
TEST(ResultsFile, ANameThatIsTakenIsLeftUntouchedAndTheNextFreeOneTaken) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  write_file(stem + ".csv", "earlier");
  write_file(stem + "_2.csv", "earlier too");
  const csv_file file = create_csv_file(titles, stem);
  EXPECT_EQ(file.name, stem + "_3.csv");
  // `preferred_name` keeps the name without the counter, so comparing it with `name` shows that
  // the wanted name was taken.
  EXPECT_EQ(file.preferred_name, stem + ".csv");
  EXPECT_EQ(read_file(file.name), titles_header);
  EXPECT_EQ(read_file(stem + ".csv"), "earlier");
  EXPECT_EQ(read_file(stem + "_2.csv"), "earlier too");
}

#ifndef _WIN32  // links are made by administrators only on Windows
// A link planted at a results file's name, even one pointing nowhere, is never written through:
// not when the file is created, and not when a record is appended.
TEST(ResultsFile, APlantedLinkIsNeverWrittenThrough) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  write_file("victim", "precious");
  fs::create_symlink(*dir / "victim", stem + ".csv");
  // This link points at nothing, so a check that follows links would take the name for free, and
  // opening it for writing would create the target. The name has to count as taken, which is why
  // the file below gets "_3".
  fs::create_symlink(*dir / "nowhere", stem + "_2.csv");
  csv_file file = create_csv_file(titles, stem);
  EXPECT_EQ(file.name, stem + "_3.csv");
  EXPECT_EQ(read_file(file.name), titles_header);
  EXPECT_EQ(read_file("victim"), "precious");
  EXPECT_FALSE(fs::exists("nowhere"));

  // The file is replaced by a link after its creation, so a check made only when the name was
  // chosen would not be enough; the append has to look again.
  fs::remove(file.name);
  fs::create_symlink(*dir / "victim", file.name);
  EXPECT_EQ(failure_of([&] {
              write_csv_file(file, fixed_time(), {1.0, 2.0, 3.0});
            }),
            file.name +
                ": не удалось открыть файл для записи: на этом месте символическая ссылка, программа по "
                "ссылкам не пишет");
  EXPECT_EQ(read_file("victim"), "precious");
}
#endif

TEST(ResultsFile, FailuresNameTheFileAndTheReasonInRussian) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  // The name is set by hand and no file was created, so the append meets a missing path. That
  // gives the same message as a file deleted during the recording.
  csv_file missing_folder;
  missing_folder.name = "no-such-folder/results.csv";
  EXPECT_EQ(failure_of([&] { write_csv_file(missing_folder, fixed_time(), {}); }),
            "no-such-folder/results.csv: файла больше нет: его удалили или переместили во время записи");
  EXPECT_THROW(create_csv_file(titles, "no-such-folder/" + stem), results_file_error);
  // A failed creation leaves nothing behind, neither the missing folder nor a half-made file.
  EXPECT_TRUE(fs::is_empty(*dir));
}

// A results file deleted or moved away during a recording is not made again without its header:
// the append fails saying so, and the record is kept to be shown.
TEST(ResultsFile, AFileThatIsGoneIsNeverMadeAgain) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  csv_file file = create_csv_file(titles, stem);
  write_csv_file(file, fixed_time(), {1.0, 2.0, 3.0});
  fs::rename(file.name, "moved.csv");
  EXPECT_EQ(failure_of([&] {
              write_csv_file(file, fixed_time(), {4.0, 5.0, 6.0});
            }),
            file.name + ": файла больше нет: его удалили или переместили во время записи");
  EXPECT_FALSE(fs::exists(file.name));
  // `unwritten` holds the whole record with its line ending, exactly as it would have gone into
  // the file.
  EXPECT_EQ(file.unwritten, "2025-01-31 14:05:09;4.0;5.0;6.0\r\n");
}

// What the way out says, line by line.
struct said_lines {
  std::vector<std::string> lines;
  say_function say() {
    // The returned function keeps a pointer to this object, so the object must stay in place for
    // as long as the function is used. The line arrives as a view and is copied into a string,
    // because its text may not outlive the call.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(ResultsFile, AFullDiskLeavesNoPartialRecord) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  // /dev/full refuses every write with ENOSPC, as a filled file system does.
  csv_file full;
  full.name = "/dev/full";
  EXPECT_EQ(failure_of([&] {
              write_csv_file(full, fixed_time(), {1.0, 2.0, 3.0});
            }),
            "/dev/full: не удалось дописать запись: на диске нет места");
  // Not a busy file: the record is not queued, and the way out shows it without speaking of a queue.
  EXPECT_EQ(count_waiting_records(full), 0u);
  said_lines said;
  save_waiting_records(full, std::chrono::seconds(20), said.say());
  EXPECT_EQ(said.lines,
            std::vector<std::string>{"Запись последнего цикла не сохранена в файл: 2025-01-31 14:05:09;1.0;2.0;3.0"});
}

// A results file that another program holds while `held` is set, as Excel does on Windows:
// appends find it busy and write nothing. Swapped in through the file's writer.
bool held = false;
write_result write_unless_held(const fs::path& path, std::string_view bytes, write_mode mode) {
  // Only appends are refused. A continuation file can therefore still be created while `held` is
  // set, as happens when another program has just the one results file open.
  if (held && mode == write_mode::append) return {true, false, write_step::none, {}};
  return write_file_durably(path, bytes, mode);
}

struct HeldResultsFile : testing::Test {
  // Members are initialised in the order they are declared, and enter_dir needs a finished `dir`,
  // so this order must stay.
  temp_dir dir = make_temp_dir();
  working_dir inside = enter_dir(*dir);
  csv_file file;

  void SetUp() override {
    file = create_csv_file(titles, stem);
    // The writer is replaced only after the file has been created, so the header is already on
    // disk before an append can be held up.
    file.write = write_unless_held;
  }
  void TearDown() override {
    // `held` outlives the fixture, and a test that stops at a failed ASSERT would otherwise leave
    // the next one with a busy file.
    held = false;
  }
};

// Two records written while `hold(true)` keeps the file held wait in memory in order and say so;
// after `hold(false)` the next record's write appends them and itself.
void expect_records_wait_in_order(csv_file& file, const std::function<void(bool)>& hold) {
  // One record goes in before the file is held, so the final check also shows that the waiting
  // records land after what was already there.
  EXPECT_EQ(write_csv_file(file, fixed_time(), {1.0, 2.0, 3.0}), "");
  hold(true);
  EXPECT_EQ(
      write_csv_file(file, fixed_time(), {4.0, 5.0, 6.0}),
      "Файл " + file.name +
          " открыт в другой программе (например, в Excel). Записей в очереди: 1. Закройте файл в той программе, и "
          "они будут дописаны по порядку.");
  EXPECT_NE(write_csv_file(file, fixed_time(), {7.0, 8.0, 9.0}).find("Записей в очереди: 2."), std::string::npos);
  EXPECT_EQ(count_waiting_records(file), 2u);
  hold(false);
  // The write that empties the queue says nothing: the two waiting records and the new one go in
  // together, and the user sees only that the message has stopped.
  EXPECT_EQ(write_csv_file(file, fixed_time(), {}), "");
  EXPECT_EQ(count_waiting_records(file), 0u);
  const std::string csv = read_file(file.name);
  // The text after the first line break is compared, which drops the header; that works because
  // none of the titles contains a line break.
  EXPECT_EQ(csv.substr(csv.find("\r\n") + 2),
            "2025-01-31 14:05:09;1.0;2.0;3.0\r\n2025-01-31 14:05:09;4.0;5.0;6.0\r\n"
            "2025-01-31 14:05:09;7.0;8.0;9.0\r\n2025-01-31 14:05:09;;;\r\n");
}

TEST_F(HeldResultsFile, RecordsWaitInOrderAndGoInOneWriteWhenTheFileIsFree) {
  expect_records_wait_in_order(file, [](bool hold) { held = hold; });
}

TEST_F(HeldResultsFile, OnTheWayOutWaitingRecordsGoToAContinuationFileNumberedIfTaken) {
  const std::string header = read_file(file.name);
  write_file(stem + "_continued.csv", "taken");
  held = true;
  write_csv_file(file, fixed_time(), {1.0, 2.0, 3.0});
  said_lines said;
  // `held` stays true, so the file is never let go, and the short limit keeps the test from
  // waiting longer than about a second.
  save_waiting_records(file, std::chrono::seconds(1), said.say());

  ASSERT_EQ(said.lines.size(), 2u);
  EXPECT_NE(said.lines[0].find("Закройте файл: программа ждёт до 1 с."), std::string::npos) << said.lines[0];
  EXPECT_NE(said.lines[1].find("Записи из очереди (1) сохранены в новый файл " + stem + "_continued-2.csv"),
            std::string::npos)
      << said.lines[1];
  // The continuation starts with the same header, so it can be opened without the first file. Its
  // number follows a hyphen, as in "_continued-2", unlike the "_2" of an ordinary results file.
  EXPECT_EQ(read_file(stem + "_continued-2.csv"), header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n");
  EXPECT_EQ(read_file(stem + "_continued.csv"), "taken");
  EXPECT_EQ(read_file(file.name), header);
  EXPECT_EQ(count_waiting_records(file), 0u);
}

TEST_F(HeldResultsFile, OnTheWayOutAFileLetGoAtOnceTakesTheWaitingRecordsWithoutAWait) {
  held = true;
  write_csv_file(file, fixed_time(), {1.0, 2.0, 3.0});
  // The file is free again before the way out begins, so the first attempt succeeds and the only
  // line said is that the queue was written; no line about waiting may come first.
  held = false;
  said_lines said;
  save_waiting_records(file, std::chrono::seconds(20), said.say());
  EXPECT_EQ(said.lines, std::vector<std::string>{"Записи из очереди дописаны в файл " + file.name + "."});
  // The two are the header and the single record, so the queue was written once and not repeated.
  EXPECT_EQ(count_records(read_file(file.name)), 2u);
}

// A results file that cannot be opened while `handles_short` is set, as when every file handle of the
// process is taken (EMFILE): appends write nothing. Swapped in through the file's writer.
bool handles_short = false;
write_result write_unless_short(const fs::path& path, std::string_view bytes, write_mode mode) {
  // The error here is a failure to open with EMFILE, not a busy file. The records wait all the
  // same, but the user is told something else, and only when the state changes.
  if (handles_short) return {false, false, write_step::open, errno_code(EMFILE)};
  return write_file_durably(path, bytes, mode);
}

TEST(ResultsFile, WhileTheSystemIsShortOfFileHandlesRecordsWaitSaidOnceAndGoInOrder) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  csv_file file = create_csv_file(titles, stem);
  file.write = write_unless_short;
  const std::string short_line = "Файл " + file.name +
                                 " сейчас не открыть: в системе открыто слишком много файлов. Записи ждут в памяти "
                                 "по порядку и будут дописаны, как только файл откроется.";
  // Each pair is whether handles are short in that cycle and what the write must return. The
  // shortage is announced in cycle 2 and not repeated in 3 and 4; cycle 5 writes records 2 to 5
  // together and says so. Cycle 7 announces it again, because the recovery in between ended the
  // first shortage.
  const std::vector<std::pair<bool, std::string>> cycles = {
      {false, ""},
      {true, short_line},
      {true, ""},
      {true, ""},
      {false, "Файл " + file.name + " снова открывается: записи из очереди дописаны в него по порядку."},
      {false, ""},
      {true, short_line},
  };
  double value = 0;
  for (const auto& [short_of_handles, said] : cycles) {
    handles_short = short_of_handles;
    value += 1;
    EXPECT_EQ(write_csv_file(file, fixed_time(), {value, 0.0, 0.0}), said) << value;
  }
  handles_short = false;
  // Record 7 met the second shortage and still waits, so the file holds records 1 to 6 with no
  // gap.
  EXPECT_EQ(count_waiting_records(file), 1u);
  EXPECT_EQ(records_without_time(read_file(file.name)),
            (std::vector<std::string>{"1.0;0.0;0.0", "2.0;0.0;0.0", "3.0;0.0;0.0", "4.0;0.0;0.0", "5.0;0.0;0.0",
                                      "6.0;0.0;0.0"}));
}

#ifdef _WIN32
// Another program holds the file open as Excel does: read access, no write sharing.
struct held_file_closer {
  void operator()(void* handle) const {
    CloseHandle(handle);
  }
};
using held_file = std::unique_ptr<void, held_file_closer>;
held_file hold_like_excel(const std::string& name) {
  // Sharing is given for reading only, so Windows refuses to open the file for writing until this
  // handle is closed.
  return held_file(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST(BusyResultsFile, RecordsWaitInOrderUntilTheOtherProgramLetsGo) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  csv_file file = create_csv_file(titles, stem);
  held_file excel;
  expect_records_wait_in_order(file, [&](bool hold) {
    // Assigning the empty pointer closes the handle, and that is what lets the file go. A failed
    // open gives INVALID_HANDLE_VALUE, which is not null, so it is tested for by name.
    excel = hold ? hold_like_excel(file.name) : nullptr;
    EXPECT_TRUE(!hold || excel.get() != INVALID_HANDLE_VALUE);
  });
}

TEST(BusyResultsFile, OnTheWayOutWaitingRecordsGoToAContinuationFile) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  csv_file file = create_csv_file(titles, stem);
  const std::string header = read_file(file.name);
  // The handle stays open until the test returns, so the whole wait of one second passes. It is
  // declared after `dir` and is therefore closed before the folder goes.
  const held_file excel = hold_like_excel(file.name);
  write_csv_file(file, fixed_time(), {1.0, 2.0, 3.0});
  said_lines said;
  save_waiting_records(file, std::chrono::seconds(1), said.say());

  const std::string continuation = stem + "_continued.csv";
  ASSERT_EQ(said.lines.size(), 2u);
  EXPECT_NE(said.lines[1].find("Записи из очереди (1) сохранены в новый файл " + continuation), std::string::npos)
      << said.lines[1];
  EXPECT_EQ(read_file(continuation), header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n");
  EXPECT_EQ(read_file(file.name), header);
  EXPECT_EQ(count_waiting_records(file), 0u);
}
#endif

// The cycle appends statuses lines while the sender syncs the same file: neither finds the file
// busy (on Windows both hold it with write access), and no line is lost.
TEST(StatusesFile, LinesAppendedWhileAnotherThreadSyncsTheFileAreAllKept) {
  const temp_dir dir = make_temp_dir();
  const fs::path statuses = *dir / "statuses.txt";
  // The file is made before the thread starts, because the first sync could otherwise find no file
  // and count as a failure.
  write_file(statuses, "");
  std::atomic<bool> appending = true;
  std::atomic<int> failed_syncs = 0;
  std::thread syncer([&] {
    while (appending) failed_syncs += sync_file(statuses) ? 1 : 0;
  });
  std::string expected;
  for (int line = 0; line < 2000; ++line) {
    const std::string text = std::to_string(line) + "\n";
    const write_result written = append_to_file(statuses, text);
    // This has to be an EXPECT: a failed ASSERT would return at once, and destroying a thread that
    // was not joined ends the whole program.
    EXPECT_TRUE(!written.busy && !written.gone && written.failed == write_step::none) << line;
    expected += text;
  }
  // The flag is cleared before the join, or the thread would loop for ever. After the join nothing
  // else touches the file or the counter.
  appending = false;
  syncer.join();
  EXPECT_EQ(failed_syncs, 0);
  EXPECT_EQ(read_file(statuses), expected);
}

}  // namespace

namespace {

// The records are returned and what was learnt about the file as a whole goes into `scan`, which
// is overwritten on each call. The default limit is beyond the size of any file, so the whole file
// is read.
std::vector<results_record> read_back(const fs::path& file, results_scan& scan, std::uint64_t limit = UINT64_MAX) {
  std::vector<results_record> records;
  scan = read_results_file(
      file, [&](const results_record& record) { records.push_back(record); }, limit);
  return records;
}

TEST(ResultsFileReading, ReadsBackExactlyWhatIsWritten) {
  const temp_dir dir = make_temp_dir();
  // The titles hold a separator, quotes and a line break, so the reader has to undo the quoting
  // before it can find the first record.
  const column_titles titles{"Date Time", "Ch1: a;b", "Ch2: say \"hi\"", "Ch3: two\r\nlines"};
  std::string text = csv_record(titles);
  std::vector<channel_values> written;
  std::mt19937_64 random(7);
  for (int i = 0; i < 5000; ++i) {
    channel_values values;
    for (auto& value : values) {
      const double bits = std::bit_cast<double>(random());
      // About one value in five is left missing, and so are infinities and NaNs. The rest are
      // arbitrary bit patterns, which include very large, very small and negative numbers.
      if (random() % 5 && std::isfinite(bits)) value = bits;
    }
    written.push_back(values);
    text += csv_data_record(fixed_time(), values);
  }
  write_file(*dir / "results.csv", text);

  results_scan scan;
  const std::vector<results_record> records = read_back(*dir / "results.csv", scan);
  EXPECT_EQ(scan.titles, titles);
  EXPECT_FALSE(scan.incomplete_tail);
  EXPECT_EQ(scan.complete_bytes, text.size());
  ASSERT_EQ(records.size(), written.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(format_time_stamp(records[i].time), "2025-01-31 14:05:09");
    for (std::size_t channel = 0; channel < 3; ++channel) {
      ASSERT_EQ(records[i].values[channel].has_value(), written[i][channel].has_value()) << i;
      if (written[i][channel]) {
        // Comparing bits shows that not even the last digit or the sign of a zero changed on the
        // way through the text.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*records[i].values[channel]),
                  std::bit_cast<std::uint64_t>(*written[i][channel]))
            << i;
      }
    }
  }
}

TEST(ResultsFileReading, AnIncompleteLastLineIsLeftOutAndTheLimitHolds) {
  const temp_dir dir = make_temp_dir();
  const std::string complete = csv_record(column_titles{"Date Time", "Ch1: a", "Ch2: b", "Ch3: c"}) +
                               csv_data_record(fixed_time(), {1.0, 2.0, 3.0});
  // The last line stops in the middle of a number, as when a file is read while a record is being
  // written. Taking "5." as a finished value would give a wrong reading, so the line is left out
  // and `complete_bytes` stops before it.
  write_file(*dir / "results.csv", complete + "2025-01-31 14:05:10;4.0;5.");
  results_scan scan;
  EXPECT_EQ(read_back(*dir / "results.csv", scan).size(), 1u);
  EXPECT_TRUE(scan.incomplete_tail);
  EXPECT_EQ(scan.complete_bytes, complete.size());

  write_file(*dir / "results.csv", complete + csv_data_record(fixed_time(), {}));  // the line was finished since
  // The file now holds two whole records, but the limit ends exactly after the first, so one is
  // returned. The limit falls on a line end, so no tail is reported.
  EXPECT_EQ(read_back(*dir / "results.csv", scan, complete.size()).size(), 1u);
  EXPECT_FALSE(scan.incomplete_tail);
}

TEST(ResultsFileReading, ABrokenRecordIsReportedWithItsPhysicalLine) {
  const temp_dir dir = make_temp_dir();
  // The header's quoted line break makes the file's second line part of the first record.
  write_file(*dir / "results.csv", csv_record(column_titles{"Date Time", "Ch1: two\r\nlines", "Ch2: b", "Ch3: c"}) +
                                       csv_data_record(fixed_time(), {1.0, 2.0, 3.0}) + "2025-01-31 14:05:10;x;;\r\n");
  results_scan scan;
  EXPECT_EQ(failure_of([&] { read_back(*dir / "results.csv", scan); }),
            "results.csv, строка 4: в канале 1 не число: \"x\"");
}

// One line at a time (the page's history) is read by the same rules as the whole file: a record
// made for the file reads back as itself, with CR LF or LF, and anything else says why not.
TEST(ResultsFileReading, OneLineReadsAsTheRecordTheFileHoldsOrSaysWhyNot) {
  cycle reading;
  reading.time = fixed_time();
  // The values cover the three cases of a field: a number with a point, an empty field and a
  // number with an exponent.
  reading.values = {50.0, std::nullopt, 1e16};
  const cycle_record made = make_cycle_record(reading, 7);
  // The second form swaps the two bytes of CR LF for a single LF and leaves the rest of the line
  // as it was.
  for (const std::string& line : {made.line, made.line.substr(0, made.line.size() - 2) + "\n"}) {
    const data_line read = read_data_line(line);
    EXPECT_EQ(read.problem, "");
    EXPECT_EQ(read.fields, made.fields);
    EXPECT_EQ(unix_time_of(read.record.time), made.unix_time);
    EXPECT_EQ(read.record.values, reading.values);
  }
  const struct {
    std::string line;
    std::string problem;
  } bad[] = {
      {"\r\n", "пустая строка"},
      {"2025-01-31 14:05:09;1.0;2.0\r\n", "ожидалось 4 поля через «;», найдено 3"},
      {"2025-01-31 14:05:09;12,5;;\r\n", "в канале 1 не число: \"12,5\""},
      {"2025-01-31 14:05:09;\"1.0;;\r\n", "кавычка не закрыта до конца строки"},
      {"2025-02-30 14:05:09;;;\r\n", "неверная метка времени \"2025-02-30 14:05:09\", ожидается вида 2025-01-31 14:05:09"},
  };
  for (const auto& c : bad) {
    const data_line read = read_data_line(c.line);
    EXPECT_EQ(read.problem, c.problem) << c.line;
    // A line with a problem gives no fields at all, so a caller cannot use half of it by mistake.
    EXPECT_TRUE(read.fields.empty()) << c.line;
  }
}

// A results file read back past 2 GiB (a day of records at period 0): the offsets are 64-bit on
// every system. The file is sparse: only its header and the record at 3 GiB take room.
TEST(ResultsFileReading, ReadingBackGoesOnPastTwoGibibytes) {
  const temp_dir dir = make_temp_dir();
  const working_dir inside = enter_dir(*dir);
  const std::uint64_t three_gib = 3ull << 30;
  {
    // The inner block closes the stream, so the bytes have left its buffer before the file is
    // read.
    std::ofstream file("results_far.csv", std::ios::binary);
    file << "Date Time;Ch1: a;Ch2: b;Ch3: c\r\n";
    // The line break is written to the last byte before 3 GiB, so the record after it starts
    // exactly at `three_gib`.
    file.seekp(static_cast<std::streamoff>(three_gib - 1));
    file << "\n2026-12-17 10:00:00;1.0;2.0;3.0\r\n";
    if (!file) GTEST_SKIP() << "a sparse file of 3 GiB cannot be made here";
  }
  read_position at;
  at.offset = three_gib;
  at.records = 1000;
  // `last` describes what stands just before the offset: one byte, the line break, and its hash.
  // It matches the file, so the read must report no change and go on from there.
  at.last = {1, stable_hash("\n")};
  const records_read read = read_back_records("results_far.csv", at, 10);
  EXPECT_FALSE(read.changed);
  ASSERT_EQ(read.lines.size(), 1u);
  // Numbering goes on from the position given: after 1000 records the next one is 1001.
  EXPECT_EQ(read.lines[0].number, 1001u);
  EXPECT_EQ(read.lines[0].fields, (std::vector<std::string>{"2026-12-17 10:00:00", "1.0", "2.0", "3.0"}));
  // The record takes 33 bytes: 19 for the time, 12 for the three values with their separators and
  // 2 for CR LF.
  EXPECT_EQ(read.next.offset, three_gib + 33);
  EXPECT_EQ(position_at_end("results_far.csv", at).offset, three_gib + 33);
}

}  // namespace
