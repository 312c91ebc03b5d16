#!/usr/bin/env python3
# Companion of bench/api_abuse.sh: the hostile clients of the local API abuse run, on 127.0.0.1 only.
#
#     api_abuse.py memory PORT PID SHAPE SECONDS
#
# sends, on one connection, a complete chunked request head and then one of three endless shapes
# (SHAPE: "extension" - a chunk-size line "1;" followed by an endless chunk extension, "trailer" -
# the last chunk and an endless trailer line, "zeros" - a chunk-size line of endless 0s) for at most
# SECONDS, reading the resident memory of process PID (VmRSS) meanwhile. Prints one line:
# "peak_rss_mib N start_rss_mib N sent_kib N answer STATUS closed_after_s N".
#
#     api_abuse.py flood PORT KIND [COUNT] [SECONDS]
#
# KIND "bodies": COUNT (200) connections each send a complete head with "Content-Length: 1000" and
# no body; "silent": COUNT (10000) connections opened at once and held; "rate": COUNT (1000) new
# silent connections a second for SECONDS (7), all held. GET /health is timed every 250 ms from
# the start of the flood to 2 s after its end. Prints one line:
# "opened N asked N answered N median_ms N max_ms N".
import resource
import select
import socket
import statistics
import sys
import threading
import time

HOST = "127.0.0.1"


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def health(port, limit=10.0):
    """Milliseconds until GET /health was answered 200, or None."""
    start = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=limit) as s:
            s.settimeout(max(0.1, limit - (time.monotonic() - start)))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return None
    if not data.startswith(b"HTTP/1.1 200"):
        return None
    return (time.monotonic() - start) * 1000


def memory(port, pid, shape, seconds):
    head = b"POST /health HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
    first, piece = {
        "extension": (b"1;", b"e" * 65536),
        "trailer": (b"0\r\nX-Trailer: ", b"t" * 65536),
        "zeros": (b"", b"0" * 65536),
    }[shape]
    start_rss = rss_mib(pid)
    peak = start_rss
    sent = 0
    answer = b""
    closed_after = None
    s = socket.create_connection((HOST, port), timeout=5)
    s.setblocking(False)
    pending = head + first
    start = time.monotonic()
    next_sample = start
    while time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_sample:
            peak = max(peak, rss_mib(pid))
            next_sample = now + 0.2
        readable, writable, _ = select.select([s], [s] if closed_after is None else [], [], 0.05)
        if readable:
            try:
                chunk = s.recv(4096)
            except OSError:
                chunk = b""
            if chunk:
                answer += chunk
            elif closed_after is None:
                closed_after = time.monotonic() - start
        if writable and closed_after is None:
            try:
                n = s.send(pending)
                sent += n
                pending = pending[n:] or piece
            except OSError:
                closed_after = time.monotonic() - start
        if closed_after is not None:
            # The refusal is in; memory is watched for the rest of the run all the same.
            time.sleep(0.05)
    s.close()
    status = answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.") else "none"
    closed = f"{closed_after:.2f}" if closed_after is not None else "never"
    print(f"peak_rss_mib {peak:.1f} start_rss_mib {start_rss:.1f} sent_kib {sent // 1024} answer {status} closed_after_s {closed}")


def flood(port, kind, count, seconds):
    held = []
    latencies = []
    asked = 0
    done = threading.Event()

    def pinger():
        nonlocal asked
        while not done.is_set():
            asked += 1
            ms = health(port)
            if ms is not None:
                latencies.append(ms)
            done.wait(0.25)

    def join(payload):
        try:
            s = socket.create_connection((HOST, port), timeout=1)
            if payload:
                s.sendall(payload)
            held.append(s)
        except OSError:
            pass

    t = threading.Thread(target=pinger)
    t.start()
    if kind == "bodies":
        for _ in range(count):
            join(b"POST /health HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n")
    elif kind == "silent":
        for _ in range(count):
            join(b"")
    else:
        start = time.monotonic()
        i = 0
        while time.monotonic() - start < seconds:
            join(b"")
            i += 1
            delay = start + i / count - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    time.sleep(2)
    done.set()
    t.join()
    for s in held:
        s.close()
    median = statistics.median(latencies) if latencies else 0
    worst = max(latencies) if latencies else 0
    print(f"opened {len(held)} asked {asked} answered {len(latencies)} median_ms {median:.0f} max_ms {worst:.0f}")


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "memory":
        memory(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    else:
        kind = sys.argv[3]
        default = {"bodies": 200, "silent": 10000, "rate": 1000}[kind]
        count = int(sys.argv[4]) if len(sys.argv) > 4 else default
        seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 7
        flood(port, kind, count, seconds)


if __name__ == "__main__":
    main()
