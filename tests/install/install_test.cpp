// The installed agent: `cmake --install` into a temporary prefix lays out what
// the default configuration path expects, the installed binary started without
// -c reads that configuration and writes under the prefix, and the Debian
// package holds the same tree with its unit and conffile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/subprocess.h"
#include "support/zk_server.h"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::seconds;


// The build tree the tests belong to: the agent is built at its top.
std::string BuildDir() { return fs::path(AgentBinary()).parent_path().string(); }

ProcessResult RunTool(const std::vector<std::string>& argv, const std::string& workDir = "",
                      std::chrono::milliseconds limit = seconds(60)) {
  std::vector<std::string> withEnv = {"/usr/bin/env"};
  withEnv.insert(withEnv.end(), argv.begin(), argv.end());
  return RunProcess(withEnv, workDir, limit);
}

ProcessResult Install(const std::string& prefix, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"cmake", "--install", BuildDir(), "--prefix", prefix};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunTool(argv);
}

json ReadJson(const std::string& path) { return json::parse(ReadFile(path), nullptr, false); }

// The example configuration with the installation's directories in place of
// its relative ones: what an installation at `prefix` must hold.
json ExpectedConfig(const std::string& prefix) {
  json cfg = ReadJson(SourceDir() + "/etc/cfg.example.json");
  cfg["log"]["logdir"] = prefix + "/log";
  cfg["resend"]["datadir"] = prefix + "/data/resend";
  cfg["resend"]["datadirgray"] = prefix + "/data/resendgray";
  return cfg;
}

TEST(InstallTest, LaysOutTheTreeTheDefaultConfigurationPathExpects) {
  TempDir dir;
  const std::string prefix = dir.Join("agent");
  const ProcessResult installed = Install(prefix);
  ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;

  struct stat st {};
  ASSERT_EQ(stat((prefix + "/bin/agent").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(fs::is_directory(prefix + "/log"));
  EXPECT_TRUE(fs::is_directory(prefix + "/data"));
  EXPECT_EQ(ReadJson(prefix + "/etc/cfg.json"), ExpectedConfig(prefix));
  // The unit goes to /lib/systemd/system, only when asked for.
  EXPECT_FALSE(fs::exists(prefix + "/lib"));

  // The operator's configuration survives an installation over it.
  WriteFile(prefix + "/etc/cfg.json", R"({"zk": "edited"})");
  ASSERT_EQ(Install(prefix).exitStatus, 0);
  EXPECT_EQ(ReadFile(prefix + "/etc/cfg.json"), R"({"zk": "edited"})");
}

TEST(InstallTest, UnitComponentRunsTheInstalledAgentAndLeavesTheCgroupFilesWritable) {
  TempDir dir;
  const std::string prefix = dir.Join("agent");
  const ProcessResult installed = RunTool(
      {"DESTDIR=" + dir.Join("root"), "cmake", "--install", BuildDir(), "--prefix", prefix, "--component", "systemd"});
  ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;

  const std::string unit = ReadFile(dir.Join("root/lib/systemd/system/orvane-agent.service"));
  for (const std::string& line : {
           "ExecStartPre=" + prefix + "/bin/agent -t -c " + prefix + "/etc/cfg.json\n",
           "ExecStart=" + prefix + "/bin/agent -c " + prefix + "/etc/cfg.json\n",
           std::string("ExecReload=/bin/kill -HUP $MAINPID\n"),
           std::string("Documentation=man:agent(8)\n"),
           std::string("User=orvane-agent\n"),
           std::string("AmbientCapabilities=CAP_DAC_READ_SEARCH\n"),
           std::string("CapabilityBoundingSet=CAP_DAC_READ_SEARCH\n"),
           "WorkingDirectory=" + prefix + "\n",
           std::string("KillSignal=SIGTERM\n"),
           std::string("Restart=on-failure\n"),
           std::string("ProtectKernelTunables=no\n"),
           std::string("ProtectControlGroups=no\n"),
       }) {
    EXPECT_NE(unit.find("\n" + line), std::string::npos) << line << " missing from:\n" << unit;
  }
  for (const std::string absent : {"\nProtectSystem=", "\nProtectHome=", "\nPrivateTmp=", "\nProtectProc=", "@"}) {
    EXPECT_EQ(unit.find(absent), std::string::npos) << absent;
  }
  // systemd's own reading: every key known, every value valid, the program
  // there (it reports faults on standard error and still exits 0). The manual
  // page comes with the package, whose test checks it.
  if (fs::exists("/usr/bin/systemd-analyze")) {
    ASSERT_EQ(Install(prefix).exitStatus, 0);
    const ProcessResult verified =
        RunTool({"systemd-analyze", "verify", "--man=no", dir.Join("root/lib/systemd/system/orvane-agent.service")});
    EXPECT_EQ(verified.err, "");
  }
}

// Started by its installed path from another directory, with no -c.
TEST(InstallTest, InstalledAgentReadsItsOwnConfigurationAndWritesUnderThePrefix) {
  TempDir dir;
  const std::string prefix = dir.Join("agent");
  ASSERT_EQ(Install(prefix).exitStatus, 0);
  json cfg = ReadJson(prefix + "/etc/cfg.json");
  cfg["ip"] = "127.0.0.1";
  cfg["zk"] = SharedZkConnectString();
  cfg["transfer"]["ns"] = UniqueZkPath("/install-transfer");
  cfg["heartbeat"]["ns"] = UniqueZkPath("/install-hbs");
  cfg["http"]["listen_port"] = 0;  // any free port, bound by the agent itself
  WriteFile(prefix + "/etc/cfg.json", cfg.dump(2));
  const std::string elsewhere = dir.Join("elsewhere");
  fs::create_directories(elsewhere);

  const ProcessResult check = RunProcess({prefix + "/bin/agent", "-t"}, elsewhere);
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("checking configuration file " + prefix + "/etc/cfg.json"), std::string::npos) << check.out;

  ChildProcess agent({prefix + "/bin/agent"}, elsewhere);
  ASSERT_TRUE(agent.WaitForOutput("[main] start agent success", seconds(30))) << agent.Stderr();
  agent.Signal(SIGTERM);
  const ProcessResult stopped = agent.Wait(seconds(20));
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.err;

  EXPECT_NE(ReadFile(prefix + "/log/fatal.log").find("agent start time:"), std::string::npos);
  bool agentLog = false;
  for (const auto& entry : fs::directory_iterator(prefix + "/log")) {
    agentLog = agentLog || entry.path().filename().string().starts_with("agent_");
  }
  EXPECT_TRUE(agentLog);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

std::string Field(const std::string& control, const std::string& name) {
  const auto at = control.find("\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 3;
  return control.substr(start, control.find('\n', start) - start);
}

// What the package holds, read off the .deb without installing it (the
// package test under tests/packaging installs it).
TEST(PackageTest, DebianPackageLaysOutTheAgentAfterTheFhs) {
  TempDir dir;
  const ProcessResult packed = RunTool(
      {"cpack", "-G", "DEB", "--config", BuildDir() + "/CPackConfig.cmake", "-B", dir.path()}, "", seconds(120));
  ASSERT_EQ(packed.exitStatus, 0) << packed.out << packed.err;
  std::string deb;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << packed.out;

  const std::string control = "\n" + RunTool({"dpkg-deb", "-f", deb}).out;
  EXPECT_EQ(Field(control, "Package"), "orvane-agent");
  EXPECT_EQ(Field(control, "Version"), "2.4.2");
  const std::string depends = Field(control, "Depends");
  // dpkg-shlibdeps found the libraries the agent links; adduser makes its
  // user; essential packages are not named.
  for (const char* dependency : {"libc6 (>= ", "libzookeeper-mt2", "adduser", "iproute2", "procps"}) {
    EXPECT_NE(depends.find(dependency), std::string::npos) << depends;
  }
  for (const char* essential : {"bash", "coreutils"}) {
    EXPECT_EQ(depends.find(essential), std::string::npos) << depends;
  }
  EXPECT_EQ(Field(control, "Maintainer").find("localhost"), std::string::npos);

  ASSERT_EQ(RunTool({"dpkg-deb", "-x", deb, dir.Join("root")}).exitStatus, 0);
  ASSERT_EQ(RunTool({"dpkg-deb", "-e", deb, dir.Join("control")}).exitStatus, 0);
  const std::string root = dir.Join("root");
  EXPECT_TRUE(fs::exists(root + "/usr/lib/orvane-agent/bin/agent"));
  EXPECT_EQ(fs::read_symlink(root + "/usr/lib/orvane-agent/etc"), "/etc/orvane-agent");
  EXPECT_FALSE(fs::exists(root + "/opt"));
  EXPECT_FALSE(fs::exists(root + "/var")) << "the log and state directories are made by postinst";

  json cfg = ReadJson(SourceDir() + "/etc/cfg.example.json");
  cfg["log"]["logdir"] = "/var/log/orvane-agent";
  cfg["resend"]["datadir"] = "/var/lib/orvane-agent/resend";
  cfg["resend"]["datadirgray"] = "/var/lib/orvane-agent/resendgray";
  EXPECT_EQ(ReadJson(root + "/etc/orvane-agent/cfg.json"), cfg);
  EXPECT_EQ(ReadJson(root + "/etc/orvane-agent/cfg.json")["ip"], "");

  const std::string unit = ReadFile(root + "/lib/systemd/system/orvane-agent.service");
  EXPECT_NE(unit.find("\nExecStart=/usr/lib/orvane-agent/bin/agent -c /etc/orvane-agent/cfg.json\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nWorkingDirectory=/var/lib/orvane-agent\n"), std::string::npos) << unit;
  EXPECT_EQ(ReadFile(dir.Join("control/conffiles")), "/etc/orvane-agent/cfg.json\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string text = ReadFile(dir.Join("control/") + script);
    EXPECT_FALSE(text.empty()) << script;
    // systemd is reached through debhelper's helpers, never by "systemctl stop".
    EXPECT_EQ(text.find("systemctl stop"), std::string::npos) << script;
  }
  for (const char* doc : {"/usr/share/doc/orvane-agent/copyright", "/usr/share/doc/orvane-agent/changelog.gz",
                          "/usr/share/man/man8/agent.8.gz"}) {
    EXPECT_TRUE(fs::exists(root + doc)) << doc;
  }
}

}  // namespace
}  // namespace agent::testing
