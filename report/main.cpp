// kalmeno-report: turns results files into Excel workbooks (report/report.h), with messages in
// Russian like the logger's. Files named on the command line, or every results_*.csv of the
// working folder whose workbook is missing or older; a drop onto the .exe names the file.
#include <fmt/core.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "report/report.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view help_text = R"(kalmeno-report: книги Excel из файлов результатов Kalmeno DezovaZeziza.

Использование:
  kalmeno-report ФАЙЛ...    преобразует каждый файл результатов (results_....csv) в книгу Excel
                            рядом с ним (results_....xlsx), заменяя прежнюю книгу;
  kalmeno-report            преобразует в текущей папке каждый results_*.csv, у которого книги
                            ещё нет или она старше файла;
  kalmeno-report --help     эта справка.

В Windows файл результатов можно перетащить мышью на kalmeno-report.exe. Если программа
открыла своё окно (запуск двойным щелчком или перетаскиванием файла), перед закрытием окна
она ждёт нажатия Enter.

В книге листы:
  «Данные»  все записи: время как дата и время Excel, значения как числа, пропуски пустые;
            после 1 048 575 записей данные продолжаются на листах «Данные (2)» и далее;
  «График»  график каждого канала; если записей больше 10 000, на графике минимумы и
            максимумы по интервалам времени (все пики и провалы видны), все записи остаются
            на листах данных; перерыв в записи на графике виден как разрыв линии;
  «Сводка»  по каждому каналу: число записей и пропусков, минимум, максимум и их время,
            среднее; начало, конец и длительность записи, медианный и наибольший интервал
            между записями (перерыв в записи виден по нему); если время в файле идёт назад
            (перевод часов), сколько раз, где и насколько.

Файл, который ещё записывается, тоже можно преобразовать: незавершённая последняя строка
пропускается. Файл, сохранённый редактором заново (метка порядка байтов, переводы строк без
CR, пустые строки в конце), преобразуется как прежде. Книга пишется во временный файл и
появляется, только когда готова целиком; при ошибке или Ctrl+C прежняя книга остаётся.
Код завершения 0, если все файлы преобразованы, иначе 1.
)";

fs::path path_from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Draws "results_….csv: 45 %" over itself on a terminal, at each whole percent.
struct progress_line {
  std::string name;
  int shown = -1;

  void operator()(double done) {
    const int percent = static_cast<int>(done * 100);
    if (percent == shown) return;
    shown = percent;
    fmt::print("\r{}: {} %", name, percent);
    std::fflush(stdout);
  }
};

bool convert(const fs::path& file) {
  const std::string name = printable_file_name(file);
  progress_line progress{name};
  const bool draw = is_terminal(stdout);
  // Ctrl+C or SIGTERM ends the conversion at its next step; its temporary file goes with it.
  const auto on_progress = [&](double done) {
    throw_if_interrupted();
    if (draw) progress(done);
  };
  try {
    const conversion done = convert_results_file(file, on_progress);
    fmt::print("{}{} -> {}: записей {}\n", draw ? "\r" : "", name, printable_file_name(done.workbook), done.records);
    if (done.incomplete_tail) {
      fmt::print("  Последняя строка ещё записывалась (запись идёт) и пропущена.\n");
    }
    return true;
  } catch (const std::exception& e) {
    fmt::print("{}Не удалось преобразовать: {}\n", draw ? "\n" : "", e.what());
    return false;
  }
}

int run(const std::vector<std::string>& arguments) {
  if (!arguments.empty() && (arguments[0] == "--help" || arguments[0] == "-h")) {
    fmt::print("{}", help_text);
    return 0;
  }
  std::vector<fs::path> files;
  for (const std::string& argument : arguments) files.push_back(path_from_utf8(argument));
  if (arguments.empty()) {
    files = files_to_convert(fs::current_path());
    if (files.empty()) {
      fmt::print(
          "В текущей папке нет файлов результатов без книги или с устаревшей книгой. Справка: "
          "kalmeno-report --help\n");
    }
  }
  bool all_converted = true;
  for (const fs::path& file : files) all_converted = convert(file) && all_converted;
  return all_converted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  use_utf8_console();
  install_interrupt_handler();
  int status = 1;
  try {
    status = run(utf8_arguments(argc, argv));
  } catch (const operator_interrupt&) {
    fmt::print("\nПреобразование прервано. Незаконченная книга удалена, прежние книги не изменены.\n");
  } catch (const std::exception& e) {
    fmt::print("Работа программы прервана: {}\n", e.what());
  }
  keep_own_window_open(close_window_prompt);
  return status;
}
