#include "http/server_setup.h"

#include <sys/socket.h>

#include <exception>
#include <iostream>
#include <utility>

#include "config/global_config.h"
#include "http/connection_threads.h"

namespace agent::http {

namespace {

constexpr int kPayloadTooLarge = 413;
// Requests one connection may carry before the server closes it. The library
// closes after 5, so a pusher on a kept-alive connection would pay a new
// connection, and a new thread, every fifth push; an idle connection still
// ends after the library's keep-alive time-out.
constexpr std::size_t kRequestsPerConnection = 10000;
constexpr int64_t kDefaultMaxBodyMb = 32;
// Above this the shift into bytes would overflow; nobody needs a larger body.
constexpr int64_t kLargestMaxBodyMb = int64_t{1} << 20;

std::string failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void reuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

void PrepareServer(httplib::Server& server, ServerOptions options) {
  // The library's default also sets SO_REUSEPORT, with which a second agent
  // (or any program) binds the same port without error and takes part of the
  // requests. Address reuse alone still allows a quick restart.
  server.set_socket_options(reuseAddressOnly);
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
    std::cerr << "[http] handler of " << req.method << " " << req.path << " failed: " << failureText(failure)
              << std::endl;
    res.status = 500;
    res.body.clear();
  });
  // Answers go out in more than one write; without this, Nagle's algorithm
  // holds the last one back until the client's delayed ACK, some 40 ms.
  server.set_tcp_nodelay(true);
  server.new_task_queue = [] { return new ConnectionThreads(kMaxConnectionThreads); };
  server.set_keep_alive_max_count(kRequestsPerConnection);
  server.set_payload_max_length(options.maxBodyBytes);
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [oversize = std::move(options.oversize)](const httplib::Request& req, httplib::Response& res) {
        if (res.status != kPayloadTooLarge) return httplib::Server::HandlerResponse::Unhandled;
        auto answer = oversize.find(req.path);
        if (answer == oversize.end()) return httplib::Server::HandlerResponse::Unhandled;
        answer->second(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
}

std::size_t MaxBodyBytes(const config::GlobalConfig& cfg) {
  int64_t mb = cfg.Http().max_body_mb;
  if (mb <= 0) mb = kDefaultMaxBodyMb;
  if (mb > kLargestMaxBodyMb) mb = kLargestMaxBodyMb;
  return static_cast<std::size_t>(mb) << 20;
}

std::string RelayIp(const config::GlobalConfig& cfg) {
  const std::string& ip = cfg.Http().relay_ip;
  return ip.empty() ? "192.168.101.1" : ip;
}

int BindListener(httplib::Server& server, const std::string& host, int port, socket_t* socket) {
  // The socket is made inside the bind call, on this thread: note it there.
  socket_t bound = INVALID_SOCKET;
  server.set_socket_options([&bound](socket_t sock) {
    reuseAddressOnly(sock);
    bound = sock;
  });
  int boundPort = -1;
  if (port == 0) {
    boundPort = server.bind_to_any_port(host);
  } else if (server.bind_to_port(host, port)) {
    boundPort = port;
  }
  server.set_socket_options(reuseAddressOnly);
  // The library listens with a queue of 5 connections not yet accepted; a
  // burst of clients overflows it and some of them see their connection
  // dropped. Listening again on the same socket only lengthens the queue.
  if (boundPort > 0 && bound != INVALID_SOCKET) ::listen(bound, SOMAXCONN);
  if (socket != nullptr) *socket = boundPort > 0 ? bound : INVALID_SOCKET;
  return boundPort;
}

}  // namespace agent::http
