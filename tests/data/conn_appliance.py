#!/usr/bin/env python3
# An appliance for the connection tests, in a process of its own (so its sockets
# are none of the test process's): an HTTP server on 127.0.0.1 at a free port. Each
# route (METHOD, path prefix) answers its requests with the steps of its script in
# order, the last one repeating:
#   drop        the request is read and the connection closed without an answer
#   drop@GATE   the same once `go GATE` came
#   silent      the request is read and never answered
#   headonly    the request's head is read and nothing more, ever (its body waits)
#   json        200 with a small JSON body
#   part@GATE   200 announcing a body of 2 bytes and the first of them; the other
#               once `go GATE` came
#   stream:TAG  200 text/event-stream, chunked; a first frame with data "TAG0", then
#               open for `push TAG WORD`
#   huge@GATE   once `go GATE` came: 200 announcing 3 GiB, a little of the body, open
#   flood:KIND  sends without end (up to --cap bytes, 1 GiB unless told, then open):
#               KIND headers: a status line and header lines that never end; chunk:
#               200 chunked, one chunk of 2^63-1 bytes; flood:KIND@GATE once `go GATE`
# A connection flooded says "flooding N" first.
# A connection whose first bytes are not a request is a tool's: it is answered
# {"ok":true} once `go tool` came.
# With --full it also listens on a second port whose queue of connections is full
# and never taken: a connection to it never completes ("full on PORT").
# With --twin a second server, the same as the first, listens on 127.0.0.2 at the
# same port ("twin on 127.0.0.2"): another host whose port number is the appliance's.
# With --v6 the appliance listens on ::1 as well, at the same port ("also on ::1").
# It says on standard output "listening on PORT", then "request N METHOD TARGET",
# "tool N" and "closed N" (the client closed connection N, or it broke).
import socket
import sys
import threading

lock = threading.Lock()
routes = []  # (method, prefix, steps, [next index])
streams = {}  # tag -> list of sockets
gates = {}  # name -> threading.Event
count = [0]
cap = [1024 * 1024 * 1024]


def say(line):
    with lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def gate(name):
    with lock:
        return gates.setdefault(name, threading.Event())


def chunk(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def frame(word):
    return chunk(b'event: token\ndata: "' + word.encode() + b'"\n\n')


def step_for(method, target):
    path = target.split("?")[0]
    best = None
    for r in routes:
        if r[0] == method and path.startswith(r[1]) and (best is None or len(r[1]) > len(best[1])):
            best = r
    if best is None:
        return "json"
    with lock:
        i = best[3][0]
        best[3][0] = min(i + 1, len(best[2]) - 1)
    return best[2][i]


def wait_closed(conn, n):
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass
    say("closed %d" % n)


def read_head(conn, first):
    data = first
    while b"\r\n\r\n" not in data:
        more = conn.recv(1024)
        if not more:
            return None
        data += more
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target = lines[0].split(" ")[:2]
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return method, target, rest, length


def read_body(conn, rest, length):
    while len(rest) < length:
        more = conn.recv(65536)
        if not more:
            return False
        rest += more
    return True


def serve(conn, n):
    try:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        first = conn.recv(1024)
        if not first:
            say("closed %d" % n)
            return
        if not first[:1].isalpha():
            say("tool %d" % n)
            gate("tool").wait()
            conn.sendall(b'{"ok":true}')
            wait_closed(conn, n)
            return
        got = read_head(conn, first)
        if got is None:
            say("closed %d" % n)
            return
        method, target, rest, length = got
        step = step_for(method, target)
        say("request %d %s %s" % (n, method, target))
        if step == "headonly":
            threading.Event().wait()
        if not read_body(conn, rest, length):
            say("closed %d" % n)
            return
        if step == "drop" or step.startswith("drop@"):
            if step.startswith("drop@"):
                gate(step[5:]).wait()
            conn.close()
            return
        if step == "silent":
            wait_closed(conn, n)
            return
        if step.startswith("part@"):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 2\r\n"
                         b"Connection: close\r\n\r\na")
            gate(step[5:]).wait()
            conn.sendall(b"b")
            wait_closed(conn, n)
            return
        if step == "json":
            body = b'{"ok":true}'
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(body) + body)
            wait_closed(conn, n)
            return
        if step.startswith("stream:"):
            tag = step[7:]
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
                         + frame(tag + "0"))
            with lock:
                streams.setdefault(tag, []).append(conn)
            wait_closed(conn, n)
            return
        if step.startswith("huge@"):
            gate(step[5:]).wait()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3221225472\r\n\r\n\"")
            wait_closed(conn, n)
            return
        if step.startswith("flood:"):
            kind, _, name = step[6:].partition("@")
            if name:
                gate(name).wait()
            say("flooding %d" % n)
            if kind == "headers":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
                piece = b"X-Pad: " + b"p" * 1000 + b"\r\n"
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                             b"7fffffffffffffff\r\n")
                piece = b"x" * 65536
            sent = 0
            while sent < cap[0]:
                conn.sendall(piece * 16)
                sent += len(piece) * 16
            say("flood done %d" % n)
            wait_closed(conn, n)
            return
        say("unknown step %s" % step)
    except OSError:
        say("closed %d" % n)


def commands():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "go":
            gate(words[1]).set()
        elif words[0] == "push":
            with lock:
                socks = list(streams.get(words[1], []))
            for s in socks:
                try:
                    s.sendall(frame(words[2]))
                except OSError:
                    pass
    # The test went: so does this server.
    import os
    os._exit(0)


def main():
    args = sys.argv[1:]
    full = "--full" in args
    twin = "--twin" in args
    v6 = "--v6" in args
    while args:
        if args[0] == "--route":
            spec = args[1]
            name, _, script = spec.partition("=")
            method, prefix = name.split(" ")
            routes.append((method, prefix, script.split(","), [0]))
            args = args[2:]
        elif args[0] == "--cap":
            cap[0] = int(args[1])
            args = args[2:]
        else:
            args = args[1:]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    threading.Thread(target=commands, daemon=True).start()
    if full:
        stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stuck.bind(("127.0.0.1", 0))
        stuck.listen(0)
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.connect(stuck.getsockname())
        say("full on %d" % stuck.getsockname()[1])
    if twin:
        other = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other.bind(("127.0.0.2", server.getsockname()[1]))
        other.listen(64)
        threading.Thread(target=accept_on, args=(other,), daemon=True).start()
        say("twin on 127.0.0.2")
    if v6:
        six = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        six.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        six.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        six.bind(("::1", server.getsockname()[1]))
        six.listen(64)
        threading.Thread(target=accept_on, args=(six,), daemon=True).start()
        say("also on ::1")
    say("listening on %d" % server.getsockname()[1])
    accept_on(server)


def accept_on(server):
    while True:
        conn, _ = server.accept()
        with lock:
            count[0] += 1
            n = count[0]
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


main()
