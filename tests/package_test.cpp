// The Debian package in a Debian 12 root made for the test (scripts/package-root), booted with
// systemd in a container: installed where a group "kalmeno" exists already, recording as a
// service, upgraded while it records, purged and installed again. Runs when KALMENO_DEBIAN_PACKAGE
// names the package and KALMENO_PACKAGE_ROOT the root (scripts/test sets both, as root).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "support.h"

namespace {

const std::string service = "kalmeno-dezovazeziza.service";
const std::string folder = "/var/lib/kalmeno-dezovazeziza";

// Whether this process's root is a mount point (not so in a bare chroot, as pbuilder and sbuild
// make one), which systemd-nspawn needs of the host to boot a container.
bool root_is_a_mount_point() {
  std::istringstream mounts(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == "/") return true;
  }
  return false;
}

struct Package : testing::Test {
  const char* package = std::getenv("KALMENO_DEBIAN_PACKAGE");
  const char* prepared_root = std::getenv("KALMENO_PACKAGE_ROOT");
  temp_dir dir = make_temp_dir();
  fs::path root = *dir / "root";
  process container;
  pid_t init = 0;

  void SetUp() override {
    if (!package || !prepared_root) GTEST_SKIP() << "KALMENO_DEBIAN_PACKAGE or KALMENO_PACKAGE_ROOT is not set";
    if (!root_is_a_mount_point()) {
      GTEST_SKIP() << "this root is not a mount point (a bare chroot): systemd-nspawn cannot boot a container here";
    }
    ASSERT_EQ(std::system(("cp -a " + shell_quote(prepared_root) + " " + shell_quote(root.string())).c_str()), 0);
    fs::copy_file(package, root / "root/kalmeno.deb");
    container = start_process({"/usr/bin/systemd-nspawn", "-q", "-D", root.string(), "-b", "--register=no",
                               "--keep-unit", "--console=passive"},
                              *dir, "container");
    const auto deadline = std::chrono::steady_clock::now() + ample;
    while (!(init = descendant_named(container->pid, "systemd")) && std::chrono::steady_clock::now() < deadline) {
      ASSERT_FALSE(wait_for_exit(container, 10ms)) << read_file(container->output) << read_file(container->errors);
    }
    ASSERT_NE(init, 0) << "the container's systemd did not start";
    run("systemctl is-system-running --wait");
  }
  void TearDown() override {
    if (!init) return;
    run("systemctl poweroff");
    wait_for_exit(container, ample);
  }

  // Runs `command` with /bin/sh inside the container (its root and folder too, also where this
  // test itself runs in a chroot); its status, and its output in `said`.
  int run(const std::string& command, std::string* said = nullptr) const {
    const process inside = start_process(
        {"/usr/bin/nsenter", "-t", std::to_string(init), "-a", "-r", "-w", "/bin/sh", "-c", command}, *dir, "inside");
    const std::optional<int> status = wait_for_exit(inside, ample);
    if (said) *said = read_file(inside->output) + read_file(inside->errors);
    return status.value_or(-1);
  }
  std::string output_of(const std::string& command) const {
    std::string said;
    run(command, &said);
    while (said.ends_with('\n')) said.pop_back();
    return said;
  }
  std::string main_pid() const {
    return output_of("systemctl show -p MainPID --value " + service);
  }
  std::vector<fs::path> recordings() const {
    return results_files(root / folder.substr(1));
  }
};

TEST_F(Package, InstallsBesideAGroupRecordsRestartsOnUpgradeAndForgetsItsEnablementOnPurge) {
  // A group of the service's name made earlier (by hand, or by another package) is taken as it is.
  ASSERT_EQ(run("groupadd --system kalmeno"), 0);
  std::string said;
  ASSERT_EQ(run("apt-get install -y -qq --no-install-recommends /root/kalmeno.deb", &said), 0) << said;
  EXPECT_EQ(output_of("id -gn kalmeno"), "kalmeno");
  EXPECT_EQ(output_of("stat -c '%U:%G %a' " + folder), "kalmeno:kalmeno 750");
  EXPECT_EQ(output_of("stat -c '%U:%G %a' " + folder + "/config.json"), "kalmeno:kalmeno 640");
  EXPECT_EQ(read_file(root / folder.substr(1) / "config.json"),
            read_file(fs::path(SOURCE_DIR) / "examples/config.json"));
  EXPECT_EQ(output_of("systemctl is-enabled " + service), "disabled");

  // An administrator's choice of the folder's owner and mode outlives later configures.
  ASSERT_EQ(run("chown root:kalmeno " + folder + " && chmod 0770 " + folder), 0);
  const simulator module = start_simulator(*dir, {"--regs", fixed_currents});  // the container shares this network
  nlohmann::json config = make_config(module.port);
  const int page_port = unused_port();
  config["web_settings"] = {{"listen", "127.0.0.1:" + std::to_string(page_port)}};
  write_file(root / folder.substr(1) / "config.json", config.dump(2));
  ASSERT_EQ(run("systemctl enable --now " + service, &said), 0) << said;
  ASSERT_TRUE(eventually([&] {
    const auto files = recordings();
    return files.size() == 1 && count_records(read_file(files[0])) >= 3;
  })) << output_of("journalctl -u " + service);
  // The service's page answers on loopback.
  httplib::Client page("127.0.0.1", page_port);
  page.set_read_timeout(60, 0);
  const httplib::Result metrics = page.Get("/metrics");
  ASSERT_TRUE(metrics) << output_of("journalctl -u " + service);
  EXPECT_NE(metrics->body.find("kalmeno_module_up{unit=\"1\"} 1\n"), std::string::npos) << metrics->body;
  const std::string recording_pid = main_pid();
  const fs::path first_file = recordings().at(0);

  // Installing the package again (an upgrade) restarts the running service onto the new program.
  ASSERT_EQ(run("dpkg -i /root/kalmeno.deb", &said), 0) << said;
  // Files compared by device and inode, since the path a process's executable shows depends on the
  // mount namespace it is read from. A new main process is systemd itself between its fork and its
  // exec, so the new file is waited for.
  const std::string new_program = output_of("stat -c %d:%i /usr/bin/dezovazeziza");
  const auto program_of = [&](const std::string& pid) { return output_of("stat -L -c %d:%i /proc/" + pid + "/exe"); };
  ASSERT_TRUE(eventually([&] {
    const std::string pid = main_pid();
    return pid != recording_pid && pid != "0" && program_of(pid) == new_program;
  })) << "the service runs "
      << program_of(main_pid()) << ", not the new file " << new_program;
  ASSERT_TRUE(eventually([&] { return recordings().size() == 2; })) << output_of("journalctl -u " + service);
  const std::string first = read_file(first_file);
  expect_records(first, std::vector<std::string>(count_records(first) - 1, fixed_record));
  EXPECT_NE(output_of("journalctl -u " + service).find("Остановка программы пользователем."), std::string::npos)
      << "the first recording did not end in order";
  EXPECT_EQ(output_of("stat -c '%U:%G %a' " + folder), "root:kalmeno 770");

  // A purge stops the service and forgets that it was enabled; the recordings stay.
  ASSERT_EQ(run("apt-get purge -y -qq kalmeno-dezovazeziza", &said), 0) << said;
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "etc/systemd/system/multi-user.target.wants" / service)));
  EXPECT_EQ(recordings().size(), 2u);
  ASSERT_EQ(run("dpkg -i /root/kalmeno.deb", &said), 0) << said;
  EXPECT_EQ(output_of("systemctl is-enabled " + service), "disabled");
  EXPECT_EQ(output_of("systemctl is-active " + service), "inactive");
}

}  // namespace
