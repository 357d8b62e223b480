/*
 * Runs one standalone ZooKeeper JVM for tests, probes it over plain sockets and changes its nodes
 * through the C client. Start calls launchOnce, which forks and then watches the child's exit, its
 * output file and its answers to four-letter words. pid_ holds the running state, and served_
 * fixes the port after the first success. SharedZkConnectString caches the address of one such
 * server, or of an outside one, for the whole program. Admin sessions pass through ConnectAndWait,
 * which blocks until AdminWatcher, called on a library thread, reports the connection.
 */
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "proto/name_node.pb.h"
#include "support/port_pick.h"
#include "support/subprocess.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kJars[] = {
    "/usr/share/java/zookeeper.jar",
    "/usr/share/java/log4j-1.2.jar",
    "/usr/share/java/slf4j-log4j12.jar",
};

// Ports tried at the first start before giving up: one another program holds
// is exchanged for another pick.
constexpr int kPortPicks = 20;
// A loaded machine may take long to bring the JVM up.
constexpr std::chrono::seconds kStartLimit{90};

// Sends a four-letter word and returns the whole answer ("" on any failure).
std::string FourLetterWord(const std::string& host, int port, const char* word, milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  // One deadline covers the connect and every read, so a server that trickles its answer cannot
  // stretch the timeout.
  auto deadline = steady_clock::now() + timeout;
  auto waitFor = [&](short events) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & events) != 0;
  };
  // Only a numeric IPv4 address parses; a host name such as localhost gives an empty answer.
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1) {
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    bool connected = rc == 0;
    // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when the
    // attempt ends either way, and SO_ERROR then tells success from refusal.
    if (!connected && errno == EINPROGRESS && waitFor(POLLOUT)) {
      int err = 0;
      socklen_t len = sizeof(err);
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (connected && send(fd, word, std::strlen(word), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(word))) {
      char buf[4096];
      // The server closes the connection after its answer, so a zero from recv is the normal end.
      // At the deadline the loop ends with what has arrived so far.
      while (waitFor(POLLIN)) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

// The library writes its own lines to standard error unless told otherwise;
// the tests keep that quiet, as the agent does.
void QuietClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { zoo_set_debug_level(static_cast<ZooLogLevel>(0)); });
}

}  // namespace

std::string ZkFourLetterWord(const std::string& hostPort, const std::string& word, milliseconds timeout) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return "";
  return FourLetterWord(hostPort.substr(0, colon), std::atoi(hostPort.c_str() + colon + 1), word.c_str(), timeout);
}

bool ZkServerServes(const std::string& hostPort, milliseconds timeout) {
  // A server still loading its data answers, but says it is not serving.
  return ZkFourLetterWord(hostPort, "srvr", timeout).find("Mode:") != std::string::npos;
}

ZkServer::ZkServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-zk-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = PortOutsideEphemeralRange();
  std::filesystem::create_directories(dir_ + "/conf");
  std::filesystem::create_directories(dir_ + "/data");
  writeConfig();
  WriteFile(dir_ + "/conf/log4j.properties",
            "log4j.rootLogger=WARN, CONSOLE\n"
            "log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender\n"
            "log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout\n"
            "log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t] %m%n\n");
}

void ZkServer::writeConfig() const {
  WriteFile(dir_ + "/conf/zoo.cfg",
            "tickTime=500\n"
            "initLimit=10\n"
            "syncLimit=5\n"
            "dataDir=" +
                dir_ +
                "/data\n"
                "clientPort=" +
                std::to_string(port_) +
                "\n"
                "clientPortAddress=127.0.0.1\n"
                "admin.enableServer=false\n"
                "4lw.commands.whitelist=*\n"
                "maxSessionTimeout=60000\n");
}

ZkServer::~ZkServer() {
  // The process must be gone before its directory is; the error_code overload below keeps a failed
  // removal from throwing in the destructor.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string ZkServer::ConnectString() const { return "127.0.0.1:" + std::to_string(port_); }

std::string ZkServer::Output() const { return ReadFile(dir_ + "/server.out"); }

bool ZkServer::Start(std::string* error) {
  if (Running()) return true;
  // Clients learn the port at the first start: from then on it stays.
  const int picks = served_ ? 1 : kPortPicks;
  std::string failure;
  for (int pick = 1; pick <= picks; ++pick) {
    // The first pass uses the port and configuration already in place. A new port must reach
    // zoo.cfg before the launch, since the server learns it only from there.
    if (pick > 1) {
      port_ = PortOutsideEphemeralRange();
      writeConfig();
    }
    const Launch launch = launchOnce(&failure);
    if (launch == Launch::kServing) {
      served_ = true;
      return true;
    }
    // Another port would not cure this outcome, so only kPortTaken goes round again.
    if (launch == Launch::kFailed) break;
  }
  if (error) *error = failure;
  return false;
}

bool ZkServer::ours() const {
  // A server that lost the race for the port to another one would pass for
  // this one until it exits: its data directory tells them apart.
  return ZkFourLetterWord(ConnectString(), "conf", milliseconds(500)).find("dataDir=" + dir_ + "/data/") !=
         std::string::npos;
}

ZkServer::Launch ZkServer::launchOnce(std::string* failure) {
  std::string classpath = dir_ + "/conf";
  for (const char* jar : kJars) classpath += std::string(":") + jar;
  std::vector<std::string> argv = {"java",
                                   "-Xmx128m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Dzookeeper.log.dir=" + dir_,
                                   "-cp",
                                   classpath,
                                   "org.apache.zookeeper.server.quorum.QuorumPeerMain",
                                   dir_ + "/conf/zoo.cfg"};
  // The pointers lead into the strings of argv, which must not change from here on. They are built
  // before the fork so that the child need not allocate.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string outPath = dir_ + "/server.out";
  // What this launch writes comes after what earlier ones wrote.
  const size_t outputBefore = Output().size();
  // server.out is appended to, so only the part past outputBefore belongs to this launch;
  // otherwise one pick's address-in-use line would condemn every later pick.
  auto launchOutput = [&] {
    const std::string out = Output();
    return out.size() > outputBefore ? out.substr(outputBefore) : std::string();
  };
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // The server must not outlive a test program that crashes or is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; a changed parent id shows
    // that case.
    if (getppid() != parent) _exit(127);
    // A signal mask survives exec: were SIGTERM blocked in the test program, the JVM would not
    // react to Stop until the SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the test program, and the parent's waitpid below sees the exit.
    _exit(127);
  }
  if (pid < 0) {
    *failure = "fork failed";
    return Launch::kFailed;
  }
  pid_ = pid;

  auto deadline = steady_clock::now() + kStartLimit;
  while (steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once it is reaped its pid may be reused, so pid_ is
    // cleared at once and Stop will not signal a stranger.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (TellsAddressInUse(launchOutput())) return Launch::kPortTaken;
      *failure = "zookeeper exited during start-up:\n" + Output();
      return Launch::kFailed;
    }
    // The message can appear while the JVM is still alive, so it is stopped before the next pick.
    if (TellsAddressInUse(launchOutput())) {
      Stop();
      return Launch::kPortTaken;
    }
    if (ours() && ZkServerServes(ConnectString(), milliseconds(500))) return Launch::kServing;
    std::this_thread::sleep_for(milliseconds(50));
  }
  *failure = "zookeeper did not serve within " + std::to_string(kStartLimit.count()) + " s:\n" + Output();
  Stop();
  return Launch::kFailed;
}

void ZkServer::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  auto deadline = steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // Polls every 20 ms for about 10 s, then kills; the blocking waitpid after SIGKILL reaps the
  // child, so no zombie is left.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  pid_ = -1;
}

bool ZkServer::Wipe() {
  if (Running()) return false;
  std::error_code ec;
  std::filesystem::remove_all(dir_ + "/data", ec);
  // create_directories returns true only when it made the directory, so success means the old one
  // was really gone.
  return !ec && std::filesystem::create_directories(dir_ + "/data", ec);
}

std::string SharedZkConnectString() {
  static std::mutex mu;
  static std::string connectString;
  // Never destroyed before exit handlers run; the server goes with the program.
  static ZkServer* server = nullptr;
  std::lock_guard<std::mutex> lock(mu);
  // Only success is cached, so a call after a failure tries again. The lock is held through the
  // start, and concurrent callers wait for one server.
  if (!connectString.empty()) return connectString;
  if (const char* external = std::getenv("AGENT_TEST_ZK"); external != nullptr && *external != '\0') {
    if (!ZkServerServes(external, std::chrono::seconds(2))) {
      ADD_FAILURE() << "AGENT_TEST_ZK=" << external << " does not answer as a ZooKeeper server";
      return "";
    }
    connectString = external;
    return connectString;
  }
  server = new ZkServer();
  std::string error;
  if (!server->Start(&error)) {
    ADD_FAILURE() << error;
    delete server;
    server = nullptr;
    return "";
  }
  std::atexit([] {
    delete server;
    server = nullptr;
  });
  connectString = server->ConnectString();
  return connectString;
}

std::string UniqueZkPath(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
  // Parameterized tests have slashes in their names, which would add path levels. With prefix /t,
  // test A/0.B in process 42 gives /t/A_0.B-42-0 on the first call.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return prefix + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Serves as the watcher's context, so it must outlive the handle zh. mu guards connected, which
// the library's thread sets and the caller waits on.
struct ZkAdminSession {
  zhandle_t* zh = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
};

namespace {

void AdminWatcher(zhandle_t*, int type, int state, const char*, void* context) {
  auto* handle = static_cast<ZkAdminSession*>(context);
  if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE) {
    std::lock_guard<std::mutex> lock(handle->mu);
    handle->connected = true;
    handle->cv.notify_all();
  }
}

zhandle_t* ConnectAndWait(const std::string& connectString, const clientid_t* clientId, ZkAdminSession* handle) {
  QuietClientLibrary();
  zhandle_t* zh = zookeeper_init(connectString.c_str(), AdminWatcher, 10000, clientId, handle, 0);
  if (zh == nullptr) return nullptr;
  std::unique_lock<std::mutex> lock(handle->mu);
  if (!handle->cv.wait_for(lock, std::chrono::seconds(5), [&] { return handle->connected; })) {
    // zookeeper_close waits for the library's threads, and one of them may be in AdminWatcher
    // waiting for mu; closing with the lock held could hang.
    lock.unlock();
    zookeeper_close(zh);
    return nullptr;
  }
  return zh;
}

}  // namespace

ZkAdmin::ZkAdmin(const std::string& connectString) : handle_(std::make_unique<ZkAdminSession>()) {
  handle_->zh = ConnectAndWait(connectString, nullptr, handle_.get());
  if (handle_->zh == nullptr) {
    std::fprintf(stderr, "ZkAdmin: no session with %s\n", connectString.c_str());
    std::abort();
  }
}

ZkAdmin::~ZkAdmin() {
  // Closed before handle_ is freed, as AdminWatcher may use it until then.
  if (handle_->zh != nullptr) zookeeper_close(handle_->zh);
}

int ZkAdmin::Create(const std::string& path, const std::string& data) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    int rc = zoo_create(handle_->zh, path.substr(0, slash).c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    // An existing parent is fine, but for the node itself, created below, ZNODEEXISTS goes back to
    // the caller.
    if (rc != ZOK && rc != ZNODEEXISTS) return rc;
  }
  return zoo_create(handle_->zh, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0,
                    nullptr, 0);
}

int ZkAdmin::Set(const std::string& path, const std::string& data) {
  // Version -1 matches any version; a missing node is not created but gives ZNONODE.
  return zoo_set(handle_->zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
}

// ZooKeeper refuses to delete a node with children, so each subtree goes first. A node already
// missing counts as deleted, which also covers one removed by another client in between.
int ZkAdmin::DeleteTree(const std::string& path) {
  String_vector children{};
  int rc = zoo_get_children(handle_->zh, path.c_str(), 0, &children);
  if (rc == ZNONODE) return ZOK;
  if (rc != ZOK) return rc;
  for (int i = 0; i < children.count; ++i) {
    rc = DeleteTree(path + "/" + children.data[i]);
    if (rc != ZOK) break;
  }
  deallocate_String_vector(&children);
  if (rc != ZOK) return rc;
  rc = zoo_delete(handle_->zh, path.c_str(), -1);
  return rc == ZNONODE ? ZOK : rc;
}

bool ZkAdmin::ExpireSession(const std::string& connectString, int64_t sessionId, const std::string& password,
                            const std::function<bool()>& expired) {
  clientid_t id{};
  id.client_id = sessionId;
  // id starts zeroed and the copy is bounded by the field: a short password is padded with zeros,
  // a long one cut.
  std::memcpy(id.passwd, password.data(), std::min(password.size(), sizeof(id.passwd)));
  // An attempt takes up to 5 s to connect and 2 s of polling, so ten of them last about 70 s at
  // worst.
  for (int attempt = 0; attempt < 10; ++attempt) {
    ZkAdminSession borrowed;
    zhandle_t* zh = ConnectAndWait(connectString, &id, &borrowed);
    // Closing the borrowed handle closes the session on the server.
    if (zh != nullptr) zookeeper_close(zh);
    auto deadline = steady_clock::now() + std::chrono::seconds(2);
    while (steady_clock::now() < deadline) {
      if (expired()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  return false;
}

std::string NameNodePayload(const std::string& ip, uint32_t port) {
  ::nameservice::NameNodeContent content;
  content.set_ip(ip);
  content.set_port(port);
  // The message is binary and may hold zero bytes, so it must be passed on with its length, as
  // Create and Set do.
  return content.SerializeAsString();
}

}  // namespace agent::testing
