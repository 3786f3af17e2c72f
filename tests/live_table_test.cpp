#include "workflow/live_table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

std::tm time_at(int second) {
  std::tm time{};
  time.tm_year = 125;
  time.tm_mday = 31;
  time.tm_hour = 14;
  time.tm_min = 5;
  time.tm_sec = second;
  return time;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const column_titles titles{"Date Time", "Ch1: Температура, °C", "Ch2: Давление, кПа", "Ch3: x, y"};

TEST(LiveTable, FramesTitlesAndRowsInColumnsOfEqualDisplayWidth) {
  live_table table = make_live_table(titles);
  append_row(table, time_at(9), {50.0, -33.75, 0.0001});
  append_row(table, time_at(10), {});
  EXPECT_EQ(table_text(table),
            "+---------------------+----------------------+--------------------+-----------+\n"
            "| Date Time           | Ch1: Температура, °C | Ch2: Давление, кПа | Ch3: x, y |\n"
            "+---------------------+----------------------+--------------------+-----------+\n"
            "| 2025-01-31 14:05:09 |                 50.0 |             -33.75 |    0.0001 |\n"
            "| 2025-01-31 14:05:10 |                  нет |                нет |       нет |\n"
            "+---------------------+----------------------+--------------------+-----------+\n");
}

TEST(LiveTable, AWiderCellLaysEveryRowOutAgainKeepingItsCells) {
  live_table table = make_live_table(titles);
  append_row(table, time_at(1), {1.0, 2.0, 3.0});
  append_row(table, time_at(2), {std::nullopt, std::nullopt, std::nullopt});
  append_row(table, time_at(3), {4.0, 5.0, 1.2345678901234567e+19});

  const std::vector<std::string> lines = lines_of(table_text(table));
  ASSERT_EQ(lines.size(), 7u);
  for (const std::string& line : lines) EXPECT_EQ(display_width(line), display_width(lines[0])) << line;
  EXPECT_EQ(lines[3], "| 2025-01-31 14:05:01 |                  1.0 |                2.0 |                    3.0 |");
  EXPECT_EQ(lines[4], "| 2025-01-31 14:05:02 |                  нет |                нет |                    нет |");
  EXPECT_EQ(lines[5], "| 2025-01-31 14:05:03 |                  4.0 |                5.0 | 1.2345678901234567e+19 |");
}

TEST(LiveTable, PrintsTheWholeTableAsItsText) {
  live_table table = make_live_table(titles);
  append_row(table, time_at(1), {1.0, 2.0, 3.0});
  std::FILE* out = std::tmpfile();
  print_live_table(table, out);
  std::rewind(out);
  std::string printed(table_text(table).size() + 1, '\0');
  printed.resize(std::fread(printed.data(), 1, printed.size(), out));
  std::fclose(out);
  EXPECT_EQ(printed, table_text(table));
}

TEST(LiveTable, ShowsControlCharactersInTitlesAsAVisibleReplacement) {
  live_table table = make_live_table({"Date Time", "Ch1: \x1b[31mTemp, °C", "Ch2: a\r\nb, c", "Ch3: x\ty, \u009b"});
  append_row(table, time_at(1), {1.0, 2.0, 3.0});
  const std::string text = table_text(table);
  EXPECT_EQ(text.find_first_of("\x1b\r\t"), std::string::npos);
  EXPECT_EQ(text.find("\u009b"), std::string::npos);
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1],
            "| Date Time           | Ch1: \uFFFD[31mTemp, °C | Ch2: a\uFFFD\uFFFDb, c | Ch3: x\uFFFDy, \uFFFD |");
  for (const std::string& line : lines) EXPECT_EQ(display_width(line), display_width(lines[0])) << line;
}

TEST(CurrentsLine, ShowsNumberTextsOrThePlaceholder) {
  EXPECT_EQ(format_currents_line({12.5, std::nullopt, 4.0}), "[12.5, нет, 4.0]");
  EXPECT_EQ(format_currents_line({}), "[нет, нет, нет]");
}

TEST(DisplayWidth, CountsCodePointsNotBytes) {
  EXPECT_EQ(display_width("Температура, °C"), 15u);
  EXPECT_EQ(display_width("м³/ч"), 4u);
  EXPECT_EQ(display_width(""), 0u);
}

}  // namespace
