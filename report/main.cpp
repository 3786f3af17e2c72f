// kalmeno-report: turns results files into Excel workbooks (report/report.h), with messages in
// Russian like the logger's. Files named on the command line, or every results_*.csv of the
// working folder whose workbook is missing or older; a drop onto the .exe names the file. With -o,
// the files named become one workbook.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "report/report.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

// The choices and exit codes described here are carried out by parse_options, run and main below,
// so a change there needs the same change in this text. The raw literal is printed exactly as it
// stands, line breaks included.
constexpr std::string_view help_text = R"(kalmeno-report: книги Excel из файлов результатов Kalmeno DezovaZeziza.

Использование:
  kalmeno-report ФАЙЛ...    преобразует каждый файл результатов (results_....csv) в книгу Excel
                            рядом с ним (results_....xlsx), заменяя прежнюю книгу;
  kalmeno-report            преобразует в текущей папке каждый results_*.csv, у которого книги
                            ещё нет или она старше файла;
  kalmeno-report -o КНИГА.xlsx ФАЙЛ...
                            сводит файлы результатов одних и тех же датчиков (например, файлы
                            записи с --keep-recording, по файлу на каждый отрезок между сбоями
                            связи) в одну книгу: записи всех файлов по порядку времени, время
                            между файлами на графиках видно как разрыв линии, на листе «Сводка»
                            каждый файл (начало, конец, записей) и каждый перерыв (начало,
                            конец, длительность); заголовки всех файлов должны совпадать;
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
Код завершения 0, если все файлы преобразованы, иначе 1; неверные параметры — 2.
)";

// Going through std::u8string makes the path read the bytes as UTF-8 on every platform; built from
// a plain std::string, it would take them in the system's code page on Windows and garble Cyrillic
// names.
fs::path path_from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Draws "results_….csv: 45 %" over itself on a terminal, at each whole percent.
struct progress_line {
  std::string name;
  // Outside 0..100, so that the first call draws even at 0 %.
  int shown = -1;

  void operator()(double done) {
    // Cut, not rounded: 0.459 gives 45, and 100 appears only once the share reaches 1.0. Calls
    // within the same percent return before printing anything.
    const int percent = static_cast<int>(done * 100);
    if (percent == shown) return;
    shown = percent;
    fmt::print("\r{}: {} %", name, percent);
    // The line has no newline, so a buffered stdout could hold it back without this flush.
    std::fflush(stdout);
  }
};

// Runs one conversion with its progress line, then prints what it made or why it failed.
bool convert_with_progress(const std::string& name,
                           const std::function<conversion(const std::function<void(double)>&)>& conversion_of) {
  progress_line progress{name};
  // In a file or a pipe the redrawn line would pile up as "\r" fragments, so only the result is
  // printed there.
  const bool draw = is_terminal(stdout);
  // Ctrl+C or SIGTERM ends the conversion at its next step; its temporary file goes with it.
  const auto on_progress = [&](double done) {
    // Checked on every call, drawn or not. convert_results_files makes its last call just before
    // it renames the finished workbook into place, so a stop noticed even then leaves the previous
    // workbook as it was.
    throw_if_interrupted();
    if (draw) progress(done);
  };
  try {
    const conversion done = conversion_of(on_progress);
    // "\r" returns to the start of the progress line, and this longer text covers it whole.
    fmt::print("{}{} -> {}: записей {}\n", draw ? "\r" : "", name, printable_file_name(done.workbook), done.records);
    if (done.incomplete_tail) {
      fmt::print("  Последняя строка ещё записывалась (запись идёт) и пропущена.\n");
    }
    return true;
  } catch (const std::exception& e) {
    // The newline keeps the last progress line and puts the reason below it. The failure becomes a
    // false result rather than an exception, which lets run go on to the next file.
    fmt::print("{}Не удалось преобразовать: {}\n", draw ? "\n" : "", e.what());
    return false;
  }
}

bool convert(const fs::path& file) {
  return convert_with_progress(printable_file_name(file),
                               [&](const auto& on_progress) { return convert_results_file(file, on_progress); });
}

bool convert_together(const std::vector<fs::path>& files, const fs::path& workbook) {
  // The progress line has room for one name: a single file shows its own, three files show "файлов
  // 3".
  const std::string name = files.size() == 1 ? printable_file_name(files[0]) : fmt::format("файлов {}", files.size());
  return convert_with_progress(
      name, [&](const auto& on_progress) { return convert_results_files(files, workbook, on_progress); });
}

// A command line that cannot be used; its what() is the Russian message.
struct options_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws rather than exits, so that main prints the message, sets status 2 and still reaches its
// closing prompt.
[[noreturn]] void fail_options(const std::string& problem) {
  throw options_error(fmt::format("Неверные параметры: {}. Справка: kalmeno-report --help", problem));
}

struct report_options {
  bool help = false;
  // Empty means a workbook beside each file. When set and help is not asked for, parse_options has
  // made sure that it ends in .xlsx and that files is not empty.
  std::optional<std::string> workbook;  // -o: every file into this one workbook
  std::vector<std::string> files;
};

report_options parse_options(const std::vector<std::string>& arguments) {
  CLI::App app;
  // Removes CLI11's built-in help flag, which reports itself by throwing a ParseError; --help
  // becomes an ordinary flag that run answers.
  app.set_help_flag();
  // Unknown options are collected in remaining() instead of failing the parse, so that the message
  // below can quote the first of them.
  app.allow_extras();
  report_options options;
  app.add_flag("--help,-h", options.help);
  app.add_option("-o,--output", options.workbook);
  app.add_option("files", options.files);
  // CLI11 takes a vector of arguments last first.
  std::vector<std::string> last_first(arguments.rbegin(), arguments.rend());
  try {
    app.parse(last_first);
  } catch (const CLI::ParseError&) {
    const auto names_workbook = [](const std::string& argument) {
      return argument == "-o" || argument == "--output" || argument.starts_with("--output=");
    };
    // Tells two failures apart: "-o a.xlsx -o b.xlsx" counts 2 and is told that one workbook is
    // enough, while a lone "-o" counts 1 and is told that the name is missing.
    if (std::count_if(arguments.begin(), arguments.end(), names_workbook) > 1) {
      fail_options("книга после -o называется один раз: все файлы сводятся в одну книгу");
    }
    fail_options("после -o нужно имя книги, например -o запись.xlsx");
  }
  // Comes before the help check, so an unknown option is refused even beside --help.
  if (!app.remaining().empty()) fail_options("неизвестный параметр: " + quote_value(app.remaining()[0]));
  if (options.help || !options.workbook) return options;
  std::string extension = utf8_path(path_from_utf8(*options.workbook).extension());
  // Only the copy is lowered: "запись.XLSX" passes and keeps its spelling. The cast matters
  // because std::tolower is undefined for negative values, which the bytes of a Cyrillic extension
  // can be where char is signed.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".xlsx")
    fail_options("имя книги после -o должно оканчиваться на .xlsx: " + quote_value(*options.workbook));
  // Without -o an empty list means the working folder; with it nothing is searched for, so the
  // files must be named.
  if (options.files.empty()) fail_options("после -o КНИГА.xlsx назовите файлы результатов, которые свести в книгу");
  return options;
}

int run(const std::vector<std::string>& arguments) {
  const report_options options = parse_options(arguments);
  if (options.help) {
    fmt::print("{}", help_text);
    return 0;
  }
  std::vector<fs::path> files;
  for (const std::string& file : options.files) files.push_back(path_from_utf8(file));
  // The files may be named in any order, as read_run sorts them by their earliest record.
  if (options.workbook) return convert_together(files, path_from_utf8(*options.workbook)) ? 0 : 1;
  if (files.empty()) {
    // Finding nothing to convert is no failure: the loop below does not run and the status is 0.
    files = files_to_convert(fs::current_path());
    if (files.empty()) {
      fmt::print(
          "В текущей папке нет файлов результатов без книги или с устаревшей книгой. Справка: "
          "kalmeno-report --help\n");
    }
  }
  bool all_converted = true;
  // convert stands on the left so that it runs for every file; the other way round, && would skip
  // all files after the first failure. One failure among several still gives status 1.
  for (const fs::path& file : files) all_converted = convert(file) && all_converted;
  return all_converted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  use_utf8_console();
  install_interrupt_handler();
  // Stays 1 for an interrupt or any other exception; only run's own result or unusable options
  // replace it.
  int status = 1;
  try {
    status = run(utf8_arguments(argc, argv));
  } catch (const options_error& e) {
    fmt::print(stderr, "{}\n", e.what());
    // options_error is a std::runtime_error, so its handler has to precede the std::exception one,
    // or this status would be lost.
    status = 2;
  } catch (const operator_interrupt&) {
    fmt::print("\nПреобразование прервано. Незаконченная книга удалена, прежние книги не изменены.\n");
  } catch (const std::exception& e) {
    fmt::print("Работа программы прервана: {}\n", e.what());
  }
  // Placed after the handlers so that error messages, too, can be read before the window closes.
  keep_own_window_open(close_window_prompt);
  return status;
}
