// The simulated module stops cleanly: on SIGINT and SIGTERM in both modes, and by itself when its
// serial line vanishes, instead of spinning on a dead descriptor.
#include <gtest/gtest.h>
#include <signal.h>

#include "device/device.h"
#include "support.h"

namespace {

const struct {
  const char* name;
  int signal;
} stop_signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};

TEST(Simulator, StopsOnSigintAndSigtermOverTcpWithAClientConnected) {
  for (const auto& stop : stop_signals) {
    const temp_dir dir = make_temp_dir();
    const simulator sim = start_simulator(*dir);
    const modbus_link link = create_link(configuration_of(make_config(sim.port)), protocol::tcp);
    ASSERT_NO_THROW(open_link(link.get()));
    read_input_registers(link.get(), 1);
    kill(sim.server->pid, stop.signal);
    EXPECT_EQ(wait_for_exit(sim.server, ample), 0) << stop.name;
    EXPECT_TRUE(read_file(sim.server->output).ends_with("kalmeno-sim: stopped\n")) << stop.name;
  }
}

TEST(Simulator, StopsOnSigintAndSigtermOverRtu) {
  for (const auto& stop : stop_signals) {
    const temp_dir dir = make_temp_dir();
    const serial_pair line = start_serial_pair(*dir);
    const process module = start_rtu_simulator(line, *dir);
    kill(module->pid, stop.signal);
    EXPECT_EQ(wait_for_exit(module, ample), 0) << stop.name;
    EXPECT_TRUE(read_file(module->output).ends_with("kalmeno-sim: stopped\n")) << stop.name;
  }
}

TEST(Simulator, EndsWithAMessageWhenItsSerialLineVanishes) {
  const temp_dir dir = make_temp_dir();
  serial_pair line = start_serial_pair(*dir);
  const process module = start_rtu_simulator(line, *dir);
  line.socat.reset();  // killed: the line is gone
  EXPECT_EQ(wait_for_exit(module, ample), 2);
  EXPECT_EQ(read_file(module->errors), "kalmeno-sim: the serial line " + line.end_a.string() + " is gone\n");
}

}  // namespace
