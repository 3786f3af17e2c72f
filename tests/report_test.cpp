// kalmeno-report end to end: results files in, workbooks out, read back with openpyxl (an
// independent reader, tests/read_workbook.py) down to the bits of every number.
#include "report/report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xlsxwriter.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "support.h"

namespace {

// "07" for 7.
std::string fmt_two(std::size_t value) {
  // Pads to at least two digits and does not truncate: 7 gives "07", 31 gives "31", and 120 would
  // come out as "120". Callers reduce hours, minutes and seconds with a modulo first, so the
  // fixed-width time stamp holds.
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// The titles exercise the quoting rules. The semicolon in "Ch2: P, kg;m" is part of the title
// because the field is quoted, and the doubled quotes around A stand for single ones, so the line
// has four fields, not five. Lines end in CR LF, and tests build their records to match.
const std::string header = "Date Time;Ch1: T, °C;\"Ch2: P, kg;m\";\"Ch3: Level \"\"A\"\", m\"\r\n";

// Runs kalmeno-report in `dir` with `arguments`; its exit status.
std::optional<int> run_report(const fs::path& dir, const std::vector<std::string>& arguments,
                              std::string_view name = "report") {
  // The program's own path goes first, as argv[0], so `arguments` holds just what a user would
  // type after the command name.
  std::vector<std::string> argv{REPORT_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // `name` picks the capture files in `dir`: "report" leads to report.out and report.err. A second
  // run in the same test can pass another name to keep the first run's output.
  const process report = start_process(argv, dir, name);
  // An empty optional means the program was still running when the wait ended. It compares unequal
  // to any number, so a hang fails the callers' checks against 0, 1 or 2 without extra code.
  return wait_for_exit(report, ample);
}

// GoogleTest constructs a new fixture object for each test, so each one starts in its own
// directory. That matters to the tests that list the directory or run the program without
// arguments.
struct Report : testing::Test {
  temp_dir dir = make_temp_dir();
};

// Takes numbers that are easily damaged on the way through text: the smallest subnormal, the
// largest finite double, and values that need 16 or 17 significant digits. Each must come back as
// the same double, not merely a close one.
TEST_F(Report, DataSheetHoldsTheVeryDoublesRealDateTimesAndEmptyCells) {
  // The text goes into the CSV and the double is what the workbook must hold. The pair is kept
  // apart so that the expected value comes from the compiler's reading of the literal and not from
  // code under test.
  const struct {
    const char* text;
    double value;
  } numbers[] = {
      {"3.3333333333333335", 3.3333333333333335},           {"0.1", 0.1},
      {"1.2345678901234567e+19", 1.2345678901234567e+19},   {"5e-324", 5e-324},
      {"1.7976931348623157e+308", 1.7976931348623157e+308}, {"-33.75", -33.75},
      {"2.3418499935796343e-41", 2.3418499935796343e-41},   {"51.87500000000001", 51.87500000000001},
      {"0.8999999999999999", 0.8999999999999999},
  };
  std::string csv = header;
  // Channel 1 takes the numbers in order and channel 3 in reverse, so each is tried in two
  // columns. Channel 2 is empty on odd records. Record 0 is therefore 3.3333333333333335, 50.0,
  // 0.8999999999999999.
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    csv += "2025-01-31 14:05:" + fmt_two(i) + ";" + numbers[i].text + ";" + (i % 2 ? "" : "50.0") + ";" +
           numbers[std::size(numbers) - 1 - i].text + "\r\n";
  }
  write_file(*dir / "results_2025-01-31_14-05-00.csv", csv);
  ASSERT_EQ(run_report(*dir, {"results_2025-01-31_14-05-00.csv"}), 0);
  EXPECT_EQ(read_file(*dir / "report.out"),
            "results_2025-01-31_14-05-00.csv -> results_2025-01-31_14-05-00.xlsx: записей 9\n");

  const nlohmann::json book = read_workbook(*dir / "results_2025-01-31_14-05-00.xlsx");
  const nlohmann::json& data = sheet(book, "Данные");
  // Freezing at A2 keeps row 1, the titles, in view while the records scroll.
  EXPECT_EQ(data["freeze"], "A2");
  // The filter has to cover the header and all nine records, hence rows 1 to 10, over the time
  // column and three channels.
  EXPECT_EQ(data["autofilter"], "A1:D10");
  const nlohmann::json& rows = data["rows"];
  ASSERT_EQ(rows.size(), 10u);
  // The titles arrive unquoted: the outer quotes are gone, the semicolon is kept and the doubled
  // quotes have become single ones.
  EXPECT_EQ(rows[0], (nlohmann::json{text_cell("Date Time"), text_cell("Ch1: T, °C"), text_cell("Ch2: P, kg;m"),
                                     text_cell("Ch3: Level \"A\", m")}));
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    const nlohmann::json& row = rows[i + 1];
    // Record i sits in sheet row i + 2, since sheet rows count from 1 and the header takes the
    // first. Failure messages can thus be looked up directly in the workbook.
    const std::string where = "row " + std::to_string(i + 2);
    expect_time(row[0], "2025-01-31 14:05:" + fmt_two(i), where);
    expect_number(row[1], numbers[i].value, where);
    // A missing value must be an empty cell. A zero or an empty string would change averages and
    // charts made from the column.
    if (i % 2) {
      EXPECT_TRUE(row[2].is_null()) << where;
    } else {
      expect_number(row[2], 50.0, where);
    }
    expect_number(row[3], numbers[std::size(numbers) - 1 - i].value, where);
  }
}

// Small enough to work out by hand: channel 1 is complete, channel 2 lacks one value and channel 3
// has none. The time steps are 1, 2, 1 and 10 s, so median, maximum and mean interval all differ.
TEST_F(Report, SummaryHasTheFiguresOfASmallKnownRecording) {
  write_file(*dir / "results_2025-01-31_14-05-09.csv", header +
                                                           "2025-01-31 14:05:09;1.5;10.0;\r\n"
                                                           "2025-01-31 14:05:10;-2.25;;\r\n"
                                                           "2025-01-31 14:05:12;4.0;30.0;\r\n"
                                                           "2025-01-31 14:05:13;0.5;20.0;\r\n"
                                                           "2025-01-31 14:05:23;1.5;50.0;\r\n");
  ASSERT_EQ(run_report(*dir, {"results_2025-01-31_14-05-09.csv"}), 0);
  // Held by value on purpose: the workbook returned by read_workbook is a temporary that dies at
  // the end of this statement, and a reference into it would dangle.
  const nlohmann::json rows = sheet(read_workbook(*dir / "results_2025-01-31_14-05-09.xlsx"), "Сводка")["rows"];

  EXPECT_EQ(rows[0][1], text_cell("results_2025-01-31_14-05-09.csv"));
  EXPECT_EQ(rows[2][2], text_cell("Ch2: P, kg;m"));
  // Finds a row by its label instead of its position, so adding a row to the summary does not
  // break these checks. A missing label throws, which GoogleTest reports as a failure of this
  // test.
  const auto row_of = [&](const std::string& label) -> const nlohmann::json& {
    for (const nlohmann::json& row : rows) {
      if (row[0] == text_cell(label)) return row;
    }
    throw std::runtime_error("no row " + label);
  };
  // Column 0 holds the labels, so the channel number is also the column index. The record count is
  // 5 even for channel 3: it counts lines in the file, while absent values are counted in a row of
  // their own.
  for (int channel = 1; channel <= 3; ++channel) expect_number(row_of("Записей")[channel], 5, "records");
  expect_number(row_of("Пропущено значений")[1], 0, "missing 1");
  expect_number(row_of("Пропущено значений")[2], 1, "missing 2");
  expect_number(row_of("Пропущено значений")[3], 5, "missing 3");
  expect_number(row_of("Минимум")[1], -2.25, "min 1");
  expect_time(row_of("Время минимума")[1], "2025-01-31 14:05:10", "when min 1");
  expect_number(row_of("Максимум")[1], 4.0, "max 1");
  expect_time(row_of("Время максимума")[1], "2025-01-31 14:05:12", "when max 1");
  // 1.5 - 2.25 + 4.0 + 0.5 + 1.5 is 5.25. These values are exact in binary, so the sum carries no
  // rounding, and the division is left to the compiler to give the same nearest double to 1.05.
  expect_number(row_of("Среднее")[1], 5.25 / 5, "mean 1");
  expect_number(row_of("Минимум")[2], 10.0, "min 2");
  expect_time(row_of("Время минимума")[2], "2025-01-31 14:05:09", "when min 2");
  expect_number(row_of("Максимум")[2], 50.0, "max 2");
  expect_time(row_of("Время максимума")[2], "2025-01-31 14:05:23", "when max 2");
  // The mean divides by the values present, not by the records: 10 + 30 + 20 + 50 is 110, over 4
  // gives 27.5. Dividing by 5 would give 22.
  expect_number(row_of("Среднее")[2], 27.5, "mean 2");
  // With no values there is no minimum, maximum or mean, and no time at which they occurred. The
  // cells stay empty, so that a reader cannot mistake a 0 for a measurement.
  for (const char* label : {"Минимум", "Время минимума", "Максимум", "Время максимума", "Среднее"}) {
    EXPECT_TRUE(row_of(label)[3].is_null()) << label << " of a channel without values";
  }
  expect_time(row_of("Начало")[1], "2025-01-31 14:05:09", "start");
  expect_time(row_of("Конец")[1], "2025-01-31 14:05:23", "end");
  // The span from 14:05:09 to 14:05:23 is 14 s. It must be a duration cell and not a plain number,
  // which is why the type tag is compared as well.
  EXPECT_EQ(row_of("Длительность")[1], (nlohmann::json{{"t", "duration"}, {"v", 14.0}}));
  expect_number(row_of("Медианный интервал между записями, с")[1], 1.5, "median interval");  // 1, 1, 2, 10
  expect_number(row_of("Наибольший интервал между записями, с")[1], 10, "longest interval");
  // An interval is named by the record before it: the 10 s gap runs from 14:05:13 to 14:05:23 and
  // is listed under its start.
  expect_time(row_of("Наибольший интервал начался")[1], "2025-01-31 14:05:13", "outage");
}

// One chart per channel, its time labels at the bottom of the plot also where the values go below
// zero; printed, each chart whole on a landscape page one page wide, as is the summary.
TEST_F(Report, TheChartSheetHoldsOneChartPerChannelOverTheData) {
  // Channel 1 starts at -1.0, so the zero line lies inside the plot. That is the case in which
  // time labels drawn at zero would run through the curve.
  write_file(*dir / "results_a.csv",
             header + "2025-01-31 14:05:09;-1.0;2.0;3.0\r\n2025-01-31 14:05:10;4.0;5.0;6.0\r\n");
  ASSERT_EQ(run_report(*dir, {"results_a.csv"}), 0);
  const nlohmann::json book = read_workbook(*dir / "results_a.xlsx");
  const nlohmann::json& charts = sheet(book, "График");
  // The chart sheet is the one shown when the workbook is opened.
  EXPECT_TRUE(charts["active"].get<bool>());
  ASSERT_EQ(charts["charts"].size(), 3u);
  const char* titles[] = {"Ch1: T, °C", "Ch2: P, kg;m", "Ch3: Level \"A\", m"};
  const char* columns[] = {"B", "C", "D"};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    const nlohmann::json& chart = charts["charts"][channel];
    EXPECT_EQ(chart["kind"], "ScatterChart");
    EXPECT_EQ(chart["title"], titles[channel]);
    // Two records occupy rows 2 and 3. The expected value is an array of exactly one series, so an
    // extra series in a chart fails too. The charts share the time column A and differ only in the
    // value column.
    EXPECT_EQ(chart["series"], (nlohmann::json::array({{{"x", "'Данные'!$A$2:$A$3"},
                                                        {"y", std::string("'Данные'!$") + columns[channel] + "$2:$" +
                                                                  columns[channel] + "$3"}}})));
    // Two settings work together here: the crossing point puts the value axis's low end at the
    // time axis, and "low" keeps the labels there, both independent of where zero falls.
    EXPECT_EQ(chart["x_axis"]["crosses"], "min");
    EXPECT_EQ(chart["x_axis"]["labels"], "low");
  }
  // A height of 0 means as many pages as needed. Only the width is forced to one page, so long
  // content is not shrunk to fit a single sheet of paper.
  const nlohmann::json landscape_page_wide = {
      {"orientation", "landscape"}, {"fit_to_page", true}, {"fit_to_width", 1}, {"fit_to_height", 0}};
  nlohmann::json chart_page = landscape_page_wide;
  // Two breaks divide three charts into one per page. They must fall between the charts, so a
  // change to the charts' height or spacing in rows changes these numbers too.
  chart_page["row_breaks"] = {22, 44};
  EXPECT_EQ(charts["page"], chart_page);
  nlohmann::json summary_page = landscape_page_wide;
  // Written as an explicit empty array, because assigning {} would give JSON null, which does not
  // compare equal to [].
  summary_page["row_breaks"] = nlohmann::json::array();
  EXPECT_EQ(sheet(book, "Сводка")["page"], summary_page);
}

// A long recording's charts plot a min/max reduction from a hidden sheet that keeps every spike.
TEST_F(Report, ALongRecordingsChartsKeepEveryPeakAndDip) {
  // 30000 records at one per second last 8 h 20 min, so all of them fit in the one date written
  // below.
  constexpr int records = 30000;
  // The spikes include positions close to both ends of the recording, record 5 and record 29998,
  // where an error in the first or last bucket would lose them.
  const std::set<int> peaks{1234, 17001, 29998};
  const std::set<int> dips{5, 20002};
  std::ofstream csv(*dir / "results_long.csv", std::ios::binary);
  csv << header;
  for (int i = 0; i < records; ++i) {
    const double wave = std::sin(i / 500.0);
    // A spike's value carries its record number: record 1234 becomes 1334 and record 20002 becomes
    // -20102. The sine stays within -1 to 1, so a magnitude of 100 or more identifies a spike, and
    // subtracting 100 gives the record back.
    const double spiked = peaks.count(i) ? 100.0 + i : dips.count(i) ? -100.0 - i : wave;
    csv << "2025-01-31 " << fmt_two(i / 3600 % 24) << ":" << fmt_two(i / 60 % 60) << ":" << fmt_two(i % 60) << ";"
        << spiked << ";" << wave << ";" << (i % 7 ? "1.0" : "") << "\r\n";
  }
  // The stream is closed before the program starts. Otherwise the last lines could still be in the
  // buffer, and the program would read a shortened file.
  csv.close();
  ASSERT_EQ(run_report(*dir, {"results_long.csv"}), 0);

  const nlohmann::json book = read_workbook(*dir / "results_long.xlsx");
  EXPECT_EQ(sheet(book, "Данные")["rows"].size(), records + 1u);
  const nlohmann::json& points = sheet(book, "График (точки)");
  EXPECT_EQ(points["state"], "hidden");
  // Each bucket contributes at most its minimum and its maximum, plus one header row. This is the
  // bound that keeps a chart small however long the recording is.
  EXPECT_LE(points["rows"].size(), 2 * chart_buckets + 1);
  const nlohmann::json& chart = sheet(book, "График")["charts"][0];
  const std::size_t last = points["rows"].size();
  std::size_t kept_points = 0;
  // Counts the points of channel 1 alone. The sheet is as long as its longest column, and channels
  // with missing values may have fewer points, so the row count cannot stand in for the length of
  // a series.
  for (std::size_t row = 1; row < last; ++row) kept_points += points["rows"][row][1].is_object() ? 1 : 0;
  // The points start in row 2, so n of them end in row n + 1. The series must stop there, and not
  // run on into empty cells below.
  EXPECT_EQ(chart["series"][0]["x"], "'График (точки)'!$A$2:$A$" + std::to_string(kept_points + 1));
  EXPECT_EQ(chart["series"][0]["y"], "'График (точки)'!$B$2:$B$" + std::to_string(kept_points + 1));

  std::set<int> extremes_kept;
  std::string previous_time;
  for (std::size_t row = 1; row <= kept_points; ++row) {
    const std::string time = points["rows"][row][0]["v"];
    // Equal times are allowed, only a step backwards fails. Drawn in the wrong order, a line chart
    // would double back on itself.
    EXPECT_LE(previous_time, time) << "points out of order";
    previous_time = time;
    // The reader delivers numbers as text, so the value is parsed here before use.
    const double value = std::strtod(points["rows"][row][1]["v"].get<std::string>().c_str(), nullptr);
    if (std::fabs(value) >= 100) extremes_kept.insert(static_cast<int>(std::fabs(value) - 100));
  }
  std::set<int> spikes = peaks;
  spikes.insert(dips.begin(), dips.end());
  // Comparing whole sets checks both directions: no spike was dropped by the reduction, and no
  // value of that size appeared that was not in the recording.
  EXPECT_EQ(extremes_kept, spikes);
}

// The last line has four fields that all parse, yet it has no line end. Its final "6" may be the
// beginning of a longer number, so the line end alone decides whether the record is complete.
TEST_F(Report, AFileStillBeingWrittenConvertsWithoutItsIncompleteLastLine) {
  write_file(*dir / "results_live.csv", header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n2025-01-31 14:05:10;4.0;5.0;6");
  ASSERT_EQ(run_report(*dir, {"results_live.csv"}), 0);
  EXPECT_EQ(read_file(*dir / "report.out"),
            "results_live.csv -> results_live.xlsx: записей 1\n"
            "  Последняя строка ещё записывалась (запись идёт) и пропущена.\n");
  // The header and the one finished record.
  EXPECT_EQ(sheet(read_workbook(*dir / "results_live.xlsx"), "Данные")["rows"].size(), 2u);
}

// A bad line refuses the whole file; records before it are not converted either. The message has
// to name the file, the line and the reason, so the exact text is compared.
TEST_F(Report, AFileThatIsNotAResultsFileGetsItsNameAndLineAndNoWorkbook) {
  const std::string good = "2025-01-31 14:05:09;1.0;2.0;3.0\r\n";
  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"", "results_x.csv: файл пуст"},
      {"a;b;c\r\n" + good,
       "results_x.csv, строка 1: это не файл результатов: первая строка должна быть заголовком «Date Time;Ch1: …;Ch2: "
       "…;Ch3: …»"},
      {header + good + "2025-02-30 14:05:09;1.0;2.0;3.0\r\n",
       "results_x.csv, строка 3: неверная метка времени \"2025-02-30 14:05:09\", ожидается вида 2025-01-31 14:05:09"},
      {header + good + good + "2025-01-31 14:05:09;1,5;2.0;3.0\r\n",
       "results_x.csv, строка 4: в канале 1 не число: \"1,5\""},
      {header + "2025-01-31 14:05:09;1.0;2.0\r\n", "results_x.csv, строка 2: ожидалось 4 поля через «;», найдено 3"},
      {header + "2025-01-31 14:05:09;1.0;2.0;nan\r\n", "results_x.csv, строка 2: в канале 3 не число: \"nan\""},
      {header + "2025-01-31 14:05:09;1.0;2\"0;3.0\r\n", "results_x.csv, строка 2: кавычка внутри поля без кавычек"},
      {header + good + "2025-01-31 14:05:09;1.0;2.0;3.0\r" + good,
       "results_x.csv, строка 3: возврат каретки (CR) без перевода строки (LF)"},
      {header + good + "\r\n" + good, "results_x.csv, строка 3: пустая строка внутри файла"},
      {header + "1899-12-31 23:59:59;1.0;2.0;3.0\r\n",
       "results_x.csv, строка 2: неверная метка времени \"1899-12-31 23:59:59\", ожидается вида 2025-01-31 14:05:09"},
      {header + "0000-01-01 00:00:00;1.0;2.0;3.0\r\n",
       "results_x.csv, строка 2: неверная метка времени \"0000-01-01 00:00:00\", ожидается вида 2025-01-31 14:05:09"},
      {header + "2016-12-31 23:59:60;1.0;2.0;3.0\r\n",
       "results_x.csv, строка 2: неверная метка времени \"2016-12-31 23:59:60\", ожидается вида 2025-01-31 14:05:09"},
      {"\xFF\xFE"
       "D\0a\0",
       "results_x.csv, строка 1: это не файл результатов: первая строка должна быть заголовком "
       "«Date Time;Ch1: …;Ch2: …;Ch3: …»"},
  };
  for (const auto& c : cases) {
    // Removes a workbook left by an earlier case, so that the check for its absence below speaks
    // about this case alone. Removing a file that is not there is no error.
    fs::remove(*dir / "results_x.xlsx");
    write_file(*dir / "results_x.csv", c.content);
    EXPECT_EQ(run_report(*dir, {"results_x.csv"}), 1) << c.message;
    EXPECT_EQ(read_file(*dir / "report.out"), "Не удалось преобразовать: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(*dir / "results_x.xlsx")) << c.message;
    // The workbook is built under a temporary name ending in .part, and a refused file must not
    // leave that behind either.
    for (const auto& entry : fs::directory_iterator(*dir)) {
      EXPECT_FALSE(entry.path().string().ends_with(".part")) << c.message;
    }
  }
}

// A link planted where a workbook is written is never written through: a link at the workbook's
// name is replaced by the workbook, and the library creates its file only new, so that a link at
// the temporary name (an attacker who guessed it) makes the conversion fail instead.
TEST_F(Report, APlantedLinkIsNeverWrittenThrough) {
  write_file(*dir / "victim", "precious");
  write_file(*dir / "results_a.csv", header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n");
  // The workbook's own name already exists as a link to the file that has to survive.
  fs::create_symlink(*dir / "victim", *dir / "results_a.xlsx");
  ASSERT_EQ(run_report(*dir, {"results_a.csv"}), 0) << read_file(*dir / "report.out");
  EXPECT_EQ(read_file(*dir / "victim"), "precious");
  // symlink_status looks at the entry itself and does not follow it. If the link were still in
  // place it would be reported as a link, even though its target is a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*dir / "results_a.xlsx")));
  EXPECT_EQ(sheet(read_workbook(*dir / "results_a.xlsx"), "Данные")["rows"].size(), 2u);

  // Runs once with a link to an existing file and once with a link to nothing. The second matters
  // because opening a dangling link for writing would normally create its target.
  for (const bool dangling : {false, true}) {
    const fs::path planted = *dir / (dangling ? "dangling.xlsx.part" : "guessed.xlsx.part");
    fs::create_symlink(*dir / (dangling ? "nowhere" : "victim"), planted);
    // Calls libxlsxwriter directly, since the program's temporary name cannot be known beforehand.
    // This pins a property of the library the program is linked with, so replacing the library by
    // one that opens existing files would show up here.
    lxw_workbook* workbook = workbook_new(planted.c_str());
    ASSERT_NE(workbook, nullptr);
    ASSERT_NE(workbook_add_worksheet(workbook, nullptr), nullptr);
    // The refusal comes from closing, because that is when the library creates the output file.
    // Creating the workbook and adding a sheet succeed even with the link in place.
    EXPECT_EQ(workbook_close(workbook), LXW_ERROR_CREATING_XLSX_FILE) << planted;
    EXPECT_EQ(read_file(*dir / "victim"), "precious");
    EXPECT_FALSE(fs::exists(*dir / "nowhere"));
  }
}

// Four cases in one folder: no workbook, an older one, a newer one, and a CSV whose name does not
// begin with "results_". Only the first two are to be converted.
TEST_F(Report, WithoutArgumentsConvertsEveryResultsFileWhoseWorkbookIsMissingOrOlder) {
  const std::string csv = header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n";
  for (const char* name : {"results_new.csv", "results_stale.csv", "results_done.csv", "other.csv"}) {
    write_file(*dir / name, csv);
  }
  // These are not real workbooks. The text "kept" shows later whether the file was touched, and
  // the stale one has to become readable by the workbook reader.
  write_file(*dir / "results_stale.xlsx", "old");
  write_file(*dir / "results_done.xlsx", "kept");
  // Times are set relative to a CSV's own time stamp and an hour to either side. The files are
  // written moments apart, so without this the order would hang on the resolution of the file
  // system's clock.
  const auto now = fs::last_write_time(*dir / "results_new.csv");
  fs::last_write_time(*dir / "results_stale.xlsx", now - 1h);
  fs::last_write_time(*dir / "results_done.xlsx", now + 1h);

  ASSERT_EQ(run_report(*dir, {}), 0);
  EXPECT_EQ(read_file(*dir / "report.out"),
            "results_new.csv -> results_new.xlsx: записей 1\nresults_stale.csv -> results_stale.xlsx: записей 1\n");
  EXPECT_EQ(read_file(*dir / "results_done.xlsx"), "kept");
  EXPECT_EQ(sheet(read_workbook(*dir / "results_stale.xlsx"), "Данные")["rows"].size(), 2u);
  EXPECT_FALSE(fs::exists(*dir / "other.xlsx"));

  // Both results files now have a current workbook, so a second run finds no work. That is a
  // success with a message, not an error. It uses another output name to keep its capture
  // separate.
  ASSERT_EQ(run_report(*dir, {}, "again"), 0);
  EXPECT_NE(read_file(*dir / "again.out").find("нет файлов результатов без книги"), std::string::npos);
}

// A sheet has 1048576 rows and the header takes one, so 1048575 records fit on the first sheet.
// The other 25 go to a second sheet with its own header.
TEST_F(Report, PastAMillionRecordsTheDataContinueOnASecondSheet) {
  constexpr std::size_t records = 1048575 + 25;
  {
    // The inner scope ends the stream's life, which flushes and closes the file before the program
    // reads it.
    std::ofstream csv(*dir / "results_big.csv", std::ios::binary);
    csv << header;
    for (std::size_t i = 0; i < records; ++i) {
      // Each value is the record's index plus a half, so a record found in the workbook tells its
      // own position. At one record per second the file spans just over twelve days and stays
      // inside January.
      csv << "2025-01-" << fmt_two(1 + i / 86400) << " " << fmt_two(i / 3600 % 24) << ":" << fmt_two(i / 60 % 60) << ":"
          << fmt_two(i % 60) << ";" << i << ".5;;1.0\r\n";
    }
  }
  ASSERT_EQ(run_report(*dir, {"results_big.csv"}), 0);

  const fs::path workbook = *dir / "results_big.xlsx";
  // Reads back only a few rows instead of over a million. The range deliberately asks for one row
  // past the end, and getting two rows instead of three shows that the sheet stops at its last
  // possible row.
  const nlohmann::json first = read_workbook(workbook, {"--rows", "Данные", "1048575", "1048577"});
  EXPECT_EQ(first["sheets"][0], (nlohmann::json{{"name", "Данные"}, {"dimensions", "A1:D1048576"}}));
  EXPECT_EQ(first["sheets"][1], (nlohmann::json{{"name", "Данные (2)"}, {"dimensions", "A1:D26"}}));
  ASSERT_EQ(first["rows"].size(), 2u);  // the sheet ends at Excel's last row
  // Row 1048576 holds record index 1048574: one less for the header and one less for counting from
  // 0. The next index, 1048575, must open the second sheet, with none lost or repeated at the
  // seam.
  expect_number(first["rows"][1][1], 1048574.5, "the last record of the first sheet");

  const nlohmann::json second = read_workbook(workbook, {"--rows", "Данные (2)", "1", "26"});
  ASSERT_EQ(second["rows"].size(), 26u);
  // The header is repeated, so the second sheet can be read by itself.
  EXPECT_EQ(second["rows"][0][0], text_cell("Date Time"));
  expect_number(second["rows"][1][1], 1048575.5, "the first record of the second sheet");
  expect_number(second["rows"][25][1], 1048599.5, "the last record");
  EXPECT_TRUE(second["rows"][25][2].is_null());
}

// What an editor does when it saves a results file again changes nothing in the workbook.
TEST_F(Report, AFileReSavedByAnEditorConvertsLikeTheOriginal) {
  const std::string records = "2025-01-31 14:05:09;1.5;;3.0\r\n2025-01-31 14:05:10;-2.25;2.0;\r\n";
  // Turns CR LF into LF and leaves everything else alone, so the variants differ from the original
  // only in what their description says.
  const auto lf_only = [](std::string text) { return std::regex_replace(text, std::regex("\r\n"), "\n"); };
  const struct {
    const char* change;
    std::string content;
  } cases[] = {
      {"a byte-order mark", "\xEF\xBB\xBF" + header + records},
      {"LF line ends", lf_only(header + records)},
      {"an empty line at the end", header + records + "\r\n"},
      {"all three", "\xEF\xBB\xBF" + lf_only(header + records) + "\n\n"},
  };
  // The untouched file is converted by the same program and serves as the reference, so this test
  // does not restate what a correct sheet looks like.
  write_file(*dir / "results_original.csv", header + records);
  ASSERT_EQ(run_report(*dir, {"results_original.csv"}), 0);
  const nlohmann::json original = sheet(read_workbook(*dir / "results_original.xlsx"), "Данные")["rows"];
  for (const auto& c : cases) {
    write_file(*dir / "results_saved.csv", c.content);
    ASSERT_EQ(run_report(*dir, {"results_saved.csv"}), 0) << c.change << ": " << read_file(*dir / "report.out");
    EXPECT_EQ(read_file(*dir / "report.out"), "results_saved.csv -> results_saved.xlsx: записей 2\n") << c.change;
    // Compares the data sheet only, since the summary carries the name of the source file, which
    // differs.
    EXPECT_EQ(sheet(read_workbook(*dir / "results_saved.xlsx"), "Данные")["rows"], original) << c.change;
  }
}

// Titles pasted from elsewhere into config.json reach the header: the workbook still opens, with
// the characters XML does not allow replaced and an overlong title cut where Excel cuts.
TEST_F(Report, TitlesWithCharactersXmlDoesNotAllowStillMakeAWorkbookThatOpens) {
  // The prefix and the 40000 letters are plain ASCII, so cutting by bytes with substr below equals
  // cutting by characters.
  const std::string long_title = "Ch3: " + std::string(40000, 'x');
  // Channel 1 contains a vertical tab. Its literal is split after \x0b because the following "b"
  // is a hexadecimal digit and would be taken into the escape. Channel 2 holds U+FFFE and U+FFFF,
  // which are valid UTF-8 but not allowed in XML, and then two bytes that are not UTF-8.
  write_file(*dir / "results_t.csv",
             "Date Time;Ch1: line\x0b"
             "break, °C;Ch2: \xEF\xBF\xBE\xEF\xBF\xBF, \xD2\xE5;" +
                 long_title + "\r\n2025-01-31 14:05:09;1.0;2.0;3.0\r\n");
  ASSERT_EQ(run_report(*dir, {"results_t.csv"}), 0) << read_file(*dir / "report.out");
  // Standard error must stay empty, so a warning printed about the titles would fail here even if
  // the workbook opened.
  EXPECT_EQ(read_file(*dir / "report.err"), "");
  const nlohmann::json book = read_workbook(*dir / "results_t.xlsx");
  const nlohmann::json& titles = sheet(book, "Данные")["rows"][0];
  EXPECT_EQ(titles[1], text_cell("Ch1: line\uFFFDbreak, °C"));
  // The two forbidden characters become one replacement each, although each takes three bytes. The
  // two stray bytes are also replaced one by one, which makes four in total.
  EXPECT_EQ(titles[2], text_cell("Ch2: \uFFFD\uFFFD, \uFFFD\uFFFD"));
  const std::string cut = titles[3]["v"];
  // 32766 characters and the ellipsis make 32767, the most a cell can hold. The ellipsis counts as
  // one character there, though it is three bytes in UTF-8.
  EXPECT_EQ(cut, long_title.substr(0, 32766) + "…");
  const nlohmann::json& chart = sheet(book, "График")["charts"][2];
  const std::string chart_title = chart["title"];
  // Chart titles have a much shorter limit, 255 characters, so the same title is cut a second
  // time: 254 and the ellipsis.
  EXPECT_EQ(chart_title, long_title.substr(0, 254) + "…");
  // The series name goes into the chart as well and has to be cut in the same way as the title.
  EXPECT_EQ(chart["series_names"][0], chart_title);
  EXPECT_EQ(sheet(book, "График")["charts"][0]["title"], "Ch1: line\uFFFDbreak, °C");
}

// The time stamp `seconds` after 2025-01-01 00:00:00 (within the month).
std::string stamp(long long seconds) {
  // The argument must lie from 0 up to 31 days, 2678399. A negative one would turn into a huge
  // unsigned number and a larger one into a day past the 31st. For example, 93784 is one day, 2 h,
  // 3 min and 4 s, giving "2025-01-02 02:03:04".
  const auto at = static_cast<std::size_t>(seconds);
  return "2025-01-" + fmt_two(1 + at / 86400) + " " + fmt_two(at / 3600 % 24) + ":" + fmt_two(at / 60 % 60) + ":" +
         fmt_two(at % 60);
}

// The summary's row whose label is `label`.
const nlohmann::json& summary_row(const nlohmann::json& rows, const std::string& label) {
  // Returns a reference into `rows`, so the caller must keep the workbook alive while using it. A
  // label that is not there throws and fails the test, where returning an empty row could hide a
  // misspelling.
  for (const nlohmann::json& row : rows) {
    if (row[0] == text_cell(label)) return row;
  }
  throw std::runtime_error("no row " + label);
}

// Daylight-saving time ends: the clock goes back an hour in the middle of a long recording.
TEST_F(Report, AClockThatGoesBackIsReportedAndTheChartsStayInTimeOrder) {
  std::ofstream csv(*dir / "results_dst.csv", std::ios::binary);
  csv << header;
  const long long start = 2 * 3600;  // 02:00:00-03:39:59 at 1 s, then back to 02:40:00-04:19:59
  // Values count up from 0.5 in the first pass. The second pass uses negative ones, so the two
  // records that share a time stamp between 02:40:00 and 03:39:59 can still be told apart.
  for (long long i = 0; i < 6000; ++i) csv << stamp(start + i) << ";" << i << ".5;1.0;\r\n";
  // Starting 2400 s after the first pass began, while that pass ended 5999 s after it, makes a
  // step of 3599 s back. It is one second short of an hour because the clock also advanced by one
  // interval.
  for (long long i = 0; i < 6000; ++i) csv << stamp(start + 2400 + i) << ";-" << i << ".5;1.0;\r\n";
  csv.close();
  ASSERT_EQ(run_report(*dir, {"results_dst.csv"}), 0);

  const nlohmann::json book = read_workbook(*dir / "results_dst.xlsx");
  const nlohmann::json& rows = sheet(book, "Сводка")["rows"];
  expect_time(summary_row(rows, "Начало")[1], "2025-01-01 02:00:00", "start");
  expect_time(summary_row(rows, "Конец")[1], "2025-01-01 04:19:59", "end");
  // From the earliest to the latest time, 02:00:00 to 04:19:59, is 8399 s. The 12000 records took
  // longer than that, because an hour of clock time occurs twice.
  EXPECT_EQ(summary_row(rows, "Длительность")[1], (nlohmann::json{{"t", "duration"}, {"v", 8399.0}}));
  expect_number(summary_row(rows, "Время в файле идёт назад, раз")[1], 1, "steps back");
  expect_number(summary_row(rows, "Наибольший шаг времени назад, с")[1], 3599, "largest step back");
  // Records are numbered from 1, and the one named is the first after the step: 6000 records
  // precede it.
  expect_number(summary_row(rows, "Наибольший шаг назад: номер записи")[1], 6001, "where");
  expect_time(summary_row(rows, "Наибольший шаг назад: время до него")[1], "2025-01-01 03:39:59", "before");
  expect_time(summary_row(rows, "Наибольший шаг назад: время после него")[1], "2025-01-01 02:40:00", "after");

  // Above 10,000 records the reduction spans the whole recording, its points in time order.
  const nlohmann::json& points = sheet(book, "График (точки)")["rows"];
  // The lower bound makes sure that the order check below has plenty of points to look at, and
  // does not pass on a nearly empty sheet.
  EXPECT_GT(points.size(), 2000u);
  std::string previous;
  for (std::size_t row = 1; row < points.size(); ++row) {
    // Rows without a time carry no point, so they take no part in the order. `previous` keeps the
    // last real time across them.
    if (!points[row][0].is_object()) continue;
    const std::string time = points[row][0]["v"];
    EXPECT_LE(previous, time) << "row " << row;
    previous = time;
  }
}

// A silence of two hours in a recording made every 10 s must interrupt the curve. A straight line
// drawn across it would suggest measurements that do not exist.
TEST_F(Report, AnOutageIsAGapInEveryChartAndTheAxisFitsTheData) {
  std::string csv = header;
  const long long start = 8 * 3600 + 17;  // 08:00:17, every 10 s, a two-hour outage after the 30th record
  for (long long i = 0; i < 60; ++i) {
    // Records 30 and later are moved by 7200 s on top of their usual 10 s step. Record 29 is thus
    // at 08:05:07 and record 30 at 10:05:17.
    csv += stamp(start + 10 * i + (i >= 30 ? 7200 : 0)) + ";" + std::to_string(i) + ".0;2.0;3.0\r\n";
  }
  write_file(*dir / "results_gap.csv", csv);
  ASSERT_EQ(run_report(*dir, {"results_gap.csv"}), 0);

  const nlohmann::json book = read_workbook(*dir / "results_gap.xlsx");
  const nlohmann::json& points = sheet(book, "График (точки)")["rows"];
  // The header, 60 records and one empty row for the gap. A recording this short is not reduced,
  // but it still needs the helper sheet, because the data sheet has no empty row to break the
  // line.
  ASSERT_EQ(points.size(), 1u + 60 + 1);
  // Rows 1 to 30 are the records before the outage, so the empty one is at index 31. Both its time
  // and its value must be missing.
  EXPECT_TRUE(points[31][0].is_null() && points[31][1].is_null()) << "no empty point in the gap";
  expect_time(points[30][0], "2025-01-01 08:05:07", "before the gap");
  expect_time(points[32][0], "2025-01-01 10:05:17", "after the gap");
  const nlohmann::json& chart = sheet(book, "График")["charts"][0];
  // The range runs through the empty row, and the setting checked next tells the chart to leave
  // blanks open instead of joining their neighbours or drawing zero.
  EXPECT_EQ(chart["series"][0]["x"], "'График (точки)'!$A$2:$A$62");
  EXPECT_EQ(chart["blanks"], "gap");
  // 08:00:17-10:10:07: labels every 15 minutes from 08:00 to 10:15, as hours and minutes.
  const nlohmann::json& axis = chart["x_axis"];
  // Excel counts time in days, and 45658 is 2025-01-01. Hours are fractions of 24, so 10.25 / 24
  // is 10:15 and the step 0.25 / 24 is fifteen minutes.
  EXPECT_DOUBLE_EQ(axis["min"].get<double>(), 45658 + 8.0 / 24);
  EXPECT_DOUBLE_EQ(axis["max"].get<double>(), 45658 + 10.25 / 24);
  EXPECT_DOUBLE_EQ(axis["step"].get<double>(), 0.25 / 24);
  EXPECT_EQ(axis["format"], "hh:mm");
}

// With labels only seconds apart, hours and minutes alone would print the same text many times
// over.
TEST_F(Report, AShortRecordingsAxisShowsSeconds) {
  write_file(*dir / "results_s.csv", header +
                                         "2025-01-31 14:05:09;1.0;2.0;3.0\r\n2025-01-31 14:05:19;1.0;2.0;3.0\r\n"
                                         "2025-01-31 14:05:29;1.0;2.0;3.0\r\n");
  ASSERT_EQ(run_report(*dir, {"results_s.csv"}), 0);
  const nlohmann::json book = read_workbook(*dir / "results_s.xlsx");
  const nlohmann::json& axis = sheet(book, "График")["charts"][1]["x_axis"];
  EXPECT_EQ(axis["format"], "hh:mm:ss");
  // 14:05:09-14:05:29: labels every 5 s from 14:05:05 to 14:05:30.
  EXPECT_DOUBLE_EQ(axis["step"].get<double>() * 86400, 5.0);
  // 45688 is 2025-01-31 in Excel's day count. The tolerance of 1e-9 days is under a tenth of a
  // millisecond: enough for rounding in the division, far too little to hide a label in the wrong
  // second.
  EXPECT_NEAR(axis["min"].get<double>(), 45688 + (14 * 3600 + 5 * 60 + 5) / 86400.0, 1e-9);
  EXPECT_NEAR(axis["max"].get<double>(), 45688 + (14 * 3600 + 5 * 60 + 30) / 86400.0, 1e-9);
}

// Writes a results file of `records` records.
void write_results(const fs::path& file, std::size_t records) {
  std::ofstream csv(file, std::ios::binary);
  csv << header;
  for (std::size_t i = 0; i < records; ++i) {
    csv << stamp(static_cast<long long>(i)) << ";" << i << ".25;-" << i << ".5;1.0\r\n";
  }
}

// Disks that refuse the workbook, each in a private mount namespace: a small temporary folder
// (libxlsxwriter's temporary files run out of space while the rows are written, or while they
// are packed) and a read-only folder. The old workbook stays, nothing is left behind, and every
// line said is Russian.
TEST_F(Report, AFullTemporaryFolderOrAReadOnlyFolderLeavesTheOldWorkbook) {
  // Mounting needs rights that some systems and containers do not grant. There the test is skipped
  // and not failed, since nothing about the program has been shown.
  if (!namespaces_available()) GTEST_SKIP() << "the kernel refuses user and mount namespaces here";
  // Where the output fits is set separately from where the temporary files go. The two small sizes
  // leave the target folder writable, while the last case gives ample temporary space and makes
  // only the target read-only.
  const struct {
    const char* where;
    std::string temporary_size;
    bool read_only;
    std::string message;
  } cases[] = {
      {"rows", "256k", false, "не удаётся записать временные файлы книги (во временной папке нет места?)"},
      {"packing", "8m", false, "не удаётся записать временные файлы книги (во временной папке нет места?)"},
      {"read-only folder", "64m", true, "не удаётся создать файл книги (нет прав или нет места?)"},
  };
  // Empty folders that serve as mount points. Each case mounts over them anew inside its own
  // namespace, so one case's disks do not carry over to the next.
  fs::create_directories(*dir / "disk");
  fs::create_directories(*dir / "temporary");
  write_results(*dir / "results_big.csv", 30000);
  for (const auto& c : cases) {
    const std::string disk = shell_quote((*dir / "disk").string());
    const std::string temporary = shell_quote((*dir / "temporary").string());
    // The order matters: the results file and the old workbook are copied in before the remount
    // makes the folder read-only. The program's status is saved first, because ls and cat would
    // overwrite it, and the script ends with that status.
    const std::string script =
        "mount -t tmpfs -o size=64m tmpfs " + disk + " && mount -t tmpfs -o size=" + c.temporary_size + " tmpfs " +
        temporary + " && cp results_big.csv " + disk + " && printf old >" + disk + "/results_big.xlsx" +
        (c.read_only ? " && mount -o remount,ro " + disk : "") + " && cd " + disk + " && TMPDIR=" + temporary + " " +
        shell_quote(REPORT_PATH) + " results_big.csv; status=$?; ls -a; cat results_big.xlsx; echo; exit $status";
    const process report = start_in_mount_namespace(script, *dir, "report");
    ASSERT_EQ(wait_for_exit(report, ample), 1) << c.where << ": " << read_file(report->output);
    // After the message come the listing and the old workbook's content. Since ls -a names
    // everything in the folder, any leftover file would add a line and fail the comparison.
    EXPECT_EQ(read_file(report->output), "Не удалось преобразовать: results_big.xlsx: " + c.message +
                                             "\n.\n..\nresults_big.csv\nresults_big.xlsx\nold\n")
        << c.where;
    // Anything a library prints by itself would land here, so an empty stream shows that the
    // message above is all the user gets.
    EXPECT_EQ(read_file(report->errors), "") << c.where;
  }
}

// The temporary workbook ("kalmeno-report-<unguessable>.xlsx.part") in `dir`, or an empty path.
fs::path temporary_workbook(const fs::path& dir) {
  // Returns the first match, which suffices because a test runs one conversion at a time in its
  // folder. The middle of the name is not predictable, so only its beginning and end are compared.
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("kalmeno-report-") && name.ends_with(".xlsx.part")) return entry.path();
  }
  return {};
}

// Ctrl+C or SIGTERM while the workbook is being written: the temporary file goes, the old
// workbook stays.
TEST_F(Report, AnInterruptDuringTheWriteRemovesTheTemporaryFile) {
  // Large enough that writing the workbook takes a while. With a small file the program could
  // finish before the signal reaches it.
  write_results(*dir / "results_big.csv", 400000);
  for (const int signal : {SIGINT, SIGTERM}) {
    // Written afresh for each signal, so the second round does not depend on what the first left.
    write_file(*dir / "results_big.xlsx", "old");
    // Started without waiting, unlike run_report, as the test has to act while the program runs.
    // The loop below uses a 1 ms wait as both its pause and its check that the program is still
    // alive.
    const process report = start_process({REPORT_PATH, "results_big.csv"}, *dir, "report");
    // The temporary workbook appears when the sheets are packed, which takes seconds.
    fs::path partial;
    while (partial.empty() && !wait_for_exit(report, 1ms)) partial = temporary_workbook(*dir);
    // No exit status yet means the process is still running. Without this check, a conversion that
    // finished early would let the test send a signal to a process that is gone.
    ASSERT_FALSE(report->exit_status.has_value()) << "the conversion ended before it could be interrupted";
    kill(report->pid, signal);
    // The program handles the signal and exits with status 1 after cleaning up.
    ASSERT_EQ(wait_for_exit(report, ample), 1) << signal;
    EXPECT_EQ(read_file(report->output),
              "\nПреобразование прервано. Незаконченная книга удалена, прежние книги не изменены.\n");
    EXPECT_FALSE(fs::exists(partial)) << signal;
    EXPECT_EQ(read_file(*dir / "results_big.xlsx"), "old") << signal;
  }
}

}  // namespace

// One run recorded through outages, a file per stretch, named in any order: one workbook in time
// order, each break a gap in the charts however short, the files and the breaks on "Сводка".
TEST_F(Report, TheFilesOfOneRunBecomeOneWorkbookInTimeOrderWithTheirBreaks) {
  const long long start = 8 * 3600;  // 08:00:00, every 5 s; breaks of 15 s and of almost an hour
  const struct {
    const char* name;
    std::vector<long long> times;
  } files[] = {
      {"results_3.csv", {start + 3600, start + 3605}},
      {"results_1.csv", {start, start + 5, start + 10}},
      {"results_2.csv", {start + 25, start + 30, start + 35}},
  };
  // Keyed by time, so iterating gives the order the merged sheet must have, whatever the order of
  // the files. It also supplies the expected record count, 8.
  std::map<long long, std::string> values_at;
  for (const auto& file : files) {
    std::string csv = header;
    for (const long long time : file.times) {
      // The value is the offset from the start plus a quarter, such as 25.25 for the first record
      // of results_2.csv, which ties each value to its time after merging.
      values_at[time] = std::to_string(time - start) + ".25";
      // One value of channel 2 is left out, in the middle of the second file, to see that an empty
      // cell stays with its own record when the files are joined.
      csv += stamp(time) + ";" + values_at[time] + ";" + (time == start + 30 ? "" : "1.5") + ";-3.0\r\n";
    }
    write_file(*dir / file.name, csv);
  }
  // The files are named out of order, latest first, so the time order below cannot come from the
  // command line.
  ASSERT_EQ(run_report(*dir, {"-o", "run.xlsx", "results_3.csv", "results_1.csv", "results_2.csv"}), 0);
  EXPECT_EQ(read_file(*dir / "report.out"), "файлов 3 -> run.xlsx: записей 8\n");
  const nlohmann::json book = read_workbook(*dir / "run.xlsx");

  const nlohmann::json& data = sheet(book, "Данные")["rows"];
  ASSERT_EQ(data.size(), 1u + values_at.size());
  std::size_t row = 1;
  for (const auto& [time, value] : values_at) {
    const std::string where = "data row " + std::to_string(row + 1);
    expect_time(data[row][0], stamp(time), where);
    expect_number(data[row][1], std::stod(value), where);
    if (time == start + 30) {
      EXPECT_TRUE(data[row][2].is_null()) << where;
    } else {
      expect_number(data[row][2], 1.5, where);
    }
    expect_number(data[row++][3], -3.0, where);
  }

  // The 15 s break is shorter than ten intervals, yet it is a gap: the module was not answering.
  const nlohmann::json& points = sheet(book, "График (точки)")["rows"];
  // The header, eight records and one empty row for each of the two breaks.
  ASSERT_EQ(points.size(), 1u + 8 + 2);
  // Files of 3, 3 and 2 records give points at 1 to 3, 5 to 7 and 9 to 10, leaving 4 and 8 empty.
  // The message adds one to name the row as the sheet numbers it.
  for (const std::size_t empty : {4u, 8u}) EXPECT_TRUE(points[empty][0].is_null()) << "no gap at row " << empty + 1;
  expect_time(points[5][0], stamp(start + 25), "after the first break");
  expect_time(points[9][0], stamp(start + 3600), "after the second break");
  // All three files are one series, ending in row 11, so the curve keeps one colour and one legend
  // entry across the breaks.
  EXPECT_EQ(sheet(book, "График")["charts"][0]["series"][0]["x"], "'График (точки)'!$A$2:$A$11");

  const nlohmann::json& rows = sheet(book, "Сводка")["rows"];
  EXPECT_EQ(rows[0][0], text_cell("Файлов результатов"));
  expect_number(rows[0][1], 3, "files");
  expect_number(rows[3][1], 8, "records");
  // Gives the index of the first row below a heading. The tables follow each other on one sheet
  // and their positions depend on the number of files, so they are searched for.
  const auto listed_after = [&](const std::string& heading) {
    for (std::size_t at = 0; at < rows.size(); ++at) {
      if (rows[at][0] == text_cell(heading)) return at + 1;
    }
    throw std::runtime_error("no table " + heading);
  };
  const std::size_t listed = listed_after("Файл");
  // Listed by time, not in the order of the command line, with the first and last record of each
  // file.
  const struct {
    const char* name;
    long long first, last, records;
  } expected_files[] = {{"results_1.csv", start, start + 10, 3},
                        {"results_2.csv", start + 25, start + 35, 3},
                        {"results_3.csv", start + 3600, start + 3605, 2}};
  for (std::size_t i = 0; i < std::size(expected_files); ++i) {
    const nlohmann::json& line = rows[listed + i];
    const auto& file = expected_files[i];
    EXPECT_EQ(line[0], text_cell(file.name));
    expect_time(line[1], stamp(file.first), file.name);
    expect_time(line[2], stamp(file.last), file.name);
    expect_number(line[3], static_cast<double>(file.records), file.name);
  }
  const std::size_t breaks = listed_after("Перерывы между файлами");
  // Two breaks for three files, and nothing after them: the sheet must end with the second one.
  ASSERT_EQ(rows.size(), breaks + 2);
  // A break runs from the last record of one file to the first record of the next: 10 to 25 is 15
  // s, and 35 to 3600 is 3565 s.
  const long long break_times[][2] = {{start + 10, start + 25}, {start + 35, start + 3600}};
  for (std::size_t i = 0; i < 2; ++i) {
    const nlohmann::json& line = rows[breaks + i];
    EXPECT_EQ(line[0], text_cell("Перерыв " + std::to_string(i + 1)));
    expect_time(line[1], stamp(break_times[i][0]), "break start");
    expect_time(line[2], stamp(break_times[i][1]), "break end");
    EXPECT_EQ(line[3],
              (nlohmann::json{{"t", "duration"}, {"v", static_cast<double>(break_times[i][1] - break_times[i][0])}}));
  }
}

// Files that do not make one workbook (other sensors, a file named twice, files overlapping in
// time), a workbook that cannot be where it is named, or a command line that cannot be used: a
// Russian message (on standard error for the command line) and no workbook.
TEST_F(Report, FilesThatDoNotBelongTogetherOrBadOptionsMakeNoWorkbook) {
  // One folder serves all the cases. The first two files fit together; results_other.csv differs
  // in the title of channel 2. The spans of bench_a and bench_b overlap by five minutes, and
  // bench_c begins in the very second in which bench_b ends. The last four differ in the module
  // named at the end of the file name.
  write_file(*dir / "results_1.csv", header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_2.csv", header + "2025-01-31 15:05:09;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_other.csv", "Date Time;Ch1: T, °C;Ch2: Q, m3/h;Ch3: L, m\r\n");
  write_file(*dir / "results_bench_a.csv",
             header + "2025-01-31 14:00:00;1.0;2.0;3.0\r\n2025-01-31 14:10:00;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_bench_b.csv",
             header + "2025-01-31 14:05:00;1.0;2.0;3.0\r\n2025-01-31 14:15:00;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_bench_c.csv", header + "2025-01-31 14:15:00;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_2025-01-31_16-00-00_id1.csv", header + "2025-01-31 16:00:00;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_2025-01-31_17-00-00_id2.csv", header + "2025-01-31 17:00:00;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_2025-01-31_18-00-00_boiler-id1.csv", header + "2025-01-31 18:00:00;1.0;2.0;3.0\r\n");
  write_file(*dir / "results_2025-01-31_19-00-00_line2-id1.csv", header + "2025-01-31 19:00:00;1.0;2.0;3.0\r\n");
  // A folder with a workbook's name, to see that it is reported as such and not replaced.
  fs::create_directory(*dir / "book.xlsx");
  // A second spelling of results_1.csv. The program has to recognise one file behind different
  // paths, while its message repeats each path as the user typed it.
  const std::string full_path = (*dir / "results_1.csv").string();
  const std::string refused = "Не удалось преобразовать: ";
  // Status 1 means the files or the target do not allow a workbook, and status 2 means the command
  // line itself could not be used. The two also differ in where the message appears.
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } cases[] = {
      {{"-o", "run.xlsx", "results_1.csv", "results_other.csv", "results_2.csv"},
       1,
       refused + "results_other.csv: заголовок не совпадает с заголовком results_1.csv (столбец 3: "
                 "\"Ch2: Q, m3/h\" вместо \"Ch2: P, kg;m\"); в одну книгу сводятся только файлы одних и тех же "
                 "датчиков, книга не создана"},
      {{"-o", "run.xlsx", "results_1.csv", "results_1.csv"},
       1,
       refused + "results_1.csv и results_1.csv — один и тот же файл; назовите каждый файл один раз, книга не создана"},
      {{"-o", "run.xlsx", "./results_1.csv", "results_2.csv", full_path},
       1,
       refused + "./results_1.csv и " + full_path +
           " — один и тот же файл; назовите каждый файл один раз, книга не создана"},
      {{"-o", "run.xlsx", "results_bench_b.csv", "results_bench_a.csv"},
       1,
       refused + "results_bench_a.csv (2025-01-31 14:00:00 — 2025-01-31 14:10:00) и results_bench_b.csv "
                 "(2025-01-31 14:05:00 — 2025-01-31 14:15:00) перекрываются по времени: в одну книгу сводятся "
                 "файлы одной записи, идущие друг за другом, книга не создана"},
      // Spans that only touch: a file of the same recording never begins in the second another ends.
      {{"-o", "run.xlsx", "results_bench_c.csv", "results_bench_b.csv"},
       1,
       refused + "results_bench_b.csv (2025-01-31 14:05:00 — 2025-01-31 14:15:00) и results_bench_c.csv "
                 "(2025-01-31 14:15:00 — 2025-01-31 14:15:00) перекрываются по времени: в одну книгу сводятся "
                 "файлы одной записи, идущие друг за другом, книга не создана"},
      {{"-o", "run.xlsx", "results_1.csv", "results_2025-01-31_16-00-00_id1.csv",
        "results_2025-01-31_17-00-00_id2.csv"},
       1,
       refused + "results_2025-01-31_16-00-00_id1.csv записан модулем 1, а results_2025-01-31_17-00-00_id2.csv — "
                 "модулем 2: в одну книгу сводятся файлы одного модуля, книга не создана"},
      // Modules of two links with the same unit id are two modules.
      {{"-o", "run.xlsx", "results_2025-01-31_18-00-00_boiler-id1.csv", "results_2025-01-31_19-00-00_line2-id1.csv"},
       1,
       refused + "results_2025-01-31_18-00-00_boiler-id1.csv записан модулем boiler-id1, а "
                 "results_2025-01-31_19-00-00_line2-id1.csv — модулем line2-id1: в одну книгу сводятся файлы одного "
                 "модуля, книга не создана"},
      {{"-o", "no-such-folder/x.xlsx", "results_1.csv"},
       1,
       refused + "no-such-folder/x.xlsx: папки no-such-folder нет"},
      {{"-o", "results_2.csv/x.xlsx", "results_1.csv"},
       1,
       refused + "results_2.csv/x.xlsx: results_2.csv — это файл, а не папка"},
      {{"-o", "book.xlsx", "results_1.csv"},
       1,
       refused + "book.xlsx: это папка; назовите файл книги, например book.xlsx/запись.xlsx"},
      {{"-o", "run.xls", "results_1.csv"},
       2,
       "Неверные параметры: имя книги после -o должно оканчиваться на .xlsx: \"run.xls\". Справка: kalmeno-report "
       "--help"},
      {{"-o", "run.xlsx"},
       2,
       "Неверные параметры: после -o КНИГА.xlsx назовите файлы результатов, которые свести в книгу. Справка: "
       "kalmeno-report --help"},
      {{"results_1.csv", "-o"},
       2,
       "Неверные параметры: после -o нужно имя книги, например -o запись.xlsx. Справка: kalmeno-report --help"},
      {{"-o", "a.xlsx", "--output", "b.xlsx", "results_1.csv"},
       2,
       "Неверные параметры: книга после -o называется один раз: все файлы сводятся в одну книгу. Справка: "
       "kalmeno-report --help"},
      {{"--merge", "results_1.csv"},
       2,
       "Неверные параметры: неизвестный параметр: \"--merge\". Справка: kalmeno-report --help"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_report(*dir, c.arguments), c.status) << c.message;
    // Failed conversions are reported on standard output and usage errors on standard error, so
    // the status decides which capture to read.
    const fs::path said = *dir / (c.status == 2 ? "report.err" : "report.out");
    EXPECT_EQ(read_file(said), c.message + "\n");
    // Looks through the folder after each case and not just for run.xlsx, so a workbook under an
    // unexpected name or a leftover temporary file is noticed as well. The folder book.xlsx was
    // put there by the test and is exempt.
    for (const auto& entry : fs::directory_iterator(*dir)) {
      const bool made = entry.path().string().ends_with(".part") ||
                        (entry.path().string().ends_with(".xlsx") && entry.path().filename() != "book.xlsx");
      EXPECT_FALSE(made) << c.message << ": " << entry.path();
    }
  }
}
