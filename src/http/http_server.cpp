#include "http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "common/errno_text.h"

namespace agent::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kPayloadTooLarge = 413;
constexpr int kServerError = 500;
// A request head larger than this is refused: the API's heads are a few
// hundred bytes, and a head is held whole in memory while it is parsed.
constexpr std::size_t kHeadLimit = 64 * 1024;
// What a connection buffers of its input at most; the body goes on into the
// request as it is parsed.
constexpr std::size_t kInputBuffer = 128 * 1024;
// Connections taken off the listen queue in one go before the loop turns to
// the others.
constexpr int kAcceptBurst = 64;
// Out of descriptors or memory, accepting pauses this long: the queue keeps
// the connections meanwhile, and a retry at once would only spin.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr std::size_t kLingerChunk = 4096;

const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs the handler of `route`; a failure becomes the 500 answer.
Response runHandler(const Route& route, const Request& req) {
  Response res;
  try {
    route.handler(req, res);
  } catch (...) {
    std::cerr << "[http] handler of " << req.method << " " << req.path << " failed: "
              << failureText(std::current_exception()) << std::endl;
    res = Response{};
    res.status = kServerError;
  }
  return res;
}

bool isParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

struct ListenerState {
  ListenerState(asio::io_context& ioc, std::shared_ptr<const Router> r, ServerOptions o, HttpServer::Failure f)
      : acceptor(ioc), pause(ioc), router(std::move(r)), options(std::move(o)), failure(std::move(f)) {}

  tcp::acceptor acceptor;
  asio::steady_timer pause;
  std::shared_ptr<const Router> router;
  ServerOptions options;
  HttpServer::Failure failure;
  std::string addr;  // "ip:port"
  std::size_t connections = 0;
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(std::size_t maxHandlerThreads) : pool(MakeHandlerPool(maxHandlerThreads)) {}

  void accept(const std::shared_ptr<ListenerState>& l);
  void acceptReady(const std::shared_ptr<ListenerState>& l);
  void fail(const std::shared_ptr<ListenerState>& l, const std::string& error);

  // One thread runs the loop: no locking inside it.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::vector<std::shared_ptr<ListenerState>> listeners;
  Status failed;
  // Declared after the loop, so that it ends first: the handlers still
  // running hand their answers to a loop that exists.
  std::unique_ptr<WorkerPool> pool;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, std::shared_ptr<ListenerState> listener, tcp::socket socket)
      : server_(server), listener_(std::move(listener)), socket_(std::move(socket)), timer_(server.ioc),
        input_(kInputBuffer) {
    ++listener_->connections;
    error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peerAddr_ = peer.address().to_string();
      peerPort_ = peer.port();
    }
  }
  ~Connection() { --listener_->connections; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start() { awaitRequest(); }

 private:
  const Deadlines& deadlines() const { return listener_->options.deadlines; }

  // Closes the connection when `limit` passes before the next disarm or arm.
  void arm(std::chrono::milliseconds limit) {
    const uint64_t id = ++armed_;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), id](const error_code& ec) {
      if (ec || id != self->armed_) return;
      self->close();
    });
  }
  void disarm() {
    ++armed_;
    timer_.cancel();
  }

  void close() {
    disarm();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void awaitRequest() {
    if (input_.size() > 0) {  // pipelined
      readHead();
      return;
    }
    // Nothing is buffered while the connection waits.
    input_.shrink_to_fit();
    arm(deadlines().idle);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (ec) {
        self->close();
        return;
      }
      self->readHead();
    });
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser_->body_limit(listener_->options.maxBodyBytes);
    arm(deadlines().head);
    bhttp::async_read_header(socket_, input_, *parser_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->onHead(ec);
    });
  }

  // Ends the connection after a read that failed: an oversize body gets its
  // route's answer, a malformed request 400, anything else (the peer gone, a
  // deadline) a plain close. False when the read succeeded.
  bool endedByRead(const error_code& ec) {
    if (!ec) return false;
    if (ec == bhttp::error::body_limit) {
      refuseOversize();
    } else if (isParseError(ec)) {
      answerAndClose(kBadRequest);
    } else {
      close();
    }
    return true;
  }

  void onHead(const error_code& ec) {
    disarm();
    if (endedByRead(ec)) return;
    const auto& head = parser_->get();
    // A repeated length, even an equal one, or a list of lengths: two parsers
    // on the way could read different bodies out of it.
    auto lengths = head.equal_range(bhttp::field::content_length);
    const bool repeated = lengths.first != lengths.second && std::next(lengths.first) != lengths.second;
    const bool listed = lengths.first != lengths.second && lengths.first->value().find(',') != beast::string_view::npos;
    // Beast reads a coding other than a final "chunked" as no body at all.
    const bool unknownCoding = head.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked();
    if (repeated || listed || unknownCoding) {
      answerAndClose(kBadRequest);
      return;
    }
    fillRequest();
    if (parser_->is_done()) {
      dispatch();
      return;
    }
    if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
      arm(deadlines().write);
      asio::async_write(socket_, asio::buffer(kContinue),
                        [self = shared_from_this()](const error_code& ec, std::size_t) {
                          self->disarm();
                          if (ec) {
                            self->close();
                            return;
                          }
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    arm(deadlines().body);
    bhttp::async_read(socket_, input_, *parser_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(const error_code& ec) {
    disarm();
    if (endedByRead(ec)) return;
    req_.body = std::move(parser_->get().body());
    dispatch();
  }

  void fillRequest() {
    const auto& head = parser_->get();
    req_ = Request{};
    req_.method = std::string(head.method_string());
    ParseTarget(std::string_view(head.target().data(), head.target().size()), req_);
    for (const auto& field : head) {
      req_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    req_.remote_addr = peerAddr_;
    req_.remote_port = peerPort_;
  }

  // The body is over the bound: the route's answer, and the end of the
  // connection, whose input cannot be followed any more.
  void refuseOversize() {
    fillRequest();
    Response res;
    res.status = kPayloadTooLarge;
    auto answer = listener_->options.oversize.find(req_.path);
    if (answer != listener_->options.oversize.end()) {
      answer->second(req_, res);
    }
    respond(std::move(res), true);
  }

  void answerAndClose(int status) {
    Response res;
    res.status = status;
    respond(std::move(res), true);
  }

  void dispatch() {
    const bool close = !parser_->keep_alive();
    const Route* route = listener_->router->Find(req_.method, req_.path);
    if (route == nullptr) {
      Response res;
      res.status = kNotFound;
      respond(std::move(res), close);
      return;
    }
    if (route->inlined) {
      respond(runHandler(*route, req_), close);
      return;
    }
    // The loop does not touch the connection until the answer comes back.
    // The handler thread hands its reference on with the answer, so that the
    // connection always ends on the loop.
    server_.pool->Run([self = shared_from_this(), route, close]() mutable {
      Response res = runHandler(*route, self->req_);
      asio::io_context& loop = self->server_.ioc;
      asio::post(loop, [self = std::move(self), res = std::move(res), close]() mutable {
        self->respond(std::move(res), close);
      });
    });
  }

  void respond(Response res, bool close) {
    out_ = {};
    out_.version(parser_ && parser_->get().version() == 10 ? 10 : 11);
    out_.result(static_cast<unsigned>(res.status));
    for (auto& [name, value] : res.headers) {
      out_.insert(name, value);
    }
    out_.body() = std::move(res.body);
    out_.keep_alive(!close);
    out_.prepare_payload();
    arm(deadlines().write);
    bhttp::async_write(socket_, out_, [self = shared_from_this(), close](const error_code& ec, std::size_t) {
      self->onWritten(ec, close);
    });
  }

  void onWritten(const error_code& ec, bool close) {
    disarm();
    out_ = {};
    req_ = Request{};
    parser_.reset();
    if (ec) {
      this->close();
      return;
    }
    if (close) {
      linger();
      return;
    }
    awaitRequest();
  }

  // Ends the connection from this side, then drops what the client still
  // sends until it closes or the linger deadline passes: closing with unread
  // input would reset the connection, and the client could lose the answer.
  void linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    input_.clear();
    arm(deadlines().linger);
    drain();
  }
  void drain() {
    socket_.async_read_some(input_.prepare(kLingerChunk), [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->input_.clear();
      if (ec) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  HttpServer::Impl& server_;
  std::shared_ptr<ListenerState> listener_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t armed_ = 0;
  beast::flat_buffer input_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  bhttp::response<bhttp::string_body> out_;
  std::string peerAddr_;
  int peerPort_ = 0;
};

}  // namespace

void HttpServer::Impl::fail(const std::shared_ptr<ListenerState>& l, const std::string& error) {
  error_code ignored;
  l->acceptor.close(ignored);
  if (l->failure) {
    l->failure(error);
    return;
  }
  failed = Error{error};
  ioc.stop();
}

void HttpServer::Impl::accept(const std::shared_ptr<ListenerState>& l) {
  l->acceptor.async_wait(tcp::acceptor::wait_read, [this, l](const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      fail(l, "listen tcp " + l->addr + ": accept: " + ec.message());
      return;
    }
    acceptReady(l);
  });
}

void HttpServer::Impl::acceptReady(const std::shared_ptr<ListenerState>& l) {
  for (int i = 0; i < kAcceptBurst; ++i) {
    // accept4 marks the socket close-on-exec at once: the commands the
    // collectors run must not inherit a connection and hold it open.
    const int fd = ::accept4(l->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        l->pause.expires_after(kAcceptPause);
        l->pause.async_wait([this, l](const error_code& ec) {
          if (!ec) accept(l);
        });
        return;
      }
      if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT) {
        fail(l, "listen tcp " + l->addr + ": accept: " + ErrnoText(err));
        return;
      }
      continue;  // the connection went before it was taken, and the like
    }
    if (l->connections >= l->options.maxConnections) {
      ::close(fd);
      continue;
    }
    tcp::socket socket(ioc);
    error_code ec;
    socket.assign(l->acceptor.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    // Answers go out in more than one write; Nagle's algorithm would hold
    // the last one back until the client's delayed ACK, some 40 ms.
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Connection>(*this, l, std::move(socket))->Start();
  }
  accept(l);
}

HttpServer::HttpServer(std::size_t maxHandlerThreads) : impl_(std::make_unique<Impl>(maxHandlerThreads)) {}

HttpServer::~HttpServer() = default;

Result<int> HttpServer::Listen(const std::string& host, int port, std::shared_ptr<const Router> router,
                               ServerOptions options, Failure failure, int* errorNumber) {
  auto fault = [errorNumber](int err) {
    if (errorNumber != nullptr) *errorNumber = err;
    return Error{ErrnoText(err)};
  };
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return fault(EADDRNOTAVAIL);
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto l = std::make_shared<ListenerState>(impl_->ioc, std::move(router), std::move(options), std::move(failure));

  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fault(errno);
  l->acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fault(ec.value());
  }
  // Address reuse alone allows a quick restart; SO_REUSEPORT would let a
  // second agent (or any program) bind the same port and take part of the
  // requests.
  l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor.bind(endpoint, ec);
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fault(ec.value());
  const int bound = l->acceptor.local_endpoint(ec).port();
  if (ec) return fault(ec.value());
  l->addr = host + ":" + std::to_string(bound);
  impl_->listeners.push_back(l);
  impl_->accept(l);
  return bound;
}

Status HttpServer::Run() {
  impl_->ioc.run();
  return impl_->failed;
}

void HttpServer::Stop() { impl_->ioc.stop(); }

}  // namespace agent::http
