/*
 * Runs unary gRPC calls, one at a time, over a cleartext HTTP/2 connection that nghttp2 frames and
 * the calling thread drives. Dial only parses the address and picks a proxy; Call connects when
 * CheckState finds no usable connection. Call then submits the request and alternates flush,
 * waitFor and readAvailable, while nghttp2's callbacks fill the Stream that Session points to;
 * evaluate turns that into a status and a message. A socket or protocol failure drops the Session
 * and the next Call connects afresh, until Close makes the shutdown final.
 */
#include "grpc/channel.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "common/errno_text.h"
#include "grpc/wire.h"

namespace agent::grpc {
namespace {

// The call in progress on a session. nghttp2 may still hold frames of an
// abandoned call (one that ran out of time) when the next one starts, so every
// callback matches the stream id before it touches a call.
struct Stream {
  int32_t id = -1;
  std::string_view body;  // the framed request, owned by the caller
  size_t sent = 0;

  int httpStatus = 0;
  std::optional<std::string> grpcStatus;
  std::string grpcMessage;

  // The answer's bytes as received, never more than one message: a larger
  // message is refused at its prefix, and bytes after the first message are
  // dropped (and fail the call).
  std::string data;
  std::optional<uint32_t> tooLarge;  // the announced length over the bound
  bool malformed = false;            // a prefix that is not one
  bool extra = false;                // more than one message

  bool closed = false;
  uint32_t errorCode = 0;  // of the RST_STREAM that closed it, 0 when it ended normally
};

enum class Wake { kReady, kDeadline, kCancelled };

// Waits for `events` on `fd` until `deadline`, or until `cancelFd` turns
// readable.
Wake waitFor(int fd, short events, Deadline deadline, int cancelFd, short& revents) {
  // The deadline is looked at before the poll, so a caller with no time left gets kDeadline even
  // if the socket is ready.
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Wake::kDeadline;
    }
    // Rounded up: a wait that ends a little before the deadline would only
    // come back to wait again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const int timeoutMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Reported as a ready socket, so that the caller goes on to its own socket call or SO_ERROR
      // check, which has the error if the socket failed.
      revents = POLLERR;
      return Wake::kReady;
    }
    // Cancellation wins over a socket that became ready in the same poll.
    if (cancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
      return Wake::kCancelled;
    }
    if (fds[0].revents != 0) {
      revents = fds[0].revents;
      return Wake::kReady;
    }
  }
}

// nghttp2's struct takes non-const pointers but does not write through them. Without the NO_COPY
// flags it copies name and value, so the views need to live only until nghttp2_submit_request
// returns.
nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Judges a finished stream; the order of the checks decides which cause is reported. tooLarge
// comes first because onData itself reset that stream, and the reset would otherwise hide the
// reason. `message` is written only on success.
RpcStatus evaluate(const Stream& s, std::string& message) {
  if (s.tooLarge) {
    return {Code::kResourceExhausted, "Received message larger than max (" + std::to_string(*s.tooLarge) + " vs. " +
                                          std::to_string(kMaxReceiveMessageSize) + ")"};
  }
  const auto reset = [&]() -> RpcStatus {
    return {CodeFromHttp2Error(s.errorCode), "Received RST_STREAM with error code " + std::to_string(s.errorCode)};
  };
  if (s.httpStatus == 0) {
    return s.errorCode != 0 ? reset() : RpcStatus{Code::kInternal, "stream ended without response headers"};
  }
  if (s.httpStatus != 200) {
    return {CodeFromHttpStatus(s.httpStatus), "Received http2 header with status: " + std::to_string(s.httpStatus)};
  }
  // A grpc-status that arrived counts even if the stream was then reset: a server may answer in
  // full before it has read the whole request and stop the rest with a reset.
  if (!s.grpcStatus) {
    return s.errorCode != 0 ? reset() : RpcStatus{Code::kInternal, "stream ended without a grpc-status"};
  }
  const std::optional<Code> code = ParseStatusCode(*s.grpcStatus);
  if (!code) {
    return {Code::kInternal, "invalid grpc-status: \"" + *s.grpcStatus + "\""};
  }
  if (*code != Code::kOk) {
    return {*code, PercentDecode(s.grpcMessage)};
  }
  if (s.malformed) {
    return {Code::kInternal, "malformed message prefix in the answer"};
  }
  if (s.extra) {
    return {Code::kInternal, "more than one message in the answer of a unary call"};
  }
  const std::optional<MessagePrefix> prefix = ReadPrefix(s.data);
  if (!prefix) {
    return {Code::kInternal, s.data.empty() ? "No message returned for unary request" : "truncated message prefix"};
  }
  if (prefix->compressed) {
    // The request offers "identity" only.
    return {Code::kInternal, "compressed message in the answer, no compression was offered"};
  }
  if (s.data.size() != kPrefixSize + prefix->length) {
    return {Code::kInternal, "truncated message in the answer"};
  }
  message.assign(s.data, kPrefixSize, prefix->length);
  return {};
}

}  // namespace

// One connection. It owns the socket and the nghttp2 session, which holds `this` as its user
// pointer, so a Session must stay at one address; Channel keeps it on the heap.
struct Channel::Session {
  int fd = -1;
  nghttp2_session* h2 = nullptr;
  Stream* stream = nullptr;  // the call in progress, if any
  bool goaway = false;
  // Bytes nghttp2 produced that the socket did not take yet.
  std::string pending;
  size_t pendingOff = 0;
  // Why reading or writing stopped, and which code that gives a call.
  Code ioCode = Code::kUnavailable;
  std::string ioError;

  explicit Session(int socket) : fd(socket) {}
  ~Session() {
    if (h2 != nullptr) {
      nghttp2_session_del(h2);
    }
    ::close(fd);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Stream* active(int32_t id) const { return stream != nullptr && stream->id == id ? stream : nullptr; }

  bool broken(Code code, std::string text) {
    ioCode = code;
    ioError = std::move(text);
    return false;
  }

  // Sends what nghttp2 has queued, as far as the socket takes it without
  // blocking. False when the socket failed.
  bool flush() {
    while (true) {
      // Leftovers go out before nghttp2 is asked for more, which keeps the frames in order. If the
      // socket takes 6000 of 16000 bytes and then would block, pendingOff stays 6000 and the next
      // flush resumes there.
      if (pendingOff < pending.size()) {
        const ssize_t n =
            ::send(fd, pending.data() + pendingOff, pending.size() - pendingOff, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return true;
          }
          return broken(Code::kUnavailable, ErrnoText(errno));
        }
        pendingOff += static_cast<size_t>(n);
        if (pendingOff < pending.size()) {
          continue;
        }
        pending.clear();
        pendingOff = 0;
      }
      const uint8_t* out = nullptr;
      const ssize_t produced = nghttp2_session_mem_send(h2, &out);
      if (produced < 0) {
        return broken(Code::kInternal, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(produced)));
      }
      if (produced == 0) {
        return true;
      }
      // Copied, because nghttp2's buffer is valid only until the next mem_send and the socket may
      // not take all of it now.
      pending.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(produced));
    }
  }

  // Hands nghttp2 whatever the socket holds, without blocking. False at the
  // end of the socket, on a socket error and on bytes that break HTTP/2.
  bool readAvailable() {
    char buf[16384];
    // Reads until the socket would block, so bytes that came before the peer's close are processed
    // before the end is reported. The callbacks run inside mem_recv; replies nghttp2 queues there,
    // such as SETTINGS acknowledgements, go out with the next flush.
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        const ssize_t used = nghttp2_session_mem_recv(h2, reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
        if (used < 0) {
          return broken(Code::kInternal, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(used)));
        }
        continue;
      }
      if (n == 0) {
        return broken(Code::kUnavailable, "Socket closed");
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return true;
      }
      return broken(Code::kUnavailable, ErrnoText(errno));
    }
  }

  // nghttp2 pulls the request body through this during mem_send, and `sent` keeps the position
  // between calls. A body of 20000 bytes asked for in pieces of 16384 gives 16384, then 3616 with
  // the EOF flag. A stream no longer active gets EOF at once, since its body may be gone.
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Stream* s = static_cast<Session*>(user)->active(id);
    if (s == nullptr) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    const size_t n = std::min(length, s->body.size() - s->sent);
    std::memcpy(buf, s->body.data() + s->sent, n);
    s->sent += n;
    if (s->sent == s->body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  // Response headers and trailers both come as HEADERS frames, so one callback collects them. A
  // repeated name overwrites, so an interim 1xx status gives way to the final one.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
                      const uint8_t* value, size_t valueLen, uint8_t, void* user) {
    Stream* s = static_cast<Session*>(user)->active(frame->hd.stream_id);
    if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS) {
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), nameLen);
    const std::string_view v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":status") {
      // nghttp2 has checked that it is three digits.
      s->httpStatus = std::stoi(std::string(v));
    } else if (n == "grpc-status") {
      s->grpcStatus = std::string(v);
    } else if (n == "grpc-message") {
      s->grpcMessage = std::string(v);
    }
    return 0;
  }

  static int onData(nghttp2_session* h2, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Stream* s = static_cast<Session*>(user)->active(id);
    if (s == nullptr || s->tooLarge || s->malformed || s->extra) {
      return 0;
    }
    std::string_view chunk(reinterpret_cast<const char*>(data), len);
    if (s->data.size() < kPrefixSize) {
      const size_t take = std::min(chunk.size(), kPrefixSize - s->data.size());
      s->data.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (s->data.size() < kPrefixSize) {
        return 0;
      }
      const std::optional<MessagePrefix> prefix = ReadPrefix(s->data);
      if (!prefix) {
        s->malformed = true;
        return 0;
      }
      if (prefix->length > kMaxReceiveMessageSize) {
        // Refused at its prefix: the rest is never buffered, and the server
        // stops sending once it reads the reset.
        s->tooLarge = prefix->length;
        nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        return 0;
      }
      s->data.reserve(kPrefixSize + prefix->length);
    }
    // What the message still lacks. With 10 bytes announced and 4 of them stored, want is 6; a
    // chunk of 8 then adds 6 bytes and sets `extra`. A message of length 0 makes want 0, so a
    // single further byte is already extra.
    const size_t want = kPrefixSize + ReadPrefix(s->data)->length - s->data.size();
    if (chunk.size() > want) {
      s->extra = true;
      chunk = chunk.substr(0, want);
    }
    s->data.append(chunk);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t errorCode, void* user) {
    if (Stream* s = static_cast<Session*>(user)->active(id)) {
      s->closed = true;
      s->errorCode = errorCode;
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      static_cast<Session*>(user)->goaway = true;
    }
    return 0;
  }

  // Creates the nghttp2 client session and queues the connection preface.
  Status start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
      return Error{"HTTP/2: out of memory"};
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
    // nghttp2 copies the callbacks into the session, so the table can be deleted right after,
    // whether or not this succeeded.
    const int rv = nghttp2_session_client_new(&h2, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) {
      return Error{std::string("HTTP/2: ") + nghttp2_strerror(rv)};
    }
    // Push is turned off, since a pushed stream would belong to no call.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    if (const int st = nghttp2_submit_settings(h2, NGHTTP2_FLAG_NONE, settings, 1); st != 0) {
      return Error{std::string("HTTP/2: ") + nghttp2_strerror(st)};
    }
    return {};
  }
};

Channel::Channel(std::string target, Address address, std::optional<HttpProxy> proxy)
    : target_(std::move(target)), address_(std::move(address)), proxy_(std::move(proxy)) {}

Channel::~Channel() = default;

void Channel::fail() {
  state_ = State::kFailed;
  session_.reset();
}

// Not a plain getter: on a ready channel it processes, without waiting, what arrived since the
// last call, so a close or GOAWAY during idle time is noticed before a request is sent. When
// nghttp2 wants neither to read nor to write, the HTTP/2 session is over.
Channel::State Channel::CheckState() {
  if (state_ != State::kReady) {
    return state_;
  }
  if (!session_->readAvailable() || !session_->flush() || session_->goaway ||
      (nghttp2_session_want_read(session_->h2) == 0 && nghttp2_session_want_write(session_->h2) == 0)) {
    fail();
  }
  return state_;
}

// Tries the peer's addresses in order until one connects, tunnels through the proxy if there is
// one, then starts HTTP/2. The socket waits share one deadline, so a slow address uses up the time
// of later ones; a timeout or cancel ends the attempt instead of moving to the next address.
RpcStatus Channel::connect(Deadline deadline, int cancelFd) {
  state_ = State::kConnecting;
  session_.reset();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // Through a proxy the connection goes to the proxy, which resolves the
  // server's name itself.
  const Address& peer = proxy_ ? proxy_->address : address_;
  const std::string& peerText = proxy_ ? proxy_->addr : target_;
  const std::string port = std::to_string(peer.port);
  if (const int rc = ::getaddrinfo(peer.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    fail();
    return {Code::kUnavailable, "DNS resolution failed for " + peerText + ": " + gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string lastError = "no address";
  int fd = -1;
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    const int s = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      lastError = ErrnoText(errno);
      continue;
    }
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      lastError = ErrnoText(errno);
      ::close(s);
      continue;
    }
    short revents = 0;
    const Wake wake = waitFor(s, POLLOUT, deadline, cancelFd, revents);
    if (wake != Wake::kReady) {
      ::close(s);
      fail();
      return wake == Wake::kDeadline ? RpcStatus{Code::kDeadlineExceeded, "Deadline Exceeded"}
                                     : RpcStatus{Code::kCancelled, "Cancelled"};
    }
    // Writable only means that the attempt ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      lastError = ErrnoText(err);
      ::close(s);
      continue;
    }
    fd = s;
  }
  if (fd < 0) {
    fail();
    return {Code::kUnavailable, "failed to connect to all addresses; last error: " + peerText + ": " + lastError};
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // What the server sent right after the proxy's answer, in the same read.
  std::string early;
  if (proxy_) {
    if (RpcStatus st = tunnel(fd, deadline, cancelFd, early); !st.ok()) {
      ::close(fd);
      fail();
      return st;
    }
  }
  // From here on the Session owns fd and closes it, so later failures call only fail(); another
  // close here would hit the descriptor twice.
  session_ = std::make_unique<Session>(fd);
  if (auto st = session_->start(); !st) {
    fail();
    return {Code::kInternal, st.error().message};
  }
  // These bytes are already gone from the socket, so the server's first frames would be lost if
  // nghttp2 did not get them now. start() must run first, as it creates h2.
  if (!early.empty() && nghttp2_session_mem_recv(session_->h2, reinterpret_cast<const uint8_t*>(early.data()),
                                                 early.size()) < 0) {
    fail();
    return {Code::kInternal, "HTTP/2: the server's first bytes break the protocol"};
  }
  state_ = State::kReady;
  return {};
}

// Asks the proxy with CONNECT for a connection to target_ and reads the head of its answer. On
// failure the caller closes fd, since no Session owns it yet.
RpcStatus Channel::tunnel(int fd, Deadline deadline, int cancelFd, std::string& early) {
  // The proxy's answer head is small; a longer one is no answer to CONNECT.
  constexpr size_t kMaxHead = 8192;
  const std::string request = ConnectRequest(target_, *proxy_);
  const auto waitOr = [&](short events) -> std::optional<RpcStatus> {
    short revents = 0;
    switch (waitFor(fd, events, deadline, cancelFd, revents)) {
      case Wake::kDeadline:
        return RpcStatus{Code::kDeadlineExceeded, "Deadline Exceeded"};
      case Wake::kCancelled:
        return RpcStatus{Code::kCancelled, "Cancelled"};
      case Wake::kReady:
        return std::nullopt;
    }
    return std::nullopt;
  };
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return {Code::kUnavailable, "HTTP proxy " + proxy_->addr + ": " + ErrnoText(errno)};
    }
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (auto st = waitOr(POLLOUT)) {
      return *st;
    }
  }
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read of up to 1024 bytes, so `head` can reach 9216 bytes, and a head
    // that ends within that last read is still accepted.
    if (head.size() > kMaxHead) {
      return {Code::kUnavailable, "HTTP proxy " + proxy_->addr + ": answer head too long"};
    }
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      head.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return {Code::kUnavailable, "HTTP proxy " + proxy_->addr + ": Socket closed"};
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return {Code::kUnavailable, "HTTP proxy " + proxy_->addr + ": " + ErrnoText(errno)};
    } else if (auto st = waitOr(POLLIN)) {
      return *st;
    }
  }
  // For "HTTP/1.1 200 OK" followed directly by the blank line, the search finds 15 and end is 19:
  // the parser gets the first 15 bytes, and what follows the 19th belongs to HTTP/2.
  const size_t end = head.find("\r\n\r\n") + 4;
  early = head.substr(end);
  Result<int> status = ConnectAnswerStatus(std::string_view(head).substr(0, end - 4));
  if (!status) {
    return {Code::kUnavailable, status.error().message};
  }
  if (status.value() < 200 || status.value() > 299) {
    return {Code::kUnavailable, "HTTP proxy returned response code " + std::to_string(status.value())};
  }
  return {};
}

RpcStatus Channel::Call(std::string_view method, std::string_view framed, std::string& message, Deadline deadline,
                        int cancelFd) {
  // Tested on its own, because any other state than kReady leads to connect below, which would
  // reopen a closed channel.
  if (state_ == State::kShutdown) {
    return {Code::kUnavailable, "channel closed"};
  }
  if (CheckState() != State::kReady) {
    if (RpcStatus st = connect(deadline, cancelFd); !st.ok()) {
      return st;
    }
  }
  Stream stream;
  stream.body = framed;
  // Taken after connecting, so the server is told only the time left: of 5 s with 2 s spent on the
  // connection, 3 s.
  const std::string timeout = TimeoutText(deadline - std::chrono::steady_clock::now());
  const nghttp2_nv headers[] = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", method),
      header(":authority", target_),
      header("te", "trailers"),
      header("content-type", "application/grpc"),
      header("grpc-accept-encoding", "identity"),
      header("grpc-timeout", timeout),
      header("user-agent", "orvane3-agent (nghttp2)"),
  };
  nghttp2_data_provider body{};
  body.read_callback = Session::readBody;
  const int32_t id =
      nghttp2_submit_request(session_->h2, nullptr, headers, sizeof headers / sizeof headers[0], &body, nullptr);
  if (id < 0) {
    // Stream ids used up, or the session ending: the next call needs a new
    // connection.
    fail();
    return {Code::kUnavailable, std::string("HTTP/2: ") + nghttp2_strerror(id)};
  }
  stream.id = id;
  // Must come before the first flush: without an active stream readBody would end the body empty.
  // `stream` is a local, so each way out of Call below clears this pointer.
  session_->stream = &stream;

  // Gives the call up: the server learns it from the reset; the connection
  // stays usable for the next call.
  const auto abandon = [&](RpcStatus st) {
    nghttp2_submit_rst_stream(session_->h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    session_->stream = nullptr;
    if (!session_->flush()) {
      fail();
    }
    return st;
  };
  bool io = true;
  while (io) {
    // Flush comes first in each pass: it sends the new request, and later the window updates that
    // reading queued, without which the server could stall. `closed` is tested before the wait,
    // since a finished stream may bring no further event.
    io = session_->flush();
    if (!io || stream.closed) {
      break;
    }
    short revents = 0;
    // POLLOUT is asked for only with bytes left over; an idle socket is usually writable, and the
    // loop would spin.
    const short events = static_cast<short>(POLLIN | (session_->pending.empty() ? 0 : POLLOUT));
    switch (waitFor(session_->fd, events, deadline, cancelFd, revents)) {
      case Wake::kDeadline:
        return abandon({Code::kDeadlineExceeded, "Deadline Exceeded"});
      case Wake::kCancelled:
        return abandon({Code::kCancelled, "Cancelled"});
      case Wake::kReady:
        break;
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      io = session_->readAvailable();
    }
  }
  session_->stream = nullptr;
  if (!io) {
    // The answer may have been complete before the socket ended.
    const RpcStatus failed{session_->ioCode, session_->ioError};
    fail();
    return stream.closed ? evaluate(stream, message) : failed;
  }
  if (session_->goaway) {
    // The server takes no more calls on this connection.
    fail();
  }
  return evaluate(stream, message);
}

// Sends a GOAWAY as far as the socket takes it without blocking, then drops the connection. This
// is final: Call refuses a closed channel and a second Close returns an error.
Status Channel::Close() {
  if (state_ == State::kShutdown) {
    return Error{"channel already closed"};
  }
  if (session_) {
    nghttp2_session_terminate_session(session_->h2, NGHTTP2_NO_ERROR);
    (void)session_->flush();
    session_.reset();
  }
  state_ = State::kShutdown;
  return {};
}

// Opens no connection: a malformed address fails here, an unreachable server only at the first
// Call. A proxy is looked up for kOneShot alone. `addr` is kept unchanged as the :authority header
// and the CONNECT target.
Result<ChannelPtr> Dial(const std::string& addr, DialKind kind, const EnvLookup& env) {
  auto address = ParseAddress(addr);
  if (!address) {
    return address.error();
  }
  std::optional<HttpProxy> proxy = kind == DialKind::kOneShot ? ProxyFor(address.value(), env) : std::nullopt;
  return std::make_unique<Channel>(addr, std::move(address.value()), std::move(proxy));
}

// May change the channel, since CheckState reads the socket and can turn a ready channel into a
// failed one. States other than kFailed and kShutdown count as not broken.
bool IsBroken(const ChannelPtr& channel) {
  if (!channel) {
    return true;
  }
  const Channel::State state = channel->CheckState();
  return state == Channel::State::kFailed || state == Channel::State::kShutdown;
}

// The pointer is reset even when Close reports an error, so a second call finds null and returns
// the same error text.
Status CloseChannel(ChannelPtr& channel) {
  if (!channel) {
    return Error{"channel already closed"};
  }
  Status st = channel->Close();
  channel.reset();
  return st;
}

}  // namespace agent::grpc
