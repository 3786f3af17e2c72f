// kalmeno-sim: a simulated Kalmeno measuring module for tests, the demo and work without hardware,
// or several modules on one line (one unit id each). A Modbus server (TCP or RTU) with holding
// registers 0..6 and input registers 0..5 carrying three float32 loop currents that ramp through
// 4..20 mA, each module a ramp of its own; it prints every holding write it receives. Fault modes
// for tests: fixed register values, reads answered wrongly after N good ones (silence, an
// exception, a malformed or truncated reply, bytes dripped too slowly, a reset), one module that
// goes silent for a while, one read answered late.
#include <fmt/core.h>
#include <modbus/modbus.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

enum class fault {
  none,
  silent,
  exception,
  byte_count,
  function_code,
  unit_id,
  transaction_id,
  bad_crc,
  truncated,
  drip,
  reset
};

constexpr std::pair<std::string_view, fault> fault_names[] = {
    {"silent", fault::silent},
    {"exception", fault::exception},
    {"byte-count", fault::byte_count},
    {"function-code", fault::function_code},
    {"unit-id", fault::unit_id},
    {"transaction-id", fault::transaction_id},
    {"bad-crc", fault::bad_crc},
    {"truncated", fault::truncated},
    {"drip", fault::drip},
    {"reset", fault::reset},
};

struct options {
  std::string tcp_host = "127.0.0.1";
  int tcp_port = 1502;
  std::optional<std::string> rtu_device;
  int baud = 9600;
  std::vector<int> units{1};
  bool high_word_first = false;
  std::optional<std::array<std::uint16_t, 6>> fixed_registers;
  std::vector<std::pair<int, std::array<std::uint16_t, 6>>> unit_registers;
  struct silence {
    int unit = 0;
    long after_reads = 0;
    double seconds = 0;
  };
  std::optional<silence> silent_unit;
  long delay_after_reads = 0;
  long delay_ms = 0;
  struct late_read {
    int unit = 0;
    long read = 0;
    long ms = 0;
  };
  std::optional<late_read> late;
  bool wire_time = false;
  fault read_fault = fault::none;
  long fault_after = 0;
};

struct context_deleter {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
struct mapping_deleter {
  void operator()(modbus_mapping_t* mapping) const {
    modbus_mapping_free(mapping);
  }
};
using context_ptr = std::unique_ptr<modbus_t, context_deleter>;
using mapping_ptr = std::unique_ptr<modbus_mapping_t, mapping_deleter>;

long parse_number(std::string_view text, std::string_view option) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(copy.c_str(), &end, 0);
  if (copy.empty() || *end != '\0' || errno != 0) {
    throw CLI::ValidationError(std::string(option), fmt::format("\"{}\" is not a number", text));
  }
  return value;
}

// "A,B,C" (with `separator`) as numbers.
std::vector<long> parse_numbers(std::string_view text, char separator, std::string_view option) {
  std::vector<long> numbers;
  while (true) {
    const std::size_t end = text.find(separator);
    numbers.push_back(parse_number(text.substr(0, end), option));
    if (end == std::string_view::npos) return numbers;
    text.remove_prefix(end + 1);
  }
}

// `count` numbers separated by `separator`, as `shape` says.
std::vector<long> parse_exactly(std::string_view text, char separator, std::size_t count, std::string_view option,
                                std::string_view shape) {
  std::vector<long> numbers = parse_numbers(text, separator, option);
  if (numbers.size() != count) throw CLI::ValidationError(std::string(option), fmt::format("expected {}", shape));
  return numbers;
}

std::array<std::uint16_t, 6> parse_registers(std::string_view text, std::string_view option) {
  const std::vector<long> values = parse_exactly(text, ',', 6, option, "six comma-separated values");
  std::array<std::uint16_t, 6> registers{};
  for (std::size_t i = 0; i < registers.size(); ++i) {
    if (values[i] < 0 || values[i] > 65535)
      throw CLI::ValidationError(std::string(option), "values are 16-bit (0..65535)");
    registers[i] = static_cast<std::uint16_t>(values[i]);
  }
  return registers;
}

// The simulator's options, described for --help and read with CLI11.
struct option_texts {
  std::string tcp = "127.0.0.1:1502";
  std::string rtu;
  std::string units = "1";
  std::string word_order = "low-first";
  std::string regs;
  std::vector<std::string> regs_for;
  std::string silence;
  std::string delay_after;
  std::string late;
  std::string fault;
};

void describe_options(CLI::App& app, option_texts& texts, options& parsed) {
  app.add_option("--tcp", texts.tcp, "serve Modbus TCP on HOST:PORT (port 0 picks a free one)");
  app.add_option("--rtu", texts.rtu, "serve Modbus RTU on a serial device instead");
  app.add_option("--baud", parsed.baud, "RTU baud rate");
  app.add_option("--unit", texts.units, "unit ids to answer, N[,N...], one module each");
  app.add_option("--word-order", texts.word_order, "which word of a float32 comes first")
      ->check(CLI::IsMember({"low-first", "high-first"}));
  app.add_option("--regs", texts.regs, "A,B,C,D,E,F: fixed input register values instead of ramping currents");
  app.add_option("--regs-for", texts.regs_for, "N:A,B,C,D,E,F: fixed input register values of unit N only");
  app.add_option("--silence", texts.silence, "N:READS:SECONDS: unit N goes silent once READS reads were answered");
  app.add_option("--delay-after", texts.delay_after,
                 "READS:MS: once READS reads were answered, answer each MS ms late");
  app.add_option("--late", texts.late, "N:READ:MS: answer unit N's READth read (from 1) MS ms late, once");
  app.add_flag("--wire-time", parsed.wire_time,
               "over RTU, answer only after the time the request and the reply take on a real line");
  std::vector<std::string> modes;
  for (const auto& [name, kind] : fault_names) modes.emplace_back(name);
  app.add_option("--fault", texts.fault, "answer reads wrongly once --fault-after reads were answered well")
      ->check(CLI::IsMember(modes));
  app.add_option("--fault-after", parsed.fault_after, "good reads before the fault starts");
}

options parse_options(int argc, char** argv) {
  CLI::App app("kalmeno-sim: a simulated Kalmeno measuring module (or several on one line)");
  options parsed;
  option_texts texts;
  describe_options(app, texts, parsed);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::exit(app.exit(e));  // --help: the help on standard output; anything else: the problem
  }

  const std::size_t colon = texts.tcp.rfind(':');
  if (colon == std::string::npos) throw CLI::ValidationError("--tcp", "expected HOST:PORT");
  parsed.tcp_host = texts.tcp.substr(0, colon);
  parsed.tcp_port = static_cast<int>(parse_number(std::string_view(texts.tcp).substr(colon + 1), "--tcp"));
  if (!texts.rtu.empty()) parsed.rtu_device = texts.rtu;
  parsed.units.clear();
  for (const long unit : parse_numbers(texts.units, ',', "--unit")) parsed.units.push_back(static_cast<int>(unit));
  parsed.high_word_first = texts.word_order == "high-first";
  if (!texts.regs.empty()) parsed.fixed_registers = parse_registers(texts.regs, "--regs");
  for (const std::string& given : texts.regs_for) {
    const std::size_t unit_end = given.find(':');
    if (unit_end == std::string::npos) throw CLI::ValidationError("--regs-for", "expected N:A,B,C,D,E,F");
    parsed.unit_registers.emplace_back(static_cast<int>(parse_number(given.substr(0, unit_end), "--regs-for")),
                                       parse_registers(std::string_view(given).substr(unit_end + 1), "--regs-for"));
  }
  if (!texts.silence.empty()) {
    const std::vector<long> silence = parse_exactly(texts.silence, ':', 3, "--silence", "N:READS:SECONDS");
    parsed.silent_unit = options::silence{static_cast<int>(silence[0]), silence[1], static_cast<double>(silence[2])};
  }
  if (!texts.delay_after.empty()) {
    const std::vector<long> delay = parse_exactly(texts.delay_after, ':', 2, "--delay-after", "READS:MS");
    parsed.delay_after_reads = delay[0];
    parsed.delay_ms = delay[1];
  }
  if (!texts.late.empty()) {
    const std::vector<long> late = parse_exactly(texts.late, ':', 3, "--late", "N:READ:MS");
    parsed.late = options::late_read{static_cast<int>(late[0]), late[1], late[2]};
  }
  for (const auto& [name, kind] : fault_names) {
    if (texts.fault == name) parsed.read_fault = kind;
  }
  return parsed;
}

void say(std::string_view text) {
  fmt::print("kalmeno-sim: {}\n", text);
  std::fflush(stdout);
}

// Channel k ramps through 4..20 mA once a minute, the three channels a third of a minute apart;
// each further module a seventh of a minute later.
float ramp_current(int channel, double seconds, std::size_t module) {
  const double phase = seconds / 60.0 + channel / 3.0 + static_cast<double>(module) / 7.0;
  return static_cast<float>(4.0 + 16.0 * (phase - std::floor(phase)));
}

void fill_input_registers(const options& opts, modbus_mapping_t* mapping, double seconds, int unit) {
  for (const auto& [registers_unit, registers] : opts.unit_registers) {
    if (registers_unit != unit) continue;
    std::copy(registers.begin(), registers.end(), mapping->tab_input_registers);
    return;
  }
  if (opts.fixed_registers) {
    std::copy(opts.fixed_registers->begin(), opts.fixed_registers->end(), mapping->tab_input_registers);
    return;
  }
  const auto module =
      static_cast<std::size_t>(std::find(opts.units.begin(), opts.units.end(), unit) - opts.units.begin());
  for (int channel = 0; channel < 3; ++channel) {
    const auto pattern = std::bit_cast<std::uint32_t>(ramp_current(channel, seconds, module));
    const auto low = static_cast<std::uint16_t>(pattern & 0xFFFF);
    const auto high = static_cast<std::uint16_t>(pattern >> 16);
    mapping->tab_input_registers[2 * channel] = opts.high_word_first ? high : low;
    mapping->tab_input_registers[2 * channel + 1] = opts.high_word_first ? low : high;
  }
}

struct server_state {
  const options& opts;
  modbus_mapping_t* mapping;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  long reads = 0;                 // reads received, for the fault mode
  long answered = 0;              // reads answered well since the client connected
  long silent_unit_answered = 0;  // reads the unit that goes silent answered
  long late_unit_reads = 0;       // reads the unit with one late reply received
  std::optional<std::chrono::steady_clock::time_point> silent_since;
  std::vector<std::uint8_t> pending;  // RTU bytes received but not yet a whole request
};

// Whether the unit that goes silent is silent now: from its reads answered on, for its seconds.
bool silent_now(server_state& state, int unit) {
  const auto& silence = state.opts.silent_unit;
  if (!silence || silence->unit != unit || state.silent_unit_answered < silence->after_reads) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!state.silent_since) {
    state.silent_since = now;
    say(fmt::format("unit {} goes silent for {} s", unit, silence->seconds));
  }
  return std::chrono::duration<double>(now - *state.silent_since).count() < silence->seconds;
}

// CRC-16/MODBUS of an RTU frame, sent low byte first; only needed to forge broken replies.
std::uint16_t modbus_crc(const std::uint8_t* bytes, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

bool is_tcp(modbus_t* ctx) {
  return modbus_get_header_length(ctx) == 7;
}

// A well-formed reply to the read in `query` (header copied from the request), then the fault's change.
std::vector<std::uint8_t> forge_read_reply(modbus_t* ctx, const std::uint8_t* query, const modbus_mapping_t* mapping,
                                           fault kind) {
  const int offset = modbus_get_header_length(ctx);
  std::vector<std::uint8_t> frame(query, query + offset);
  frame.push_back(MODBUS_FC_READ_INPUT_REGISTERS);
  frame.push_back(12);
  for (int i = 0; i < 6; ++i) {
    frame.push_back(static_cast<std::uint8_t>(mapping->tab_input_registers[i] >> 8));
    frame.push_back(static_cast<std::uint8_t>(mapping->tab_input_registers[i] & 0xFF));
  }
  if (kind == fault::byte_count) frame[offset + 1] -= 2;
  if (kind == fault::function_code) frame[offset] = MODBUS_FC_READ_HOLDING_REGISTERS;
  if (kind == fault::unit_id) frame[offset - 1] ^= 0x01;
  if (is_tcp(ctx)) {
    if (kind == fault::transaction_id) frame[1] ^= 0x01;
    const auto length = static_cast<std::uint16_t>(frame.size() - 6);
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length & 0xFF);
  } else {
    const std::uint16_t crc = modbus_crc(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    if (kind == fault::bad_crc) frame.back() ^= 0xFF;
  }
  return frame;
}

// Sends raw bytes to the client; false once it is gone.
bool send_bytes(modbus_t* ctx, const std::uint8_t* bytes, std::size_t length) {
  return send_all(modbus_get_socket(ctx), is_tcp(ctx), {bytes, length});
}

// Closes the TCP connection with a reset (RST) rather than an orderly close.
void reset_connection(modbus_t* ctx) {
  reset_on_close(modbus_get_socket(ctx));
  modbus_close(ctx);
}

// Answers a read that falls under the fault mode.
void answer_faulty_read(modbus_t* ctx, const server_state& state, const std::uint8_t* query) {
  const fault kind = state.opts.read_fault;
  if (kind == fault::silent) return;
  if (kind == fault::exception) {
    modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
    return;
  }
  if (kind == fault::reset) {
    reset_connection(ctx);
    return;
  }
  const std::vector<std::uint8_t> reply = forge_read_reply(ctx, query, state.mapping, kind);
  if (kind == fault::truncated) {
    send_bytes(ctx, reply.data(), reply.size() / 2);
  } else if (kind != fault::drip) {
    send_bytes(ctx, reply.data(), reply.size());
  } else {
    for (std::size_t i = 0; i < reply.size() && !interrupt_requested() && send_bytes(ctx, &reply[i], 1); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  }
}

void answer(modbus_t* ctx, server_state& state, const std::uint8_t* query, int length) {
  const int offset = modbus_get_header_length(ctx);
  const int unit = query[offset - 1];
  const std::vector<int>& units = state.opts.units;
  // Another unit's request: a real bus stays silent.
  if (std::find(units.begin(), units.end(), unit) == units.end() || silent_now(state, unit)) return;
  const std::uint8_t function = query[offset];
  if (function == MODBUS_FC_READ_INPUT_REGISTERS) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - state.started;
    fill_input_registers(state.opts, state.mapping, elapsed.count(), unit);
    if (state.opts.read_fault != fault::none && ++state.reads > state.opts.fault_after) {
      return answer_faulty_read(ctx, state, query);
    }
    if (state.opts.wire_time && !is_tcp(ctx)) {
      // The request (8 bytes) and the reply (5 + 12 bytes), each followed by 3.5 characters of silence.
      const double characters = 8 + 3.5 + 17 + 3.5;
      std::this_thread::sleep_for(std::chrono::duration<double>(characters * 10 / state.opts.baud));
    }
    if (state.opts.delay_ms > 0 && state.answered >= state.opts.delay_after_reads) {
      std::this_thread::sleep_for(std::chrono::milliseconds(state.opts.delay_ms));
    }
    const auto& late = state.opts.late;
    if (late && late->unit == unit && ++state.late_unit_reads == late->read) {
      say(fmt::format("unit {}: read {} answered {} ms late", unit, late->read, late->ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(late->ms));
    }
    ++state.answered;
    if (state.opts.silent_unit && state.opts.silent_unit->unit == unit) ++state.silent_unit_answered;
  } else if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    const int address = (query[offset + 1] << 8) | query[offset + 2];
    const int value = (query[offset + 3] << 8) | query[offset + 4];
    say(fmt::format("{}holding register {} <- {}", units.size() > 1 ? fmt::format("unit {}: ", unit) : "", address,
                    value));
  }
  modbus_reply(ctx, query, length, state.mapping);
}

// Waits up to 200 ms for `fd` to become readable, so a stop request is noticed within that time.
readiness wait_for_request(modbus_t* ctx, int fd) {
  return wait_readable(fd, is_tcp(ctx), std::chrono::milliseconds(200));
}

// The requests this module answers (Read Input Registers, Write Single Register) take 8 bytes
// on a serial line: unit, function, two words, CRC.
constexpr std::size_t rtu_request_size = 8;

// Takes the next whole request of any unit out of the RTU bytes received; its length, or 0 when
// none is whole yet. Bytes that do not begin a request with a good CRC are dropped one by one.
int take_rtu_request(server_state& state, std::uint8_t* query) {
  std::vector<std::uint8_t>& bytes = state.pending;
  while (bytes.size() >= rtu_request_size) {
    const std::uint16_t crc = modbus_crc(bytes.data(), rtu_request_size - 2);
    if (bytes[rtu_request_size - 2] == (crc & 0xFF) && bytes[rtu_request_size - 1] == (crc >> 8)) {
      std::copy_n(bytes.begin(), rtu_request_size, query);
      bytes.erase(bytes.begin(), bytes.begin() + rtu_request_size);
      return static_cast<int>(rtu_request_size);
    }
    bytes.erase(bytes.begin());
  }
  return 0;
}

// Receives one request: over TCP through libmodbus; on a serial line read by hand where the system
// lets us, because libmodbus's RTU server drops every request but those of its one unit id, and a
// line holds several modules. -1 when the connection failed.
int receive_request(modbus_t* ctx, server_state& state, std::uint8_t* query) {
  if (is_tcp(ctx)) return modbus_receive(ctx, query);
  std::array<std::uint8_t, 256> chunk{};
  const std::optional<std::size_t> got = read_serial(modbus_get_socket(ctx), chunk);
  if (!got) return modbus_receive(ctx, query);  // one unit only: the system keeps the device to libmodbus
  state.pending.insert(state.pending.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  return take_rtu_request(state, query);
}

// Answers requests until a stop is requested or the client goes away; true when it went away.
// A TCP client that goes away ends the connection; a serial line stays open through bad frames.
bool serve_client(modbus_t* ctx, server_state& state) {
  std::array<std::uint8_t, MODBUS_TCP_MAX_ADU_LENGTH> query{};
  while (!interrupt_requested()) {
    if (modbus_get_socket(ctx) == -1) return true;  // the connection was reset on purpose
    int length = is_tcp(ctx) ? 0 : take_rtu_request(state, query.data());
    if (length == 0) {
      const readiness ready = wait_for_request(ctx, modbus_get_socket(ctx));
      if (ready == readiness::gone) return true;
      if (ready == readiness::idle) continue;
      length = receive_request(ctx, state, query.data());
    }
    if (length == -1 && is_tcp(ctx)) return true;
    if (length > 0) answer(ctx, state, query.data(), length);
  }
  return false;
}

void serve_tcp(const options& opts, server_state& state) {
  context_ptr ctx(modbus_new_tcp(opts.tcp_host.c_str(), opts.tcp_port));
  if (!ctx) throw std::runtime_error("cannot create the TCP server");
  const int listener = modbus_tcp_listen(ctx.get(), 1);
  if (listener == -1) throw std::runtime_error(fmt::format("cannot listen: {}", modbus_strerror(errno)));
  say(fmt::format("listening on {}:{}", opts.tcp_host, bound_port(listener)));

  int server_socket = listener;
  while (!interrupt_requested()) {
    if (wait_for_request(ctx.get(), listener) != readiness::readable) continue;
    if (modbus_tcp_accept(ctx.get(), &server_socket) == -1) continue;
    say("client connected");
    state.answered = 0;
    serve_client(ctx.get(), state);
    modbus_close(ctx.get());
    say(fmt::format("client disconnected after {} reads answered", state.answered));
  }
  close_socket(listener);
}

void serve_rtu(const options& opts, server_state& state) {
  context_ptr ctx(modbus_new_rtu(opts.rtu_device->c_str(), opts.baud, 'N', 8, 1));
  if (!ctx) throw std::runtime_error("cannot create the RTU server");
  if (modbus_set_slave(ctx.get(), opts.units.front()) == -1)
    throw std::runtime_error("--unit: not a valid RTU address");
  if (modbus_connect(ctx.get()) == -1) {
    throw std::runtime_error(fmt::format("cannot open {}: {}", *opts.rtu_device, modbus_strerror(errno)));
  }
  say(fmt::format("serving RTU on {} at {} baud", *opts.rtu_device, opts.baud));
  if (serve_client(ctx.get(), state)) {
    throw std::runtime_error(fmt::format("the serial line {} is gone", *opts.rtu_device));
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const options opts = parse_options(argc, argv);
    mapping_ptr mapping(modbus_mapping_new_start_address(0, 0, 0, 0, 0, 7, 0, 6));
    if (!mapping) throw std::runtime_error("cannot allocate the register map");
    server_state state{opts, mapping.get(), std::chrono::steady_clock::now(), 0, 0, 0, 0, std::nullopt, {}};
    fill_input_registers(opts, mapping.get(), 0.0, opts.units.front());
    // Ctrl+C, SIGINT and SIGTERM end the server at its next look at the stop flag (within 200 ms).
    install_interrupt_handler();
    ignore_broken_pipes();
    if (opts.rtu_device) {
      serve_rtu(opts, state);
    } else {
      serve_tcp(opts, state);
    }
    say("stopped");
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "kalmeno-sim: {}\n", e.what());
    return 2;
  }
}
