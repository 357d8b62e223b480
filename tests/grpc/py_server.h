#pragma once

// py_grpc_server.py (Python grpcio, a gRPC implementation that shares no code
// with the agent's client) as a child process, with its control socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/subprocess.h"

namespace agent::testing {

class PyGrpcServer {
 public:
  struct Received {
    std::string method;
    std::string request;  // the message's bytes
    int64_t msLeft = -1;  // the deadline the server saw, -1 for none
    std::string peer;     // the client's address and port: one per connection
  };

  PyGrpcServer()
      : process_(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", SourceDir() + "/tests/grpc/py_grpc_server.py"}, "")) {
    if (!process_->WaitForOutput(" control ", std::chrono::seconds(60))) {
      return;
    }
    int control = 0;
    std::sscanf(process_->Stdout().c_str(), "grpc %d control %d", &port_, &control);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(control));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return;
    }
    control_ = ::fdopen(fd, "r+");
  }
  ~PyGrpcServer() {
    if (control_ != nullptr) {
      std::fclose(control_);
    }
  }
  PyGrpcServer(const PyGrpcServer&) = delete;
  PyGrpcServer& operator=(const PyGrpcServer&) = delete;

  bool up() const { return control_ != nullptr; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Stderr() const { return process_->Stderr(); }

  // How the server answers `method` ("*" for every method without a mode of
  // its own); see py_grpc_server.py. Texts travel hex-encoded.
  void Mode(const std::string& method, const std::string& mode, const std::vector<std::string>& args = {}) {
    std::string line = "mode " + method + " " + mode;
    for (const auto& a : args) {
      line += " " + a;
    }
    command(line);
  }
  void Answer(const std::string& method, const std::string& message) { Mode(method, "ok", {Hex(message)}); }
  // Stops with grace: the server sends GOAWAY at once and closes its
  // connections when the grace has passed.
  void Stop(int graceSeconds) { command("stop " + std::to_string(graceSeconds)); }

  std::vector<Received> AllReceived() {
    const int n = std::stoi(command("received"));
    std::vector<Received> out;
    for (int i = 0; i < n; ++i) {
      std::istringstream words(readLine());
      Received r;
      std::string hex;
      words >> r.method >> hex >> r.msLeft >> r.peer;
      r.request = hex == "-" ? "" : Unhex(hex);
      out.push_back(r);
    }
    return out;
  }

  static std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  static std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  }

 private:
  std::string command(const std::string& line) {
    std::fputs((line + "\n").c_str(), control_);
    std::fflush(control_);
    return readLine();
  }
  std::string readLine() {
    std::string line;
    for (int c = std::fgetc(control_); c != EOF && c != '\n'; c = std::fgetc(control_)) {
      line += static_cast<char>(c);
    }
    return line;
  }

  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  FILE* control_ = nullptr;
};

}  // namespace agent::testing
