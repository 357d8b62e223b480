/*
 * Runs several ZooKeeper JVMs as child processes that form one ensemble on the loopback address.
 * The constructor lays out the directories; Start then draws ports, writes every configuration,
 * launches all servers and polls them until they serve, with a fresh draw when a port is taken.
 * Ports and process handles live in servers_, and a held process is what counts as running, so a
 * server can be stopped or killed and launched again at its ports. CreateNodeWhenServed stands
 * apart, with a client session of its own.
 */
#include "support/zk_ensemble.h"

#include <signal.h>
#include <zookeeper/zookeeper.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/log_reader.h"
#include "support/port_pick.h"
#include "support/zk_server.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kClasspathJars = "/usr/share/java/zookeeper.jar:/usr/share/java/log4j-1.2.jar:"
                                       "/usr/share/java/slf4j-log4j12.jar";
constexpr int kPortPicks = 10;
// Three JVMs coming up together on a loaded machine, then an election.
constexpr seconds kFormLimit{120};

}  // namespace

// The process pointer is set by Launch and cleared by Stop and Kill. It does not say whether the
// JVM is alive: one that exits by itself keeps its pointer and still counts as running.
struct ZkEnsemble::Server {
  std::string dir;
  int clientPort = 0;
  int quorumPort = 0;
  int electionPort = 0;
  std::unique_ptr<ChildProcess> process;
};

ZkEnsemble::ZkEnsemble(int servers) {
  for (int i = 0; i < servers; ++i) {
    auto server = std::make_unique<Server>();
    server->dir = dir_.Join("zk" + std::to_string(i + 1));
    std::filesystem::create_directories(server->dir + "/conf");
    std::filesystem::create_directories(server->dir + "/data");
    // The id must match the server.N line written for the same server: index 0 lives in zk1, holds
    // id 1 and is server.1.
    WriteFile(server->dir + "/data/myid", std::to_string(i + 1) + "\n");
    WriteFile(server->dir + "/conf/log4j.properties",
              "log4j.rootLogger=WARN, CONSOLE\n"
              "log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender\n"
              "log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout\n"
              "log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t] %m%n\n");
    servers_.push_back(std::move(server));
  }
}

// The body runs before dir_ is destroyed, so the servers end while their directories are still in
// place.
ZkEnsemble::~ZkEnsemble() {
  for (int i = 0; i < size(); ++i) Stop(i);
}

void ZkEnsemble::pickPorts() {
  // One set covers all servers, since they share one address: three servers need nine different
  // ports, and a repeated draw is thrown away.
  std::set<int> taken;
  auto pick = [&] {
    int port = 0;
    do {
      port = PortOutsideEphemeralRange();
    } while (!taken.insert(port).second);
    return port;
  };
  for (auto& server : servers_) {
    server->clientPort = pick();
    server->quorumPort = pick();
    server->electionPort = pick();
  }
  // Configurations wait until all ports are drawn, as each lists the quorum and election ports of
  // every server.
  for (int i = 0; i < size(); ++i) writeConfig(i);
}

void ZkEnsemble::writeConfig(int i) const {
  const Server& server = *servers_[static_cast<size_t>(i)];
  // A 500-ms tick allows the agent's 3-s session; the init and sync limits
  // (10 s, 5 s) leave a loaded machine time to bring a follower up to date.
  std::ostringstream cfg;
  cfg << "tickTime=500\ninitLimit=20\nsyncLimit=10\n"
      << "dataDir=" << server.dir << "/data\n"
      << "clientPort=" << server.clientPort << "\nclientPortAddress=127.0.0.1\n"
      << "admin.enableServer=false\n4lw.commands.whitelist=*\nmaxSessionTimeout=60000\n";
  for (int j = 0; j < size(); ++j) {
    const Server& peer = *servers_[static_cast<size_t>(j)];
    cfg << "server." << j + 1 << "=127.0.0.1:" << peer.quorumPort << ":" << peer.electionPort << "\n";
  }
  WriteFile(server.dir + "/conf/zoo.cfg", cfg.str());
}

std::string ZkEnsemble::Address(int i) const {
  return "127.0.0.1:" + std::to_string(servers_[static_cast<size_t>(i)]->clientPort);
}

std::string ZkEnsemble::ConnectString() const {
  std::string hosts;
  for (int i = 0; i < size(); ++i) hosts += (i > 0 ? "," : "") + Address(i);
  return hosts;
}

void ZkEnsemble::Launch(int i) {
  Server& server = *servers_[static_cast<size_t>(i)];
  if (server.process) return;
  server.process = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/java", "-Xmx96m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                               "-Dzookeeper.log.dir=" + server.dir, "-cp",
                               server.dir + "/conf:" + kClasspathJars,
                               "org.apache.zookeeper.server.quorum.QuorumPeerMain", server.dir + "/conf/zoo.cfg"},
      server.dir);
}

void ZkEnsemble::Stop(int i) {
  Server& server = *servers_[static_cast<size_t>(i)];
  if (!server.process) return;
  server.process->Signal(SIGTERM);
  server.process->Wait(seconds(20));
  server.process.reset();
}

// SIGKILL cannot be caught, so the JVM runs no shutdown code and the data directory stays as the
// crash left it.
void ZkEnsemble::Kill(int i) {
  Server& server = *servers_[static_cast<size_t>(i)];
  if (!server.process) return;
  server.process->Signal(SIGKILL);
  server.process->Wait(seconds(20));
  server.process.reset();
}

bool ZkEnsemble::Running(int i) const { return servers_[static_cast<size_t>(i)]->process != nullptr; }

// The conf answer names the subdirectory version-2 of the configured data directory, hence the
// slash at the end of the text searched for.
bool ZkEnsemble::ours(int i) const {
  // A server that lost the race for the port to another program's would pass
  // for this one: the data directory tells them apart.
  return ZkFourLetterWord(Address(i), "conf", milliseconds(1000))
             .find("dataDir=" + servers_[static_cast<size_t>(i)]->dir + "/data/") != std::string::npos;
}

bool ZkEnsemble::Serves(int i) const { return Running(i) && ZkServerServes(Address(i), milliseconds(1000)); }

int ZkEnsemble::Leader() const {
  for (int i = 0; i < size(); ++i) {
    if (Running(i) && ZkFourLetterWord(Address(i), "srvr", milliseconds(1000)).find("Mode: leader") !=
                          std::string::npos) {
      return i;
    }
  }
  return -1;
}

bool ZkEnsemble::WaitServing(milliseconds limit) const {
  return WaitUntil(
      [&] {
        // Stopped servers are passed over: with one of three killed, the other two decide.
        for (int i = 0; i < size(); ++i) {
          if (Running(i) && !Serves(i)) return false;
        }
        return true;
      },
      limit);
}

// Call it with no server running: the ports are drawn anew, and Launch leaves a held process
// alone.
bool ZkEnsemble::Start(std::string* error) {
  for (int pick = 0; pick < kPortPicks; ++pick) {
    pickPorts();
    for (int i = 0; i < size(); ++i) Launch(i);
    bool portTaken = false;
    const bool formed = WaitUntil(
        [&] {
          for (int i = 0; i < size(); ++i) {
            if (TellsAddressInUse(servers_[static_cast<size_t>(i)]->process->Stderr() +
                                  servers_[static_cast<size_t>(i)]->process->Stdout())) {
              // True here only ends the wait early; portTaken tells this outcome from a formed
              // ensemble.
              portTaken = true;
              return true;
            }
          }
          for (int i = 0; i < size(); ++i) {
            if (!ours(i) || !Serves(i)) return false;
          }
          return true;
        },
        kFormLimit);
    if (formed && !portTaken) return true;
    // Taken before the stops, as Output covers only servers whose process is still held.
    const std::string output = Output();
    for (int i = 0; i < size(); ++i) Stop(i);
    if (!portTaken) {
      if (error) *error = "the ensemble did not form within " + std::to_string(kFormLimit.count()) + " s:\n" + output;
      return false;
    }
  }
  if (error) *error = "no free set of ports in " + std::to_string(kPortPicks) + " picks";
  return false;
}

std::multiset<std::string> ZkEnsemble::Sessions(int timeoutMs) const {
  std::multiset<std::string> ids;
  // The commas on both sides keep 3000 from matching a connection with to=30000.
  const std::string timeout = ",to=" + std::to_string(timeoutMs) + ",";
  for (int i = 0; i < size(); ++i) {
    if (!Running(i)) continue;
    std::istringstream in(ZkFourLetterWord(Address(i), "cons", milliseconds(2000)));
    for (std::string line; std::getline(in, line);) {
      const auto sid = line.find("sid=");
      if (sid != std::string::npos && line.find(timeout) != std::string::npos) {
        // With sid= at 10 and the next comma at 18, the id starts at 14 and has 18 - 10 - 4 = 4
        // characters.
        ids.insert(line.substr(sid + 4, line.find(',', sid) - sid - 4));
      }
    }
  }
  return ids;
}

std::string ZkEnsemble::Output() const {
  std::string text;
  for (int i = 0; i < size(); ++i) {
    const Server& server = *servers_[static_cast<size_t>(i)];
    if (server.process) text += "--- zk" + std::to_string(i + 1) + "\n" + server.process->Stdout() + server.process->Stderr();
  }
  return text;
}

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
};

// Runs on a thread of the client library, hence the lock. Any session state other than connected
// clears the flag, so after a lost connection the next round of CreateNodeWhenServed waits again.
void WaiterWatch(zhandle_t*, int type, int state, const char*, void* context) {
  if (type != ZOO_SESSION_EVENT) return;
  auto* waiter = static_cast<Waiter*>(context);
  std::lock_guard<std::mutex> lock(waiter->mu);
  waiter->connected = state == ZOO_CONNECTED_STATE;
  waiter->cv.notify_all();
}

}  // namespace

bool CreateNodeWhenServed(const std::string& connectString, const std::string& path, const std::string& data,
                          milliseconds limit) {
  zoo_set_debug_level(static_cast<ZooLogLevel>(0));
  Waiter waiter;
  // The session outlives the outage it is opened in: no server expires it
  // while none leads.
  zhandle_t* zh = zookeeper_init(connectString.c_str(), WaiterWatch, 30000, nullptr, &waiter, 0);
  if (zh == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool created = false;
  while (!created && std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock<std::mutex> lock(waiter.mu);
      if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.connected; })) break;
    }
    int rc = ZOK;
    // For /a/b/c this creates /a and then /a/b; the search starts at 1 to skip the leading slash.
    // A parent that exists is fine, and the first other error ends the loop.
    for (size_t slash = path.find('/', 1); rc == ZOK && slash != std::string::npos; slash = path.find('/', slash + 1)) {
      rc = zoo_create(zh, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
      if (rc == ZNODEEXISTS) rc = ZOK;
    }
    // An existing node also ends the retries, with its data untouched: an earlier attempt may have
    // landed though its reply was lost.
    if (rc == ZOK) {
      rc = zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0, nullptr,
                      0);
    }
    // A connection lost between the wait and the write: try again on the next.
    created = rc == ZOK || rc == ZNODEEXISTS;
    // The flag may still say connected after a failed write, so the pause keeps the loop from
    // spinning.
    if (!created) std::this_thread::sleep_for(milliseconds(200));
  }
  // The library may call WaiterWatch until the handle is closed, so this must come before waiter
  // goes out of scope.
  zookeeper_close(zh);
  return created;
}

}  // namespace agent::testing
