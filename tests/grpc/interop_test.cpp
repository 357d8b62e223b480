// The agent's gRPC client against a gRPC implementation it shares no code
// with: Python grpcio, told by the test how to answer. Every outcome a server
// can give a unary call, the connection's state after it, and every call the
// agent makes, checked field by field against what the server received.

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <thread>

#include "grpc/cancel_signal.h"
#include "grpc/channel.h"
#include "grpc/grpc_cache.h"
#include "grpc/heartbeat_calls.h"
#include "grpc/rpc.h"
#include "grpc/transfer.h"
#include "grpc_test_env.h"
#include "metrics/gauges.h"
#include "metrics/stats.h"
#include "proto/orvane3.pb.h"
#include "py_server.h"
#include "support/held_port.h"
#include "support/log_reader.h"

namespace agent::grpc {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::PyGrpcServer;

// Drives the client's unary calls against two kinds of peer: a Python server in a child process,
// scripted over a control socket, and RawPeer, a thread that writes hand-built HTTP/2 bytes. A
// test first sets the answer, then dials and calls, and last compares the RpcStatus, IsBroken and
// the requests the server recorded. PyInteropTest owns the server; PyAgentCallsTest adds the
// config, discovery, pools and clients that lead to it. The helpers frame, be32, literal and
// answer build the raw replies. A RawPeer's client must close before the peer is destroyed,
// because its destructor joins the serving thread.
constexpr char kMethod[] = "/orvane3.Transfer/Update";
// Goes into the config through SetConfig and is expected back in the token field of the agent's
// transfer requests.
constexpr char kToken[] = "Zq7Tok3nXy";

// The deadline is an absolute point on the steady clock, so a change of the wall clock cannot move
// it. It starts to run when this is called, so each call needs a fresh one.
Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Whole seconds of wall time, used to bracket the timestamps the agent puts into its requests. The
// comparisons must be inclusive, since a request is often stamped within the same second.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The caller picks a total other than 0, so that this answer cannot be mistaken for a response
// with default fields.
orvane3::TransferResponse response(int64_t total) {
  orvane3::TransferResponse rsp;
  rsp.set_total(total);
  rsp.set_message("accepted");
  return rsp;
}

// gtest builds a new fixture for each test, so every test has its own server process, and
// AllReceived holds that test's requests alone.
class PyInteropTest : public ::testing::Test {
 protected:
  // up() is false when the control socket could not be opened. The fatal assertion then makes
  // gtest skip the test body, which would otherwise write to a null stream.
  void SetUp() override { ASSERT_TRUE(server_.up()) << server_.Stderr(); }

  // Returns the status instead of asserting on it, as many callers expect a failure. The default
  // limit only bounds a hang; a test about deadlines passes its own.
  static RpcStatus update(Channel& channel, orvane3::TransferResponse& rsp,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    orvane3::TransferRequest req;
    req.set_sessionid("s-1");
    return UnaryCall(channel, kMethod, req, rsp, in(limit));
  }

  // Lives in the base class, so it outlives the pools and clients that a derived fixture adds:
  // those are destroyed first.
  PyGrpcServer server_;
};

// One row of the table: mode and args go to the server's Mode command, code and message are what
// the client must report.
struct Outcome {
  const char* name;
  std::string mode;
  std::vector<std::string> args;
  Code code;
  std::string message;
};

TEST_F(PyInteropTest, EveryAnswerGivesItsStatusAndTheConnectionServesTheNextCall) {
  // The first argument of the error rows is the numeric gRPC code: 14 is Unavailable, 7
  // PermissionDenied, 2 Unknown. The first text has a percent sign, non-ASCII letters and a
  // newline, so it tests the decoding; sent as hex, its newline cannot end the control line early.
  // The oversize row is an answer of 5 MiB (5242880) against a limit of 4 MiB (4194304).
  const Outcome outcomes[] = {
      // grpc-message is percent-encoded on the wire.
      {"error after headers", "error", {"14", PyGrpcServer::Hex("busy 100% \xc3\xa9t\xc3\xa9\nnext")},
       Code::kUnavailable, "busy 100% \xc3\xa9t\xc3\xa9\nnext"},
      {"trailers only", "trailers-only", {"7", PyGrpcServer::Hex("not yours")}, Code::kPermissionDenied,
       "not yours"},
      {"unknown", "trailers-only", {"2", PyGrpcServer::Hex("odd")}, Code::kUnknown, "odd"},
      {"garbage", "garbage", {}, Code::kInternal, "Failed to parse server response"},
      {"oversize", "oversize", {}, Code::kResourceExhausted, "Received message larger than max (5242880 vs. 4194304)"},
      // grpcio's cancel ends the call with a status, not a bare reset.
      {"cancelled", "reset", {}, Code::kCancelled, "CANCELLED"},
  };
  // Dialled once, outside the loop, so that each row starts on the connection the previous row
  // left behind.
  ChannelPtr channel = Dial(server_.addr(), DialKind::kPooled).value();
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    // Mode waits for a reply line on the control socket before it returns, so the command is not
    // still on its way when the call goes out.
    server_.Mode(kMethod, o.mode, o.args);
    orvane3::TransferResponse rsp;
    const RpcStatus st = update(*channel, rsp);
    EXPECT_EQ(st.code, o.code) << st.message;
    EXPECT_EQ(st.message, o.message);
    // A failed call concerns its own stream. If it marked the connection broken, a pool would
    // throw away a good connection after every server error.
    EXPECT_FALSE(IsBroken(channel));

    // A good call right after the failure tests more than the IsBroken flag: bytes of the oversize
    // answer left unread, for example, would spoil or stall this one.
    server_.Answer(kMethod, response(3).SerializeAsString());
    const RpcStatus next = update(*channel, rsp);
    // Fatal, because the fields of rsp mean nothing after a failed call.
    ASSERT_TRUE(next.ok()) << next.message;
    EXPECT_EQ(rsp.total(), 3);
    EXPECT_EQ(rsp.message(), "accepted");
  }
  // One connection carried every call.
  const auto received = server_.AllReceived();
  // Each row makes two calls, so six rows give 12 requests. The failed calls count too, which
  // shows that they reached the server. The size is asserted before front() is used below.
  ASSERT_EQ(received.size(), 2 * std::size(outcomes));
  for (const auto& r : received) {
    // A reconnect would show here as another client port.
    EXPECT_EQ(r.peer, received.front().peer);
  }
}

TEST_F(PyInteropTest, StalledAnswerEndsAtTheDeadlineWhichTheServerWasTold) {
  server_.Mode(kMethod, "stall");
  ChannelPtr channel = Dial(server_.addr(), DialKind::kPooled).value();
  orvane3::TransferResponse rsp;
  // Short enough to keep the test quick, yet long enough for the request to reach the server with
  // time left on its deadline.
  const RpcStatus st = update(*channel, rsp, std::chrono::milliseconds(1500));
  EXPECT_EQ(st.code, Code::kDeadlineExceeded);
  // The text joins the name of the code and the message, so this line also pins the message to
  // "Deadline Exceeded".
  EXPECT_EQ(RpcErrorText(st), "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  EXPECT_FALSE(IsBroken(channel));
  const auto received = server_.AllReceived();
  ASSERT_EQ(received.size(), 1u);
  // msLeft is -1 when the client sent no deadline, so a positive value proves that one was sent.
  // Some time has passed when the server looks, hence a range up to 1500 and no exact number.
  EXPECT_GT(received[0].msLeft, 0);
  EXPECT_LE(received[0].msLeft, 1500);

  // The stalled call was given up by the client alone. The connection must still carry a new
  // stream after that.
  server_.Answer(kMethod, response(1).SerializeAsString());
  EXPECT_TRUE(update(*channel, rsp).ok());
}

TEST_F(PyInteropTest, GoawayShowsAsBrokenAndThePoolReplacesTheConnection) {
  testing::LogReader logs;
  config::Source config;
  testing::SetConfig(config, "10.1.2.3", "", kToken);
  testing::FakeDiscovery discovery;
  GrpcCache pool(config, discovery.Lookups());
  server_.Answer(kMethod, response(1).SerializeAsString());
  Checkout co = pool.GetOneConn(server_.addr());
  ASSERT_TRUE(co.status.ok());
  orvane3::TransferResponse rsp;
  // Dial reports no failed connect, as the refused port in ChannelFailureTest shows. Only a
  // finished call proves that there is a live connection for the GOAWAY to arrive on.
  ASSERT_TRUE(update(*co.conn->C, rsp).ok());
  // Close hands the connection back to the pool and does not end it: the pool still counts one,
  // and co.conn->C can be watched below.
  co.conn->Close();
  ASSERT_EQ(pool.GetConnNums().at(server_.addr()), 1);

  // The long grace makes the GOAWAY, and not a closed socket, the first sign that reaches the
  // client.
  server_.Stop(/*graceSeconds=*/60);
  // The GOAWAY is in flight; the check reads it without blocking once it is
  // there.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Bounded, so that a GOAWAY that never shows fails the assertion after the loop instead of
  // hanging the test.
  while (!IsBroken(co.conn->C) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(IsBroken(co.conn->C));

  Checkout next = pool.GetOneConn(server_.addr());
  ASSERT_TRUE(next.status.ok());
  // The pool found the broken connection by itself: the test did not tell it, and made no failing
  // call on it. No call is made on the replacement either; only the exchange is checked.
  EXPECT_TRUE(next.isNewCreated);
  EXPECT_EQ(co.conn->C, nullptr);  // closed at the checkout
  EXPECT_NE(logs.Text().find("[grpc][GetOneConn] grpcConn from pool is not available, addr:" + server_.addr()),
            std::string::npos);
}

// A loopback peer run by the test: it takes one connection, reads the
// client's preface, waits for the request's HEADERS frame when told to, then
// writes `reply` and reads until the client closes. A peer that does not wait
// ends its side of the connection after the reply.
class RawPeer {
 public:
  // The port in addr is 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client can connect at once, even if the
  // thread has not reached accept yet.
  RawPeer(std::string reply, bool afterRequest) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since serve uses listener_. The thread owns its copy of the reply.
    task_ = std::thread([this, reply = std::move(reply), afterRequest] { serve(reply, afterRequest); });
  }
  // Returns only when serve has finished, and for that a client must have connected and closed
  // again. A peer that nobody dials would block here.
  ~RawPeer() {
    task_.join();
    ::close(listener_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // One read may return fewer bytes than asked for, so this goes on until n have arrived. End of
  // stream and errors both give false. With n of 0 it is true at once, as a frame with an empty
  // payload needs.
  static bool readFull(int fd, char* buf, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::read(fd, buf + got, n - got);
      if (r <= 0) {
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  }
  void serve(const std::string& reply, bool afterRequest) {
    const int conn = ::accept(listener_, nullptr, nullptr);
    // Until a peer's SETTINGS allow more, an HTTP/2 frame carries at most 16384 bytes, and
    // kSettings changes nothing. A payload behind its 9-byte header therefore fits.
    char buf[65536];
    // 24 is the length of the fixed HTTP/2 client preface, which precedes the first frame.
    if (afterRequest && readFull(conn, buf, 24)) {
      // Frames until the request's HEADERS (type 1).
      while (readFull(conn, buf, 9)) {
        // The length is 24 bits, high byte first. Without the casts a byte of 0x80 or more could
        // turn negative where char is signed: 00 00 c8 must give 200, not -56.
        const size_t len = (static_cast<unsigned char>(buf[0]) << 16) | (static_cast<unsigned char>(buf[1]) << 8) |
                           static_cast<unsigned char>(buf[2]);
        const char type = buf[3];
        // The payload is read before the type is looked at, so the next header starts at the right
        // byte. A failed read ends the wait as well, and the reply is still written.
        if (!readFull(conn, buf + 9, len) || type == 1) {
          break;
        }
      }
    }
    (void)!::write(conn, reply.data(), reply.size());
    // Shuts down the sending side only: the client sees the end of the stream after the reply,
    // while its own bytes can still be drained.
    if (!afterRequest) {
      ::shutdown(conn, SHUT_WR);
    }
    // Closing a socket with unread input can make TCP send a reset, and the client might then lose
    // the reply. Draining first avoids that.
    while (::read(conn, buf, sizeof buf) > 0) {
    }
    ::close(conn);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread task_;
};

// An HTTP/2 frame: length, type, flags, stream id, payload.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  // The length takes three bytes, high byte first, and leaves out the 9-byte header: a payload of
  // 8 bytes gives 00 00 08.
  f += static_cast<char>((payload.size() >> 16) & 0xff);
  f += static_cast<char>((payload.size() >> 8) & 0xff);
  f += static_cast<char>(payload.size() & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  // Four bytes, high byte first. The ids used here are 0 for the connection and 1 for the request,
  // so the reserved top bit stays clear.
  for (int shift = 24; shift >= 0; shift -= 8) {
    f += static_cast<char>((stream >> shift) & 0xff);
  }
  return f + payload;
}
// Four bytes, high byte first: be32(8) is 00 00 00 08. RST_STREAM carries one such number, its
// error code; GOAWAY carries two, the last stream handled and then the error code.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// An empty SETTINGS frame on stream 0. HTTP/2 wants SETTINGS as the first frame from a server, so
// each HTTP/2 reply begins with it.
const std::string kSettings = frame(4, 0, 0, "");
// END_STREAM (0x1) and END_HEADERS (0x4) together. Headers that DATA must follow carry 0x4 alone,
// as in answer().
constexpr uint8_t kEndStreamEndHeaders = 0x5;
// HPACK static table entries: ":status 200", ":status 400", ":status 404".
constexpr char kStatus200 = '\x88';
// The high bit marks an indexed field and the other seven hold the index: 0x8c is entry 12, 0x8d
// entry 13, and 0x88 above is entry 8.
constexpr char kStatus400 = '\x8c';
constexpr char kStatus404 = '\x8d';

// A header field as a literal without indexing, its name new.
std::string literal(const std::string& name, const std::string& value) {
  // Each length fits one byte only below 127; longer text would need HPACK's multi-byte form.
  // literal("grpc-status", "5") gives 00, 0b, the 11 letters, 01 and "5".
  return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) + value;
}
// A whole answer: headers, DATA with `body`, trailers with `grpcStatus`.
// "\x58\x07" is a TransferResponse with Total 7.
std::string answer(const std::string& body, const std::string& grpcStatus) {
  // Stream 1 is the client's first, and each RawPeer serves a fresh connection. The body goes out
  // as given, with the 5-byte message prefix written by the caller, so a row can send a malformed
  // one. DATA leaves the stream open; the trailers end it.
  return kSettings + frame(1, 0x4, 1, std::string(1, kStatus200)) + frame(0, 0, 1, body) +
         frame(1, kEndStreamEndHeaders, 1, literal("grpc-status", grpcStatus));
}

TEST(ChannelFailureTest, AnswersThatAreNoGrpcFailAsGrpcWould) {
  // Bound but not listening: connections to it are refused while it is held.
  const testing::HeldPort held;
  const std::string refused = "127.0.0.1:" + std::to_string(held.port());
  // The dial succeeds although nobody listens; the refusal comes out as the status of the call.
  ChannelPtr channel = Dial(refused, DialKind::kPooled).value();
  orvane3::TransferResponse rsp;
  orvane3::TransferRequest req;
  RpcStatus st = UnaryCall(*channel, kMethod, req, rsp, in(std::chrono::seconds(60)));
  EXPECT_EQ(st.code, Code::kUnavailable);
  EXPECT_EQ(st.message, "failed to connect to all addresses; last error: " + refused + ": Connection refused");
  EXPECT_TRUE(IsBroken(channel));

  // reply and afterRequest set up the RawPeer, the rest is expected. broken is true where the
  // connection itself ended or was told to go away, false where only the stream failed.
  struct Peer {
    const char* name;
    std::string reply;
    bool afterRequest;
    Code code;
    std::string message;  // empty: not checked
    bool broken;
  };
  // A message prefix is a flag byte and a four-byte length: 00 00000002 announces two bytes, and
  // with 0a in place of 02 it announces ten while two follow. These strings hold zero bytes, so
  // they are built with an explicit size. Stream errors 8, 7 and 2 are HTTP/2's CANCEL,
  // REFUSED_STREAM and INTERNAL_ERROR. The GOAWAY names 0 as the last stream handled, so request
  // stream 1 was not processed and is reported like a refused one. In "no%20such%0Aitem%zz" the
  // valid escapes are decoded and %zz stays as it is.
  const Peer peers[] = {
      {"closes at once", "", false, Code::kUnavailable, "Socket closed", true},
      {"speaks HTTP/1", "HTTP/1.1 400 Bad Request\r\n\r\n", false, Code::kUnavailable, "", true},
      {"resets the stream", kSettings + frame(3, 0, 1, be32(8)), true, Code::kCancelled,
       "Received RST_STREAM with error code 8", false},
      {"refuses the stream", kSettings + frame(3, 0, 1, be32(7)), true, Code::kUnavailable,
       "Received RST_STREAM with error code 7", false},
      {"resets with an internal error", kSettings + frame(3, 0, 1, be32(2)), true, Code::kInternal,
       "Received RST_STREAM with error code 2", false},
      {"goes away before answering", kSettings + frame(7, 0, 0, be32(0) + be32(0)), true, Code::kUnavailable,
       "Received RST_STREAM with error code 7", true},
      {"HTTP status 404", kSettings + frame(1, kEndStreamEndHeaders, 1, std::string(1, kStatus404)), true,
       Code::kUnimplemented, "Received http2 header with status: 404", false},
      {"HTTP status 400", kSettings + frame(1, kEndStreamEndHeaders, 1, std::string(1, kStatus400)), true,
       Code::kInternal, "Received http2 header with status: 400", false},
      {"no grpc-status", kSettings + frame(1, kEndStreamEndHeaders, 1, std::string(1, kStatus200)), true,
       Code::kInternal, "stream ended without a grpc-status", false},
      {"trailers only", kSettings + frame(1, kEndStreamEndHeaders, 1,
                                          std::string(1, kStatus200) + literal("grpc-status", "5") +
                                              literal("grpc-message", "no%20such%0Aitem%zz")),
       true, Code::kNotFound, "no such\nitem%zz", false},
      {"grpc-status no number", answer(std::string(5, '\0'), "x"), true, Code::kInternal,
       "invalid grpc-status: \"x\"", false},
      {"message", answer(std::string("\0\0\0\0\x02\x58\x07", 7), "0"), true, Code::kOk, "", false},
      {"compressed message", answer(std::string("\x01\0\0\0\x02\x58\x07", 7), "0"), true, Code::kInternal,
       "compressed message in the answer, no compression was offered", false},
      {"truncated message", answer(std::string("\0\0\0\0\x0a\x58\x07", 7), "0"), true, Code::kInternal,
       "truncated message in the answer", false},
      {"two messages", answer(std::string("\0\0\0\0\x02\x58\x07\0\0\0\0\0", 12), "0"), true, Code::kInternal,
       "more than one message in the answer of a unary call", false},
      {"no message", answer("", "0"), true, Code::kInternal, "No message returned for unary request", false},
      {"bad prefix flag", answer(std::string("\x07\0\0\0\0", 5), "0"), true, Code::kInternal,
       "malformed message prefix in the answer", false},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    // Declared before the channel, so the channel is destroyed first on every way out of the loop
    // body and the peer's join can finish.
    RawPeer peer(p.reply, p.afterRequest);
    ChannelPtr c = Dial(peer.addr(), DialKind::kPooled).value();
    st = UnaryCall(*c, kMethod, req, rsp, in(std::chrono::seconds(60)));
    EXPECT_EQ(st.code, p.code) << st.message;
    if (!p.message.empty()) {
      EXPECT_EQ(st.message, p.message);
    }
    // Asked before the channel is released. A peer that waited for the request still holds its
    // socket open here, so false is judged on a live connection.
    EXPECT_EQ(IsBroken(c), p.broken);
    // rsp is shared by all rows, so its content counts only after a call that succeeded.
    if (st.ok()) {
      EXPECT_EQ(rsp.total(), 7);
    }
    c.reset();  // lets the peer's read end
  }
}

TEST(ChannelFailureTest, ClosedChannelSaysSo) {
  // No call is made on this channel, so nothing has to listen at the address.
  ChannelPtr channel = Dial("127.0.0.1:1", DialKind::kPooled).value();
  EXPECT_TRUE(CloseChannel(channel).ok());
  EXPECT_EQ(CloseChannel(channel).error().message, "channel already closed");
}

TEST(ChannelFailureTest, RaisedCancelEndsACallAtOnce) {
  PyGrpcServer server;
  ASSERT_TRUE(server.up());
  server.Mode(kMethod, "stall");
  CancelSignal cancel;
  ChannelPtr channel = Dial(server.addr(), DialKind::kPooled).value();
  orvane3::TransferRequest req;
  orvane3::TransferResponse rsp;
  // Raised before the call starts, so the call must notice a signal that is already pending. With
  // a limit of one hour the deadline cannot be what ends it.
  cancel.Raise();
  const RpcStatus st = UnaryCall(*channel, kMethod, req, rsp, in(std::chrono::hours(1)), cancel.Fd());
  EXPECT_EQ(st.code, Code::kCancelled);
}

// The agent's own calls, each checked against what the server received.
class PyAgentCallsTest : public PyInteropTest {
 protected:
  // The server's address exists only at run time, so config_ and discovery_ are filled here, after
  // the pools and clients were built from them. Those must therefore look values up when a call is
  // made. The timeout of 7 seconds is the source of receivedOnce's default of 7000 ms.
  void SetUp() override {
    PyInteropTest::SetUp();
    testing::SetConfig(config_, "10.1.2.3", server_.addr(), kToken, /*timeout=*/7);
    // Both names lead to the one server, so its record covers gray and heartbeat calls alike.
    discovery_.Set("transfergray", {server_.addr()});
    discovery_.Set("heartbeatns", {server_.addr()});
    server_.Answer("*", "");  // every field at its default
  }

  // The one request of `method` the server received, parsed as `T`.
  template <typename T>
  T receivedOnce(const std::string& method, int64_t timeoutMs = 7000) {
    // Walks the whole list instead of stopping at the first match, so a repeated call fails the
    // count. Without a match it returns a default message and the count fails too. The checks are
    // not fatal because gtest allows fatal ones only in functions returning void.
    T msg;
    int n = 0;
    for (const auto& r : server_.AllReceived()) {
      if (r.method == method) {
        ++n;
        EXPECT_TRUE(msg.ParseFromString(r.request)) << method;
        EXPECT_GT(r.msLeft, 0) << method;
        EXPECT_LE(r.msLeft, timeoutMs) << method;
      }
    }
    EXPECT_EQ(n, 1) << method;
    return msg;
  }

  template <typename T>
  static void expectSame(const T& want, const T& got) {
    // Compares whole messages, so a field the agent sets without being asked to fails as well as
    // one it leaves out. Both messages are printed on a mismatch.
    EXPECT_TRUE(MessageDifferencer::Equals(want, got)) << "want " << want.ShortDebugString() << "\ngot  "
                                                       << got.ShortDebugString();
  }

  // The values differ in tags, value and timestamp, so a lost, doubled or reordered one shows: the
  // last has core=2, 2.5 and 1700000002. Halves are exact in binary and survive a comparison for
  // equality.
  static std::vector<MetricValuePtr> batch() {
    std::vector<MetricValuePtr> values;
    for (int i = 0; i < 3; ++i) {
      auto v = std::make_shared<MetricValue>();
      v->set_metric("cpu.idle");
      v->set_endpoint("10.1.2.3");
      v->set_tags("core=" + std::to_string(i));
      v->set_value(i + 0.5);
      v->set_timestamp(1700000000 + i);
      v->set_metrictype("gauge");
      v->set_frequency(10);
      values.push_back(v);
    }
    return values;
  }

  // The order of the members counts: the pools are built from config_ and discovery_, the clients
  // from the pools, stats_ and gauges_, and destruction runs backwards.
  config::Source config_;
  testing::FakeDiscovery discovery_;
  metrics::Stats stats_;
  metrics::Gauges gauges_;
  GrpcCache transferPool_{config_, discovery_.Lookups()};
  GrpcCache hbsPool_{config_, discovery_.Lookups()};
  TransferClient transfer_{config_, transferPool_, discovery_.Lookups(), stats_, gauges_};
  HeartbeatClient hbs_{{.pool = hbsPool_, .config = config_, .stats = stats_, .gauges = gauges_}};
};

TEST_F(PyAgentCallsTest, BatchCallsArriveFieldByField) {
  const auto values = batch();
  // Built from the test's own inputs, without any of the client's code, so an error there cannot
  // appear on both sides.
  orvane3::TransferRequest want;
  want.set_ip("10.1.2.3");
  want.set_token(kToken);
  for (const auto& v : values) {
    *want.add_metricvalues() = *v;
  }
  server_.Answer("/orvane3.Transfer/Update", response(3).SerializeAsString());
  ASSERT_TRUE(transfer_.Update(values, 0).ok());
  auto got = receivedOnce<orvane3::TransferRequest>("/orvane3.Transfer/Update");
  // The client makes up the session id, so the test cannot know it beforehand. It is copied over
  // for the comparison, and its length is checked separately.
  want.set_sessionid(got.sessionid());
  EXPECT_EQ(got.sessionid().size(), 36u);
  expectSame(want, got);
  // Not a count of calls: one call went out, and 3 is the number of values in it as well as the
  // total in the answer.
  EXPECT_EQ(stats_.TransferSuccessNum, 3);
}

TEST_F(PyAgentCallsTest, GrayAndUploadCallsArriveFieldByField) {
  const auto values = batch();
  orvane3::TransferRequest want;
  want.set_ip("10.1.2.3");
  want.set_token(kToken);
  for (const auto& v : values) {
    *want.add_metricvalues() = *v;
  }
  ASSERT_TRUE(transfer_.UpdateGary(values).ok());
  auto gray = receivedOnce<orvane3::TransferRequest>("/orvane3.Transfer/Update");
  want.set_sessionid(gray.sessionid());
  expectSame(want, gray);

  // An upload from a third party must go through as it came. Its ip, session id and token all
  // differ from the agent's own, so overwriting any of them would show.
  orvane3::TransferRequest pushed = want;
  pushed.set_ip("192.168.101.7");
  pushed.set_sessionid("pushed-session");
  pushed.set_token("pusher-token");
  // The call gets a copy, so a change it made to its argument could not slip into the expected
  // message.
  orvane3::TransferRequest upload = pushed;
  ASSERT_TRUE(transfer_.ThirdPartUpload(upload, 0).first.ok());
  const auto all = server_.AllReceived();
  // receivedOnce would count two here, because the gray call and the upload use the same method.
  // The requests are told apart by their order: gray first, upload second.
  ASSERT_EQ(all.size(), 2u);
  orvane3::TransferRequest got;
  ASSERT_TRUE(got.ParseFromString(all[1].request));
  expectSame(pushed, got);
}

TEST_F(PyAgentCallsTest, StringUpdateArrivesFieldByField) {
  orvane3::TransferStringRequest_MetricValue v;
  v.set_metric("app.state");
  v.set_endpoint("host1");
  v.set_tags("app=web");
  v.set_value("running");
  v.set_timestamp(1700000000);
  ASSERT_TRUE(transfer_.StringUpdate({v}).ok());
  auto got = receivedOnce<orvane3::TransferStringRequest>("/orvane3.Transfer/StringUpdate");
  // The agent adds its own ip and token around the item, while the item keeps its endpoint, host1.
  orvane3::TransferStringRequest want;
  want.set_ip("10.1.2.3");
  want.set_token(kToken);
  want.set_sessionid(got.sessionid());
  *want.add_metricvalues() = v;
  expectSame(want, got);
}

TEST_F(PyAgentCallsTest, HeartbeatCallsArriveFieldByFieldAndReturnTheAnswers) {
  // These two calls hand their answer to the caller, so they get answers with distinct values. The
  // other two are content with the empty default.
  orvane3::HeartbeatAliveResponse alive;
  alive.set_ip("10.1.2.3");
  alive.set_count(5);
  alive.set_timestamp(1700000123);
  server_.Answer("/orvane3.HeartBeater/HeartbeatAlive", alive.SerializeAsString());
  orvane3::KernelLogConfResponse klog;
  auto* row = klog.add_klogconfs();
  row->set_id(9);
  row->set_name("oom");
  row->set_content("Out of memory");
  row->set_shortname("oom");
  klog.set_sessionid("k-1");
  server_.Answer("/orvane3.HeartBeater/KernelLogConf", klog.SerializeAsString());

  // Taken before the first call and after the last, so the two times enclose any timestamp set in
  // between.
  const int64_t before = unixNow();
  auto aliveAnswer = hbs_.MineHeartbeatAlive(5, "10.1.2.3");
  ASSERT_TRUE(aliveAnswer.ok()) << aliveAnswer.error().message;
  expectSame(alive, aliveAnswer.value());
  ASSERT_TRUE(hbs_.ReportVersion("10.1.2.3", "2.4.2").ok());
  ASSERT_TRUE(hbs_.MinePlugins("10.1.2.3-mini").ok());
  auto klogAnswer = hbs_.MineKernelLogKeywords("minihost");
  ASSERT_TRUE(klogAnswer.ok());
  expectSame(klog, klogAnswer.value());
  const int64_t after = unixNow();

  auto a = receivedOnce<orvane3::HeartbeatAliveRequest>("/orvane3.HeartBeater/HeartbeatAlive");
  EXPECT_EQ(a.ip(), "10.1.2.3");
  EXPECT_EQ(a.count(), 5);
  EXPECT_GE(a.timestamp(), before);
  EXPECT_LE(a.timestamp(), after);
  EXPECT_EQ(a.sessionid().size(), 36u);
  auto v = receivedOnce<orvane3::ReportVersionRequest>("/orvane3.HeartBeater/ReportVersion");
  EXPECT_EQ(v.ip(), "10.1.2.3");
  EXPECT_EQ(v.version(), "2.4.2");
  EXPECT_EQ(v.sessionid().size(), 36u);
  // MinePlugins goes out as MonitorItems, with its argument unchanged in the ip field.
  auto m = receivedOnce<orvane3::MonitorItemsRequest>("/orvane3.HeartBeater/MonitorItems");
  EXPECT_EQ(m.ip(), "10.1.2.3-mini");
  EXPECT_EQ(m.sessionid().size(), 36u);
  auto k = receivedOnce<orvane3::KernelLogConfRequest>("/orvane3.HeartBeater/KernelLogConf");
  EXPECT_EQ(k.ip(), "minihost");
  EXPECT_GE(k.timestamp(), before);
  EXPECT_LE(k.timestamp(), after);
  // One pooled connection served the four calls.
  EXPECT_EQ(stats_.HbsCreateGrpcConnections, 1);
  // The counter above is the agent's own; the client port seen by the server confirms it
  // independently. The list cannot be empty here, as receivedOnce has found four requests in it.
  const auto all = server_.AllReceived();
  for (const auto& r : all) {
    EXPECT_EQ(r.peer, all.front().peer);
  }
}

}  // namespace
}  // namespace agent::grpc
