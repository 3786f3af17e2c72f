// kalmeno-report end to end: results files in, workbooks out, read back with openpyxl (an
// independent reader, tests/read_workbook.py) down to the bits of every number.
#include "report/report.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>

#include "support.h"

namespace {

// "07" for 7.
std::string fmt_two(std::size_t value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

const std::string header = "Date Time;Ch1: T, °C;\"Ch2: P, kg;m\";\"Ch3: Level \"\"A\"\", m\"\r\n";

// Runs kalmeno-report in `dir` with `arguments`; its exit status.
std::optional<int> run_report(const fs::path& dir, const std::vector<std::string>& arguments,
                              std::string_view name = "report") {
  std::vector<std::string> argv{REPORT_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const process report = start_process(argv, dir, name);
  return wait_for_exit(report, ample);
}

struct Report : testing::Test {
  temp_dir dir = make_temp_dir();
};

TEST_F(Report, DataSheetHoldsTheVeryDoublesRealDateTimesAndEmptyCells) {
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
  EXPECT_EQ(data["freeze"], "A2");
  EXPECT_EQ(data["autofilter"], "A1:D10");
  const nlohmann::json& rows = data["rows"];
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], (nlohmann::json{text_cell("Date Time"), text_cell("Ch1: T, °C"), text_cell("Ch2: P, kg;m"),
                                     text_cell("Ch3: Level \"A\", m")}));
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    const nlohmann::json& row = rows[i + 1];
    const std::string where = "row " + std::to_string(i + 2);
    expect_time(row[0], "2025-01-31 14:05:" + fmt_two(i), where);
    expect_number(row[1], numbers[i].value, where);
    if (i % 2) {
      EXPECT_TRUE(row[2].is_null()) << where;
    } else {
      expect_number(row[2], 50.0, where);
    }
    expect_number(row[3], numbers[std::size(numbers) - 1 - i].value, where);
  }
}

TEST_F(Report, SummaryHasTheFiguresOfASmallKnownRecording) {
  write_file(*dir / "results_2025-01-31_14-05-09.csv", header +
                                                           "2025-01-31 14:05:09;1.5;10.0;\r\n"
                                                           "2025-01-31 14:05:10;-2.25;;\r\n"
                                                           "2025-01-31 14:05:12;4.0;30.0;\r\n"
                                                           "2025-01-31 14:05:13;0.5;20.0;\r\n"
                                                           "2025-01-31 14:05:23;1.5;50.0;\r\n");
  ASSERT_EQ(run_report(*dir, {"results_2025-01-31_14-05-09.csv"}), 0);
  const nlohmann::json rows = sheet(read_workbook(*dir / "results_2025-01-31_14-05-09.xlsx"), "Сводка")["rows"];

  EXPECT_EQ(rows[0][1], text_cell("results_2025-01-31_14-05-09.csv"));
  EXPECT_EQ(rows[2][2], text_cell("Ch2: P, kg;m"));
  const auto row_of = [&](const std::string& label) -> const nlohmann::json& {
    for (const nlohmann::json& row : rows) {
      if (row[0] == text_cell(label)) return row;
    }
    throw std::runtime_error("no row " + label);
  };
  for (int channel = 1; channel <= 3; ++channel) expect_number(row_of("Записей")[channel], 5, "records");
  expect_number(row_of("Пропущено значений")[1], 0, "missing 1");
  expect_number(row_of("Пропущено значений")[2], 1, "missing 2");
  expect_number(row_of("Пропущено значений")[3], 5, "missing 3");
  expect_number(row_of("Минимум")[1], -2.25, "min 1");
  expect_time(row_of("Время минимума")[1], "2025-01-31 14:05:10", "when min 1");
  expect_number(row_of("Максимум")[1], 4.0, "max 1");
  expect_time(row_of("Время максимума")[1], "2025-01-31 14:05:12", "when max 1");
  expect_number(row_of("Среднее")[1], 5.25 / 5, "mean 1");
  expect_number(row_of("Минимум")[2], 10.0, "min 2");
  expect_time(row_of("Время минимума")[2], "2025-01-31 14:05:09", "when min 2");
  expect_number(row_of("Максимум")[2], 50.0, "max 2");
  expect_time(row_of("Время максимума")[2], "2025-01-31 14:05:23", "when max 2");
  expect_number(row_of("Среднее")[2], 27.5, "mean 2");
  for (const char* label : {"Минимум", "Время минимума", "Максимум", "Время максимума", "Среднее"}) {
    EXPECT_TRUE(row_of(label)[3].is_null()) << label << " of a channel without values";
  }
  expect_time(row_of("Начало")[1], "2025-01-31 14:05:09", "start");
  expect_time(row_of("Конец")[1], "2025-01-31 14:05:23", "end");
  EXPECT_EQ(row_of("Длительность")[1], (nlohmann::json{{"t", "duration"}, {"v", 14.0}}));
  expect_number(row_of("Медианный интервал между записями, с")[1], 1.5, "median interval");  // 1, 1, 2, 10
  expect_number(row_of("Наибольший интервал между записями, с")[1], 10, "longest interval");
  expect_time(row_of("Наибольший интервал начался")[1], "2025-01-31 14:05:13", "outage");
}

TEST_F(Report, TheChartSheetHoldsOneChartPerChannelOverTheData) {
  write_file(*dir / "results_a.csv", header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n2025-01-31 14:05:10;4.0;5.0;6.0\r\n");
  ASSERT_EQ(run_report(*dir, {"results_a.csv"}), 0);
  const nlohmann::json book = read_workbook(*dir / "results_a.xlsx");
  const nlohmann::json& charts = sheet(book, "График");
  EXPECT_TRUE(charts["active"].get<bool>());
  ASSERT_EQ(charts["charts"].size(), 3u);
  const char* titles[] = {"Ch1: T, °C", "Ch2: P, kg;m", "Ch3: Level \"A\", m"};
  const char* columns[] = {"B", "C", "D"};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    const nlohmann::json& chart = charts["charts"][channel];
    EXPECT_EQ(chart["kind"], "ScatterChart");
    EXPECT_EQ(chart["title"], titles[channel]);
    EXPECT_EQ(chart["series"], (nlohmann::json::array({{{"x", "'Данные'!$A$2:$A$3"},
                                                        {"y", std::string("'Данные'!$") + columns[channel] + "$2:$" +
                                                                  columns[channel] + "$3"}}})));
  }
}

// A long recording's charts plot a min/max reduction from a hidden sheet that keeps every spike.
TEST_F(Report, ALongRecordingsChartsKeepEveryPeakAndDip) {
  constexpr int records = 30000;
  const std::set<int> peaks{1234, 17001, 29998};
  const std::set<int> dips{5, 20002};
  std::ofstream csv(*dir / "results_long.csv", std::ios::binary);
  csv << header;
  for (int i = 0; i < records; ++i) {
    const double wave = std::sin(i / 500.0);
    const double spiked = peaks.count(i) ? 100.0 + i : dips.count(i) ? -100.0 - i : wave;
    csv << "2025-01-31 " << fmt_two(i / 3600 % 24) << ":" << fmt_two(i / 60 % 60) << ":" << fmt_two(i % 60) << ";"
        << spiked << ";" << wave << ";" << (i % 7 ? "1.0" : "") << "\r\n";
  }
  csv.close();
  ASSERT_EQ(run_report(*dir, {"results_long.csv"}), 0);

  const nlohmann::json book = read_workbook(*dir / "results_long.xlsx");
  EXPECT_EQ(sheet(book, "Данные")["rows"].size(), records + 1u);
  const nlohmann::json& points = sheet(book, "График (точки)");
  EXPECT_EQ(points["state"], "hidden");
  EXPECT_LE(points["rows"].size(), 2 * chart_buckets + 1);
  const nlohmann::json& chart = sheet(book, "График")["charts"][0];
  const std::size_t last = points["rows"].size();
  std::size_t kept_points = 0;
  for (std::size_t row = 1; row < last; ++row) kept_points += points["rows"][row][1].is_object() ? 1 : 0;
  EXPECT_EQ(chart["series"][0]["x"], "'График (точки)'!$A$2:$A$" + std::to_string(kept_points + 1));
  EXPECT_EQ(chart["series"][0]["y"], "'График (точки)'!$B$2:$B$" + std::to_string(kept_points + 1));

  std::set<int> extremes_kept;
  std::string previous_time;
  for (std::size_t row = 1; row <= kept_points; ++row) {
    const std::string time = points["rows"][row][0]["v"];
    EXPECT_LE(previous_time, time) << "points out of order";
    previous_time = time;
    const double value = std::strtod(points["rows"][row][1]["v"].get<std::string>().c_str(), nullptr);
    if (std::fabs(value) >= 100) extremes_kept.insert(static_cast<int>(std::fabs(value) - 100));
  }
  std::set<int> spikes = peaks;
  spikes.insert(dips.begin(), dips.end());
  EXPECT_EQ(extremes_kept, spikes);
}

TEST_F(Report, AFileStillBeingWrittenConvertsWithoutItsIncompleteLastLine) {
  write_file(*dir / "results_live.csv", header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n2025-01-31 14:05:10;4.0;5.0;6");
  ASSERT_EQ(run_report(*dir, {"results_live.csv"}), 0);
  EXPECT_EQ(read_file(*dir / "report.out"),
            "results_live.csv -> results_live.xlsx: записей 1\n"
            "  Последняя строка ещё записывалась (запись идёт) и пропущена.\n");
  EXPECT_EQ(sheet(read_workbook(*dir / "results_live.xlsx"), "Данные")["rows"].size(), 2u);
}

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
    fs::remove(*dir / "results_x.xlsx");
    write_file(*dir / "results_x.csv", c.content);
    EXPECT_EQ(run_report(*dir, {"results_x.csv"}), 1) << c.message;
    EXPECT_EQ(read_file(*dir / "report.out"), "Не удалось преобразовать: " + c.message + "\n");
    EXPECT_FALSE(fs::exists(*dir / "results_x.xlsx")) << c.message;
    for (const auto& entry : fs::directory_iterator(*dir)) {
      EXPECT_FALSE(entry.path().string().ends_with(".part")) << c.message;
    }
  }
}

TEST_F(Report, WithoutArgumentsConvertsEveryResultsFileWhoseWorkbookIsMissingOrOlder) {
  const std::string csv = header + "2025-01-31 14:05:09;1.0;2.0;3.0\r\n";
  for (const char* name : {"results_new.csv", "results_stale.csv", "results_done.csv", "other.csv"}) {
    write_file(*dir / name, csv);
  }
  write_file(*dir / "results_stale.xlsx", "old");
  write_file(*dir / "results_done.xlsx", "kept");
  const auto now = fs::last_write_time(*dir / "results_new.csv");
  fs::last_write_time(*dir / "results_stale.xlsx", now - 1h);
  fs::last_write_time(*dir / "results_done.xlsx", now + 1h);

  ASSERT_EQ(run_report(*dir, {}), 0);
  EXPECT_EQ(read_file(*dir / "report.out"),
            "results_new.csv -> results_new.xlsx: записей 1\nresults_stale.csv -> results_stale.xlsx: записей 1\n");
  EXPECT_EQ(read_file(*dir / "results_done.xlsx"), "kept");
  EXPECT_EQ(sheet(read_workbook(*dir / "results_stale.xlsx"), "Данные")["rows"].size(), 2u);
  EXPECT_FALSE(fs::exists(*dir / "other.xlsx"));

  ASSERT_EQ(run_report(*dir, {}, "again"), 0);
  EXPECT_NE(read_file(*dir / "again.out").find("нет файлов результатов без книги"), std::string::npos);
}

TEST_F(Report, PastAMillionRecordsTheDataContinueOnASecondSheet) {
  constexpr std::size_t records = 1048575 + 25;
  {
    std::ofstream csv(*dir / "results_big.csv", std::ios::binary);
    csv << header;
    for (std::size_t i = 0; i < records; ++i) {
      csv << "2025-01-" << fmt_two(1 + i / 86400) << " " << fmt_two(i / 3600 % 24) << ":" << fmt_two(i / 60 % 60) << ":"
          << fmt_two(i % 60) << ";" << i << ".5;;1.0\r\n";
    }
  }
  ASSERT_EQ(run_report(*dir, {"results_big.csv"}), 0);

  const fs::path workbook = *dir / "results_big.xlsx";
  const nlohmann::json first = read_workbook(workbook, {"--rows", "Данные", "1048575", "1048577"});
  EXPECT_EQ(first["sheets"][0], (nlohmann::json{{"name", "Данные"}, {"dimensions", "A1:D1048576"}}));
  EXPECT_EQ(first["sheets"][1], (nlohmann::json{{"name", "Данные (2)"}, {"dimensions", "A1:D26"}}));
  ASSERT_EQ(first["rows"].size(), 2u);  // the sheet ends at Excel's last row
  expect_number(first["rows"][1][1], 1048574.5, "the last record of the first sheet");

  const nlohmann::json second = read_workbook(workbook, {"--rows", "Данные (2)", "1", "26"});
  ASSERT_EQ(second["rows"].size(), 26u);
  EXPECT_EQ(second["rows"][0][0], text_cell("Date Time"));
  expect_number(second["rows"][1][1], 1048575.5, "the first record of the second sheet");
  expect_number(second["rows"][25][1], 1048599.5, "the last record");
  EXPECT_TRUE(second["rows"][25][2].is_null());
}

}  // namespace
