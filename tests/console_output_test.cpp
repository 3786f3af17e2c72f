// The console as an output of the recording: what it says of channels whose current is not a
// measurement, in its log form (a line when a channel's state changes) and on a terminal (above
// the table drawn again every cycle, for as long as it lasts).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "measure/measure.h"
#include "platform/threads.h"
#include "recording/output.h"
#include "support.h"

namespace {

const column_titles titles{"Date Time", "Ch1: Ток, мА", "Ch2: Давление, кПа", "Ch3: Ток, мА"};

// A cycle with these currents, judged, and values as a 4–20 mA to 0–100 scaling clamps them.
cycle cycle_of(const currents& measured) {
  cycle reading;
  reading.measured = measured;
  reading.status = statuses_of(measured);
  for (std::size_t i = 0; i < 3; ++i) {
    if (measured[i]) reading.values[i] = calculate_sensor_value(*measured[i], 4, 20, 0, 100);
  }
  return reading;
}

// What the console printed of the cycles `measured`, in the log form or on a terminal; the cycles
// `step` seconds apart from `start`, what was said of the channels kept in `voice`.
std::string shown(const std::vector<currents>& measured, bool on_terminal, double step = 0, std::time_t start = 0,
                  std::shared_ptr<channel_voice> voice = nullptr) {
  std::FILE* out = std::tmpfile();
  output console = make_console_output(out, on_terminal, 100, {}, {}, true, std::move(voice));
  console.begin({titles, "results_x.csv", {}, {}});
  for (std::size_t i = 0; i < measured.size(); ++i) {
    cycle reading = cycle_of(measured[i]);
    if (start != 0) reading.time = to_local_time(start + static_cast<std::time_t>(static_cast<double>(i) * step));
    console.add_cycle(make_cycle_record(reading, i + 1));
  }
  console.end({});
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  return text;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// ok → a broken wire → ok → a transmitter's high alarm: exactly one line per change, never a line
// per cycle, each naming the channel, the current, what it means and what was recorded.
const std::vector<currents> broken_then_alarm{{12.0, 12.0, 12.0}, {12.0, 0.0, 12.0},  {12.0, 0.0, 12.0},
                                              {12.0, 12.0, 12.0}, {12.0, 12.0, 22.0}, {12.0, 12.0, 22.0}};

TEST(ConsoleOutput, InTheLogFormAChannelsStateIsALineWhenItChanges) {
  const std::string text = shown(broken_then_alarm, false);
  EXPECT_EQ(count(text, "Канал "), 3u) << text;
  EXPECT_NE(text.find("\nКанал 2 (Давление, кПа): ток 0.0 мА — обрыв линии или сигнал отказа датчика (3,6 мА и "
                      "ниже); в файл записано 0.0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nКанал 2 (Давление, кПа): ток 12.0 мА — снова в диапазоне измерения\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nКанал 3 (Ток, мА): ток 22.0 мА — короткое замыкание или сигнал отказа датчика (21,0 мА и "
                      "выше); в файл записано 100.0\n"),
            std::string::npos)
      << text;
  // Saturated just outside the range, and no current at all.
  const std::string other = shown({{3.7, 20.7, std::nullopt}}, false);
  EXPECT_NE(other.find("Канал 1 (Ток, мА): ток 3.7 мА — сигнал ниже диапазона измерения (насыщение, от 3,6 до 3,8 "
                       "мА); в файл записано 0.0"),
            std::string::npos)
      << other;
  EXPECT_NE(other.find("Канал 2 (Давление, кПа): ток 20.7 мА — сигнал выше диапазона измерения (насыщение, от 20,5 "
                       "до 21,0 мА); в файл записано 100.0"),
            std::string::npos)
      << other;
  EXPECT_NE(other.find("Канал 3 (Ток, мА): ток не получен; в файл записано пустое значение"), std::string::npos)
      << other;
}

// On a terminal the screen is cleared every cycle: the channels that are not measuring stand above
// the table in every drawing for as long as they are not, and a channel back to measuring needs
// no line.
TEST(ConsoleOutput, OnATerminalTheChannelsNotMeasuringStandAboveEveryDrawing) {
  const std::string text = shown(broken_then_alarm, true);
  EXPECT_EQ(count(text, "обрыв линии"), 2u) << text;
  EXPECT_EQ(count(text, "короткое замыкание"), 2u) << text;
  EXPECT_EQ(count(text, "снова в диапазоне"), 0u) << text;
  EXPECT_NE(text.find("в файл записано 0.0\n+-"), std::string::npos) << "right above the table: " << text;
}

// Two channels that flap at every cycle (a broken wire's 12/3.5 mA, a current at the edge of the
// band, 3.79/3.81 mA), two cycles a second for 100 s: each channel is said at once, then once the
// minute is over with how often it changed, then at the end how it stands; never a line a cycle.
TEST(ConsoleOutput, AChannelThatFlapsIsALineAMinuteWithHowOftenItChanged) {
  std::vector<currents> flapping;
  for (int i = 0; i < 200; ++i) flapping.push_back({i % 2 ? 3.5 : 12.0, i % 2 ? 3.79f : 3.81f, 12.0});
  const std::string text = shown(flapping, false, 0.5, 1'800'000'000);
  EXPECT_EQ(count(text, "Канал 1 "), 3u) << text;
  EXPECT_EQ(count(text, "Канал 2 "), 3u) << text;
  EXPECT_EQ(count(text, "Канал 3 "), 0u) << text;
  EXPECT_NE(text.find("Канал 1 (Ток, мА): ток 12.0 мА — снова в диапазоне измерения (с прошлого сообщения о канале "
                      "его состояние менялось 119 раз)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Канал 2 (Давление, кПа): ток 3.79 мА — сигнал ниже диапазона измерения"), std::string::npos)
      << text;
  // The last word on each channel is how it stood at the end.
  EXPECT_GT(text.rfind("Канал 1 (Ток, мА): ток 3.5 мА — обрыв линии"), text.rfind("снова в диапазоне измерения (с"));
}

// What was said of a channel holds across the recordings of a run: a broken wire said in one
// recording, then a recording that starts with the channel measuring, says that it is back.
TEST(ConsoleOutput, AChannelsLastWordCarriesOverToTheNextRecording) {
  const auto voice = std::make_shared<channel_voice>();
  EXPECT_EQ(count(shown({{12.0, 0.0, 12.0}}, false, 1, 1'800'000'000, voice), "обрыв линии"), 1u);
  const std::string next = shown({{12.0, 12.0, 12.0}, {12.0, 12.0, 12.0}}, false, 1, 1'800'000'100, voice);
  EXPECT_EQ(count(next, "Канал 2 (Давление, кПа): ток 12.0 мА — снова в диапазоне измерения\n"), 1u) << next;
  EXPECT_EQ(count(shown({{12.0, 12.0, 12.0}}, false, 1, 1'800'000'200), "Канал"), 0u) << "a fresh voice";
}

}  // namespace

// Several modules on a terminal share one board: a row per module with its newest record, the
// values with their units, its state and the channels not measuring; the lines said under it.
TEST(PlantConsole, TheBoardIsARowPerModuleWithTheLinesSaidUnderIt) {
  std::vector<plant_row> rows(2);
  rows[0] = {"boiler-id1", "запись в results_x_boiler-id1.csv", {"2025-01-31 14:05:09", "53.125", "", "100.0"}, titles,
             {channel_status::ok, channel_status::fault_low, channel_status::ok}};
  rows[1] = {"line2-id12", "ожидает первой записи", {}, {}, {}};
  const std::string rule =
      "+------------+---------------------+-----------+---------+----------+-----------------------------------"
      "----------------------------------+\n";
  EXPECT_EQ(plant_table_text(rows, {"boiler-id1: Создан файл: results_x_boiler-id1.csv"}),
            rule +
                "| Модуль     | Date Time           |   Канал 1 | Канал 2 |  Канал 3 | Состояние                     "
                "                                      |\n" +
                rule +
                "| boiler-id1 | 2025-01-31 14:05:09 | 53.125 мА |     нет | 100.0 мА | запись в results_x_boiler-id1.csv; "
                "канал 2: обрыв или отказ датчика |\n"
                "| line2-id12 |                     |           |         |          | ожидает первой записи         "
                "                                      |\n" +
                rule + "boiler-id1: Создан файл: results_x_boiler-id1.csv\n");
}

TEST(PlantConsole, EachModulesOutputKeepsItsRowAndTheLinesWorthKeeping) {
  std::FILE* out = std::tmpfile();
  const std::vector<module> units{{1, true, true, "boiler"}, {2, true, true, "boiler"}};
  const std::shared_ptr<plant_board> board = make_plant_board(out, units);
  output first = make_plant_console_output(board, units[0], true);
  output second = make_plant_console_output(board, units[1], false);
  first.begin({titles, "results_a_boiler-id1.csv", {}, {}});
  second.begin({titles, "results_a_boiler-id2.csv", {}, {}});
  first.add_cycle(make_cycle_record(cycle_of({12.0, 2.0, 20.0}), 1));
  for (int i = 0; i < 3; ++i) {
    second.note("[12.0, 2.0, 20.0]");
    second.note("Invalid register pair");
  }
  say_on_board(board)("связь boiler: подключение установлено.");
  second.end({end_reason::cycle_failed, "Ошибка при чтении регистров: нет ответа"});
  {
    const mutex_lock lock(board->mutex);
    EXPECT_EQ(board->rows[0].fields[1], "50.0");
    EXPECT_EQ(board->rows[0].statuses[1], channel_status::fault_low);
    EXPECT_EQ(board->rows[1].state, "нет записи: см. сообщения ниже");
    EXPECT_EQ(board->lines, (std::vector<std::string>{"boiler-id1: Создан файл: results_a_boiler-id1.csv",
                                                       "Для остановки программы нажмите Ctrl+C",
                                                       "boiler-id2: Создан файл: results_a_boiler-id2.csv",
                                                       "boiler-id2: Invalid register pair",
                                                       "связь boiler: подключение установлено.",
                                                       "boiler-id2: Ошибка при чтении регистров: нет ответа"}));
  }
  for (int i = 0; i < 20; ++i) say_on_board(board)("строка " + std::to_string(i));
  const mutex_lock lock(board->mutex);
  EXPECT_EQ(board->lines.size(), plant_lines_kept);
  EXPECT_EQ(board->lines.back(), "строка 19");
  std::rewind(out);
  std::string printed(1 << 16, '\0');
  printed.resize(std::fread(printed.data(), 1, printed.size(), out));
  std::fclose(out);
  // Every change drew the board whole: the last drawing is the board as it stands.
  EXPECT_TRUE(printed.ends_with(plant_table_text(board->rows, board->lines))) << printed;
}
