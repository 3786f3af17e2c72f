// The names of results files (and of the statuses file beside each), what a name says of its
// module, and the files found under such names in the working folder.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

// The name of a recording's results file without ".csv": "results_2025-01-31_14-05-09" for a
// recording that started then, "results_2025-01-31_14-05-09_id2" for the module 2 of several.
std::string results_file_stem(const std::tm& start, const module& unit = {});
// Whether `name` is a results file's name: "results_…​.csv".
bool is_results_file_name(std::string_view name);
// Whether `name` is a plain results file name: no folder in it, no line end: nothing read from a
// file could lead astray with.
bool is_plain_results_name(std::string_view name);
// The regular files (never a link) of the working folder whose names `wanted` takes, in name order.
std::vector<std::string> regular_files_named(const std::function<bool(const std::string&)>& wanted);
// Removes what a power cut left of files being written whole in the working folder: their
// temporary files (temporary_name_of) of the names `wanted` takes. A file written whole takes its
// name at once, so one still there is a leftover.
void remove_leftover_temporaries(const std::function<bool(const std::string&)>& wanted);
// The name of the module a results file's name says it was recorded from
// ("results_<time>_id2…csv" says "id2", "results_<time>_boiler-id1.csv" says "boiler-id1"), or
// nullopt when its name says none (a recording of one module, or a name given by a person).
std::optional<std::string> module_of_results_file(std::string_view name);

// ".results_….csv.status": the file beside a results file that holds each record's statuses.
std::string statuses_file_of(const std::string& results_file);
