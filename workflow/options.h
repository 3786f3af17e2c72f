// The logger's command line: with none it holds the dialogue as always; with --protocol, --unit and
// --period it records without a word of dialogue (a service, a shortcut), from one module or from
// several on one line; with --links and --period, every link of config.json at once. Parsed with CLI11, every message Russian.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/device.h"

struct run_options {
  bool help = false;
  bool version = false;
  std::optional<protocol> chosen;  // all three given, or none
  // --links: the links of config.json to record (none named: every one), instead of --protocol and --unit.
  std::optional<std::vector<std::string>> link_names;
  std::vector<int> unit_ids;       // distinct, in the order given; several modules on one line
  int poll_period = 0;
  bool fixed_rate = false;  // cycles start at whole multiples of the period on the clock
  bool update_holding = false;
  bool keep_recording = false;  // after a failed cycle, reconnect and start a new recording
};

// A command line that cannot be used; its what() is the Russian message for the operator.
struct options_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the arguments after the program's name (UTF-8). Throws options_error for an unknown
// option, a bad value, or only some of --protocol, --unit and --period (naming what is missing).
run_options parse_options(const std::vector<std::string>& arguments);

// The Russian text of --help.
std::string options_help();
// The program's name and version, for --version.
extern const char* const version_text;
