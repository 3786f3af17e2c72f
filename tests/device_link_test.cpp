// The Modbus link against the simulated module.
#include <gtest/gtest.h>

#include "device/device.h"
#include "support.h"

namespace {

// The description of a read that must fail, or "no failure".
std::string read_failure(modbus_t* link, int unit_id) {
  return failure_of([&] { read_input_registers(link, unit_id); });
}

// The link against the simulated module over TCP.
struct DeviceLink : testing::Test {
  // Declaration order matters: the simulator is started with the directory and the link takes its
  // port from the simulator. Destruction runs in reverse, so the link goes first and the directory
  // last.
  temp_dir dir = make_temp_dir();
  simulator sim = start_simulator(*dir, {"--regs", "0,16712,0,16512,0,16800"});
  modbus_link link = create_link(configuration_of(make_config(sim.port)), protocol::tcp);
};

TEST_F(DeviceLink, ReadsSixInputRegisters) {
  ASSERT_NO_THROW(open_link(link.get()));
  // The same six values, in the same order, that the fixture hands the simulator in --regs.
  const input_registers expected{0, 16712, 0, 16512, 0, 16800};
  EXPECT_EQ(read_input_registers(link.get(), 1), expected);
}

TEST_F(DeviceLink, WritesAHoldingRegisterThatTheModuleReceives) {
  ASSERT_NO_THROW(open_link(link.get()));
  write_holding_register(link.get(), 1, 4, 1234);
  // The module's side is checked through the line the simulator prints, awaited for at most
  // `ample`.
  EXPECT_TRUE(wait_for_text(sim.server->output, "holding register 4 <- 1234", ample));
}

TEST_F(DeviceLink, UnitIdsTheClientCannotCarryFailTheRequestWithoutSendingIt) {
  ASSERT_NO_THROW(open_link(link.get()));
  // Modbus unit addresses end at 247, so 248 is the first one too high. Cut to a byte, 300 would
  // become 44 and -1 would become 255, addressing some other unit.
  for (const int unit_id : {300, -1, 248}) {
    EXPECT_THROW(write_holding_register(link.get(), unit_id, 0, 1), std::runtime_error) << unit_id;
    EXPECT_THROW(read_input_registers(link.get(), unit_id), std::runtime_error) << unit_id;
  }
  // A write that got through would have left a line like the one awaited in the previous test.
  EXPECT_EQ(read_file(sim.server->output).find("holding register"), std::string::npos);
  EXPECT_EQ(read_input_registers(link.get(), 1)[1], 16712);  // the link still works afterwards
}

TEST_F(DeviceLink, AReadFromAnotherUnitTimesOutWithADescription) {
  ASSERT_NO_THROW(open_link(link.get()));
  // The same link reads from unit 1 in the tests above; only the unit id differs here.
  EXPECT_EQ(read_failure(link.get(), 7), "чтение входных регистров 0–5: модуль не ответил (истекло время ожидания)");
}

TEST(DeviceLinkFaults, AnExceptionReplyFailsTheRead) {
  const temp_dir dir = make_temp_dir();
  const simulator sim = start_simulator(*dir, {"--fault", "exception"});
  const modbus_link link = create_link(configuration_of(make_config(sim.port)), protocol::tcp);
  ASSERT_NO_THROW(open_link(link.get()));
  // Opening succeeds and only the read fails, with the exception code in the text instead of the
  // timeout's wording.
  EXPECT_EQ(read_failure(link.get(), 1), "чтение входных регистров 0–5: внутренний сбой модуля (исключение Modbus 4)");
}

TEST(DeviceLinkFaults, CreatingNeedsOnlyTheChosenProtocolsSettings) {
  // The link is never opened in this test, so no simulator is needed behind this port.
  nlohmann::json config = make_config(1502);
  config["connection_settings"].erase("tcp_settings");
  EXPECT_NO_THROW(create_link(configuration_of(config), protocol::rtu));
  EXPECT_EQ(failure_of([&] { create_link(configuration_of(config), protocol::tcp); }),
            "config.json: connection_settings/tcp_settings/ipv4_address: нет такого ключа");
  // With the whole section gone, the message names the outermost missing key, not a setting
  // beneath it.
  config.erase("connection_settings");
  EXPECT_EQ(failure_of([&] { create_link(configuration_of(config), protocol::rtu); }),
            "config.json: connection_settings: нет такого ключа");
}

}  // namespace
