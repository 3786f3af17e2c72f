// Writing the results file: created under a free name, each record appended durably with its
// statuses line beside it, records kept in order while another program holds the file.
#include "results/writer.h"

#include <fmt/core.h>

#include <cstdio>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "text/text.h"

namespace {

constexpr std::string_view short_of_descriptors_words = "в системе открыто слишком много файлов";

std::string_view failed_action(write_step step, write_mode mode) {
  // A new file that could not be written in full is removed again: it was not created.
  if (mode == write_mode::create_new) {
    return step == write_step::sync_folder ? "файл создан, но запись о нём в папке не сохранена на диск"
                                           : "не удалось создать файл";
  }
  switch (step) {
    case write_step::open:
      return "не удалось открыть файл для записи";
    case write_step::cut_back:
      return "не удалось дописать запись, и её часть осталась в файле";
    case write_step::flush:
      return "не удалось сохранить запись на диск";
    case write_step::close:
      return "не удалось закрыть файл";
    default:
      return "не удалось дописать запись";
  }
}

// What a durable write of a results file came to, when it did not fail.
enum class written { yes, held, name_taken, short_of_descriptors };

// Writes `bytes` durably with the file's writer: written, or held by another program, or (a new
// file) its name taken, or the system short of file handles for now: then nothing was written.
// Throws naming the file, the step and the reason on any other failure; a results file that is gone
// is not made again (it would have no header), and is not a failure of the disk either: a person
// can go on in a new file.
written write_durably(const csv_file& file, const std::string& path, std::string_view bytes, write_mode mode) {
  const write_result result = file.write(path, bytes, mode);
  if (result.gone) {
    throw std::runtime_error(fmt::format("{}: файла больше нет: его удалили или переместили во время записи", path));
  }
  if (result.failed == write_step::open && is_short_of_descriptors(result.error)) return written::short_of_descriptors;
  if (result.failed != write_step::none) {
    throw results_file_error(
        fmt::format("{}: {}: {}", path, failed_action(result.failed, mode), describe(result.error)));
  }
  if (result.busy) return written::held;
  return result.name_taken ? written::name_taken : written::yes;
}

// Creates a new file holding `bytes` under the name `stem` + ".csv", or when something of that
// name exists already (an earlier file, a link) under the first free one of stem + `separator` +
// "2" + ".csv", "3" and so on; the name it took. Throws results_file_unavailable while the system
// is short of file handles.
std::string create_under_free_name(const csv_file& file, const std::string& stem, std::string_view separator,
                                   std::string_view bytes) {
  for (int attempt = 1;; ++attempt) {
    const std::string name = stem + (attempt > 1 ? fmt::format("{}{}", separator, attempt) : "") + ".csv";
    const written outcome = write_durably(file, name, bytes, write_mode::create_new);
    if (outcome == written::short_of_descriptors) {
      throw results_file_unavailable(fmt::format("{}: не удалось создать файл: {}", name, short_of_descriptors_words));
    }
    if (outcome == written::yes) return name;
  }
}

// Appends the records waiting in `file`, then `more`, in one write: whether they reached the file,
// and if not, why (nothing was written).
written append_waiting_records(csv_file& file, std::string_view more = {}) {
  const written outcome = write_durably(file, file.name, file.waiting + std::string(more), write_mode::append);
  if (outcome == written::yes) file.waiting.clear();
  return outcome;
}

// Shows the record that no file took, so that it is not lost.
void show_unwritten_record(csv_file& file, const say_function& say) {
  if (file.unwritten.empty()) return;
  std::string_view record = file.unwritten;
  if (record.ends_with("\r\n")) record.remove_suffix(2);
  say(fmt::format("Запись последнего цикла не сохранена в файл: {}", record));
  file.unwritten.clear();
}

// Writes the header and the waiting records to a new file beside the results file; its name:
// "results_2025-01-31_14-05-09.csv" -> "results_2025-01-31_14-05-09_continued.csv", numbered
// ("…_continued-2.csv") when that exists already.
std::string write_continuation_file(const csv_file& file) {
  const std::string stem = file.name.ends_with(".csv") ? file.name.substr(0, file.name.size() - 4) : file.name;
  return create_under_free_name(file, stem + "_continued", "-", csv_record(file.titles) + file.waiting);
}

// Retries the append of the waiting records for up to `patience` while asking the operator to
// close the file; then writes them to a continuation file. Throws when neither can be written.
void wait_for_busy_file(csv_file& file, std::chrono::seconds patience, const say_function& say) {
  say(fmt::format("Файл {} открыт в другой программе. Записей в очереди: {}. Закройте файл: программа ждёт до {} с.",
                  file.name, count_waiting_records(file), patience.count()));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (append_waiting_records(file) != written::yes) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string continuation = write_continuation_file(file);
      say(fmt::format("Файл {} по-прежнему занят. Записи из очереди ({}) сохранены в новый файл {}.", file.name,
                      count_waiting_records(file), continuation));
      file.waiting.clear();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  say(fmt::format("Записи из очереди дописаны в файл {}.", file.name));
}

// Appends the records another program kept out of the file: at once if it lets go, else as
// wait_for_busy_file does; as a last resort they are said themselves, to the console.
void save_queued_records(csv_file& file, std::chrono::seconds patience, const say_function& say) {
  if (file.waiting.empty()) return;
  try {
    if (append_waiting_records(file) == written::yes) {
      say(fmt::format("Записи из очереди дописаны в файл {}.", file.name));
      return;
    }
    wait_for_busy_file(file, patience, say);
  } catch (const std::exception& e) {
    std::string_view records = file.waiting;
    records.remove_suffix(1);  // the last record's line feed: the said line ends with one
    say(fmt::format("Не удалось сохранить записи из очереди ({}): {}. Вот они:\n{}", count_waiting_records(file),
                    e.what(), records));
    file.waiting.clear();
  }
}


}  // namespace

csv_file create_csv_file(const column_titles& titles, const std::string& stem) {
  csv_file file;
  file.titles = titles;
  file.preferred_name = stem + ".csv";
  file.name = create_under_free_name(file, stem, "_", csv_record(file.titles));
  return file;
}

namespace {

// Appends the data record `record` as write_csv_file does.
std::string append_record(csv_file& file, const std::string& record) {
  written outcome = written::yes;
  try {
    outcome = append_waiting_records(file, record);
  } catch (...) {
    // Not a file held by another program: the record does not join the queue.
    file.unwritten = record;
    throw;
  }
  if (outcome == written::yes) {
    if (!std::exchange(file.shortage_said, false)) return {};
    return fmt::format("Файл {} снова открывается: записи из очереди дописаны в него по порядку.", file.name);
  }
  file.waiting += record;
  if (outcome == written::short_of_descriptors) {
    if (std::exchange(file.shortage_said, true)) return {};
    return fmt::format("Файл {} сейчас не открыть: {}. Записи ждут в памяти по порядку и будут дописаны, как только "
                       "файл откроется.",
                       file.name, short_of_descriptors_words);
  }
  return fmt::format(
      "Файл {} открыт в другой программе (например, в Excel). Записей в очереди: {}. Закройте файл в той "
      "программе, и они будут дописаны по порядку.",
      file.name, count_waiting_records(file));
}

}  // namespace

std::string write_csv_file(csv_file& file, const std::tm& time, const channel_values& values) {
  return append_record(file, csv_data_record(time, values));
}

std::string statuses_line(std::size_t number, std::string_view record, const record_statuses& texts) {
  std::string line = fmt::format("{};{:016x}", number, stable_hash(record));
  for (const std::string& word : texts.words) line += ";" + word;
  for (const std::string& current : *texts.currents) line += ";" + current;
  return line + "\r\n";
}

void keep_statuses(csv_file& file) {
  const std::string name = statuses_file_of(file.name);
  const write_result made = write_file_durably(path_from_utf8(name), "", write_mode::create_new);
  if (made.failed == write_step::none && !made.name_taken) file.statuses_file = name;
}

std::string write_cycle(csv_file& file, const cycle_record& record) {
  if (!file.statuses_file.empty()) {
    // Before the record, not waited for on stable storage: whoever publishes the record syncs the
    // line first. While the system is short of file handles the line waits, with its record; a line
    // that cannot be written for any other reason is left out.
    file.statuses_waiting += statuses_line(record.number, record.line, record.statuses);
    const write_result written_line = append_to_file(path_from_utf8(file.statuses_file), file.statuses_waiting);
    if (written_line.failed != write_step::open || !is_short_of_descriptors(written_line.error)) {
      file.statuses_waiting.clear();
    }
  }
  return append_record(file, record.line);
}

std::size_t count_waiting_records(const csv_file& file) {
  // Each data record ends with the only line feed it holds.
  return static_cast<std::size_t>(std::count(file.waiting.begin(), file.waiting.end(), '\n'));
}

void save_waiting_records(csv_file& file, std::chrono::seconds patience, const say_function& say) {
  save_queued_records(file, patience, say);
  show_unwritten_record(file, say);
}
