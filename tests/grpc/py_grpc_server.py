#!/usr/bin/python3
"""A gRPC server on Python grpcio for the agent's interoperation tests.

It serves every method with raw bytes (no generated code) and answers as the
test tells it over a line-based control socket. It listens on 127.0.0.1, port
0 for both sockets, and prints "grpc <port> control <port>" once it serves.

Control commands, one per line, each answered with one line:
  mode <method|*> ok <hex>               answer the message <hex>
  mode <method|*> error <code> <hex>     headers first, then trailers with the status
  mode <method|*> trailers-only <code> <hex>
                                         status at once, no headers before it
  mode <method|*> garbage                an answer message that does not decode
  mode <method|*> oversize               an answer message of 5 MiB
  mode <method|*> stall                  never answer while the call lives
  mode <method|*> reset                  reset the stream (RST_STREAM)
  received                               "<n>" then n lines "<method> <hex|-> <ms left|-1> <peer>"
  stop <grace seconds>                   stop with grace: GOAWAY, then close
Messages of statuses travel hex-encoded, so that they may hold anything.
"""

import socket
import sys
import threading
import time
from concurrent import futures

import grpc

LOCK = threading.Lock()
MODES = {}  # method or "*" -> (name, args)
RECEIVED = []  # (method, request bytes, milliseconds left or -1, peer)


def status_code(number):
    for code in grpc.StatusCode:
        if code.value[0] == number:
            return code
    return grpc.StatusCode.UNKNOWN


def answer(method, request, context):
    left = context.time_remaining()
    with LOCK:
        RECEIVED.append((method, request, -1 if left is None else int(left * 1000), context.peer()))
        name, args = MODES.get(method, MODES.get("*", ("ok", [""])))
    if name == "ok":
        return bytes.fromhex(args[0]) if args else b""
    if name in ("error", "trailers-only"):
        if name == "error":
            context.send_initial_metadata(())
        context.abort(status_code(int(args[0])), bytes.fromhex(args[1]).decode())
    if name == "garbage":
        return b"\xff\xff\xff\xff\xff"
    if name == "oversize":
        return b"\x0a" * (5 * 1024 * 1024)
    if name == "stall":
        while context.is_active():
            time.sleep(0.01)
        return b""
    if name == "reset":
        context.cancel()
        return b""
    raise ValueError("unknown mode " + name)


class Generic(grpc.GenericRpcHandler):
    def service(self, details):
        method = details.method
        return grpc.unary_unary_rpc_method_handler(lambda req, ctx: answer(method, req, ctx))


def control(conn, server):
    with conn, conn.makefile("rw") as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "mode":
                with LOCK:
                    MODES[words[1]] = (words[2], words[3:])
                f.write("ok\n")
            elif words[0] == "received":
                with LOCK:
                    got = list(RECEIVED)
                f.write("%d\n" % len(got))
                for method, request, left, peer in got:
                    f.write("%s %s %d %s\n" % (method, request.hex() or "-", left, peer))
            elif words[0] == "stop":
                server.stop(float(words[1]))
                f.write("stopping\n")
            else:
                f.write("unknown command\n")
            f.flush()


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
    server.add_generic_rpc_handlers((Generic(),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    print("grpc %d control %d" % (port, listener.getsockname()[1]), flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=control, args=(conn, server), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
