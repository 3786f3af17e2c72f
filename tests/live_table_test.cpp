/*
 * Feeds rows into a live table and compares the text it renders, nearly always as exact strings,
 * so a change in padding, rules or wording fails here. Each table starts from make_live_table with
 * its titles and an optional row limit, grows through append_row with the fields
 * data_record_fields builds, and is read back through table_text, print_live_table or
 * print_newest_row. Widths are counted in characters, because the titles mix one-byte and
 * multi-byte UTF-8 letters. The later tests cover the row limit: which rows stay, how many are
 * reported as dropped, and how much storage is held.
 */
#include "recording/live_table.h"

#include <gtest/gtest.h>

#include <sstream>

#include "results/texts.h"
#include "text/text.h"

namespace {

// tm_year counts from 1900 and tm_mon stays 0, which is January, so each stamp reads 2025-01-31
// 14:05 plus the given second.
std::tm time_at(int second) {
  std::tm time{};
  time.tm_year = 125;
  time.tm_mday = 31;
  time.tm_hour = 14;
  time.tm_min = 5;
  time.tm_sec = second;
  return time;
}

// getline drops each newline and adds no empty entry after the last one, so the size is the number
// of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The titles are 9, 20, 18 and 9 characters wide. The first column still comes out 19 wide,
// because a time stamp needs that much.
const column_titles titles{"Date Time", "Ch1: Температура, °C", "Ch2: Давление, кПа", "Ch3: x, y"};

TEST(LiveTable, FramesTitlesAndRowsInColumnsOfEqualDisplayWidth) {
  live_table table = make_live_table(titles);
  append_row(table, data_record_fields(time_at(9), {50.0, -33.75, 0.0001}));
  append_row(table, data_record_fields(time_at(10), {}));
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
  append_row(table, data_record_fields(time_at(1), {1.0, 2.0, 3.0}));
  append_row(table, data_record_fields(time_at(2), {std::nullopt, std::nullopt, std::nullopt}));
  // The last value takes 22 characters while its column was 9 wide, so the two rows appended
  // earlier must be padded again to match.
  append_row(table, data_record_fields(time_at(3), {4.0, 5.0, 1.2345678901234567e+19}));

  const std::vector<std::string> lines = lines_of(table_text(table));
  ASSERT_EQ(lines.size(), 7u);
  for (const std::string& line : lines) EXPECT_EQ(character_count(line), character_count(lines[0])) << line;
  EXPECT_EQ(lines[3], "| 2025-01-31 14:05:01 |                  1.0 |                2.0 |                    3.0 |");
  EXPECT_EQ(lines[4], "| 2025-01-31 14:05:02 |                  нет |                нет |                    нет |");
  EXPECT_EQ(lines[5], "| 2025-01-31 14:05:03 |                  4.0 |                5.0 | 1.2345678901234567e+19 |");
}

TEST(LiveTable, PrintsTheWholeTableAsItsText) {
  // With limit 1 the second row pushes out the first, so the printed text must also carry the
  // notice about dropped rows.
  for (const std::size_t limit : {std::size_t{10}, std::size_t{1}}) {  // all rows shown; rows dropped
    live_table table = make_live_table(titles, limit);
    append_row(table, data_record_fields(time_at(1), {1.0, 2.0, 3.0}));
    append_row(table, data_record_fields(time_at(2), {1.0, 2.0, 3.0}));
    std::FILE* out = std::tmpfile();
    print_live_table(table, out);
    std::rewind(out);
    // The buffer is one byte longer than the expected text, so surplus output shows up as a
    // mismatch instead of being cut off unnoticed.
    std::string printed(table_text(table).size() + 1, '\0');
    printed.resize(std::fread(printed.data(), 1, printed.size(), out));
    std::fclose(out);
    EXPECT_EQ(printed, table_text(table)) << limit;
  }
}

TEST(LiveTable, ShowsControlCharactersInTitlesAsAVisibleReplacement) {
  // Each control character becomes one U+FFFD, so the carriage return and line feed in the second
  // title give two. The newline is left out of the search below because the table has its own; the
  // count of five lines catches one that leaks from a title.
  live_table table = make_live_table({"Date Time", "Ch1: \x1b[31mTemp, °C", "Ch2: a\r\nb, c", "Ch3: x\ty, \u009b"});
  append_row(table, data_record_fields(time_at(1), {1.0, 2.0, 3.0}));
  const std::string text = table_text(table);
  EXPECT_EQ(text.find_first_of("\x1b\r\t"), std::string::npos);
  EXPECT_EQ(text.find("\u009b"), std::string::npos);
  const std::vector<std::string> lines = lines_of(text);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1],
            "| Date Time           | Ch1: \uFFFD[31mTemp, °C | Ch2: a\uFFFD\uFFFDb, c | Ch3: x\uFFFDy, \uFFFD |");
  for (const std::string& line : lines) EXPECT_EQ(character_count(line), character_count(lines[0])) << line;
}

// Valid only for a table made from the titles above whose values all fit under them; a wider cell
// changes these rules.
const std::string header =
    "+---------------------+----------------------+--------------------+-----------+\n"
    "| Date Time           | Ch1: Температура, °C | Ch2: Давление, кПа | Ch3: x, y |\n"
    "+---------------------+----------------------+--------------------+-----------+\n";
const std::string closing_rule = "+---------------------+----------------------+--------------------+-----------+\n";

// Pads the first channel to its 20 characters: "1.0" gets 17 spaces. A longer text would turn the
// padding count into a huge size, so ch1 must not exceed 20 characters. The other two channels are
// fixed at 2.0 and 3.0.
std::string row_at(int second, std::string_view ch1) {
  return "| 2025-01-31 14:05:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + " | " +
         std::string(20 - character_count(ch1), ' ') + std::string(ch1) + " |                2.0 |       3.0 |\n";
}

// Exactly at the limit of 3 there is no notice. With 5 rows, 5 - 3 = 2 are reported as dropped and
// rows 3 to 5 remain.
TEST(LiveTable, PastItsLimitKeepsTheNewestRowsAndSaysHowManyAreOnlyInTheFile) {
  const struct {
    int rows;
    std::string expected;
  } cases[] = {
      {3, header + row_at(1, "1.0") + row_at(2, "2.0") + row_at(3, "3.0") + closing_rule},
      {5, "Более ранних записей только в файле результатов: 2 (все записи показывает kalmeno-report).\n" + header +
              row_at(3, "3.0") + row_at(4, "4.0") + row_at(5, "5.0") + closing_rule},
  };
  for (const auto& c : cases) {
    live_table table = make_live_table(titles, 3);
    for (int i = 1; i <= c.rows; ++i) append_row(table, data_record_fields(time_at(i), {double(i), 2.0, 3.0}));
    EXPECT_EQ(table_text(table), c.expected) << c.rows;
    EXPECT_EQ(table.rows_kept, 3u);
    EXPECT_EQ(table.rows_recorded, static_cast<std::size_t>(c.rows));
  }
}

TEST(LiveTable, ColumnsKeepTheWidthOfRowsNoLongerShown) {
  live_table table = make_live_table(titles, 1);
  append_row(table, data_record_fields(time_at(1), {1.2345678901234567e+19, 2.0, 3.0}));
  append_row(table, data_record_fields(time_at(2), {2.0, 2.0, 3.0}));
  const std::vector<std::string> lines = lines_of(table_text(table));
  // Notice, rule, titles, rule, one row and closing rule, which puts the row at index 4. Its first
  // channel stays 22 wide because of the value already dropped.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "| 2025-01-31 14:05:02 |                    2.0 |                2.0 |       3.0 |");
  EXPECT_EQ(character_count(lines[4]), character_count(lines[1]));
}

// A long recording: its rows pass through many blocks and the table holds only the newest.
TEST(LiveTable, AManyTimesLongerRecordingKeepsExactlyTheNewestRows) {
  live_table table = make_live_table(titles, 1000);
  for (int i = 0; i < 25000; ++i) append_row(table, data_record_fields(time_at(i % 60), {double(i), 2.0, 3.0}));
  const std::vector<std::string> lines = lines_of(table_text(table));
  // One notice, three header lines, 1000 rows and the closing rule. Of 25000 rows 24000 are
  // dropped, so index 4 holds value 24000 and index 1003 holds 24999.
  ASSERT_EQ(lines.size(), 1u + 3 + 1000 + 1);
  EXPECT_NE(lines[0].find(": 24000 ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[4].find(" 24000.0 |"), std::string::npos) << lines[4];
  EXPECT_NE(lines[1003].find(" 24999.0 |"), std::string::npos) << lines[1003];
  // Capacity is summed rather than size, so memory held by emptied blocks counts too. The bound is
  // about 2000 rows' worth of bytes, far below the 25000 appended: storage must follow the limit,
  // not the length of the recording.
  std::size_t reserved = 0;
  for (const std::string& block : table.row_blocks) reserved += block.capacity();
  EXPECT_LE(reserved, 2 * 1000 * lines[4].size());
}

// Into a file the table is a log: the header once, then each new row; columns that grew bring the
// header again, laid out for them.
TEST(LiveTable, TheLogFormPrintsTheHeaderOnceThenEachNewRow) {
  // The limit is below the number of rows logged, so the log must stay complete even as the table
  // drops rows.
  live_table table = make_live_table(titles, 2);
  std::FILE* out = std::tmpfile();
  for (int i = 1; i <= 4; ++i) {
    append_row(table, data_record_fields(time_at(i), {double(i), 2.0, 3.0}));
    print_newest_row(table, out);
  }
  append_row(table, data_record_fields(time_at(5), {5.0, 2.0, 1.2345678901234567e+19}));
  print_newest_row(table, out);
  std::string printed(4096, '\0');
  std::rewind(out);
  printed.resize(std::fread(printed.data(), 1, printed.size(), out));
  std::fclose(out);
  // These rows are plain ASCII of equal width, so four times the length of one covers all four.
  EXPECT_EQ(printed.substr(0, header.size() + 4 * row_at(1, "1.0").size()),
            header + row_at(1, "1.0") + row_at(2, "2.0") + row_at(3, "3.0") + row_at(4, "4.0"));
  const std::vector<std::string> lines = lines_of(printed);
  // Header, four rows, the header again for the widened column, then the fifth row. The log form
  // has no closing rule, and the second titles line falls at index 8.
  ASSERT_EQ(lines.size(), 3u + 4 + 3 + 1);
  EXPECT_EQ(lines[8], "| Date Time           | Ch1: Температура, °C | Ch2: Давление, кПа | Ch3: x, y              |");
  EXPECT_EQ(lines[10], "| 2025-01-31 14:05:05 |                  5.0 |                2.0 | 1.2345678901234567e+19 |");
}

TEST(CurrentsLine, ShowsNumberTextsOrThePlaceholder) {
  EXPECT_EQ(format_currents_line({12.5, std::nullopt, 4.0}), "[12.5, нет, 4.0]");
  EXPECT_EQ(format_currents_line({}), "[нет, нет, нет]");
}

TEST(DisplayWidth, CountsCodePointsNotBytes) {
  // 15 characters but 27 bytes in UTF-8: the eleven Cyrillic letters and the degree sign take two
  // bytes each.
  EXPECT_EQ(character_count("Температура, °C"), 15u);
  EXPECT_EQ(character_count("м³/ч"), 4u);
  EXPECT_EQ(character_count(""), 0u);
}

}  // namespace
