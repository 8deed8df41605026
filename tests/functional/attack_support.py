"""What the attack tests of the HTTP servers share: attackers that speak from loopback
addresses of their own (127.0.0.0/8 is all loopback, so each address acts as another host),
an honest client that asks one request at a time from 127.0.0.1 and times its answer, and the
server's resident memory sampled from /proc before, during and after an attack."""

import socket
import threading
import time

# The honest client must be answered within this long, all through an attack.
HONEST_WAIT = 1.0
# For the attack to take hold and for the threads to end: generous for a loaded machine.
PATIENCE = 60


def host(group, i):
    """The loopback address of the `i`th attacking host of `group` (1 to 200): 127.<group>.x.y."""
    return f"127.{group}.{i // 250}.{i % 250 + 1}"


def attack_connection(port, source, timeout=5):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def served_within(port, request, wait):
    """One request from 127.0.0.1: (status, seconds until the whole answer came), the status
    None when no whole answer came within `wait` seconds."""
    started = time.monotonic()
    answer = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=wait) as conn:
            conn.sendall(request)
            while time.monotonic() - started < wait:
                conn.settimeout(max(0.01, wait - (time.monotonic() - started)))
                piece = conn.recv(4096)
                if not piece:
                    break
                answer += piece
    except OSError:
        return None, time.monotonic() - started
    took = time.monotonic() - started
    if took > wait or not answer.startswith(b"HTTP/1.1 "):
        return None, took
    return int(answer[9:12]), took


def rss_kib(pid):
    """The resident set of process `pid` in KiB (VmRSS of /proc/<pid>/status)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


class Attack:
    """Runs `body(attack)` on a thread of its own; the body calls `holding()` once its
    connections are in place and returns when `stop` is set."""

    def __init__(self, body):
        self.stop = threading.Event()
        self.held = threading.Event()
        self.failure = []
        self.thread = threading.Thread(target=self._run, args=(body,), daemon=True)

    def _run(self, body):
        try:
            body(self)
        except Exception as e:  # reported by the test, not lost on the thread
            self.failure.append(repr(e))
            self.held.set()

    def holding(self):
        self.held.set()


def withstands(name, port, pid, request, body, seconds, rss_growth_kib):
    """Mounts the attack `body` (see Attack) on the server `pid` listening on `port`, waits
    until it holds, then has the honest client ask `request` again and again for `seconds`.
    Every answer must be 200 within HONEST_WAIT, and the server's RSS must not grow by
    `rss_growth_kib` or more, at its peak or after; prints the figures."""
    probes, (before, peak, after) = probe_during(name, port, pid, request, body, seconds)
    assert probes and all(status == 200 for status, _ in probes), (name, probes)
    assert peak - before < rss_growth_kib and after - before < rss_growth_kib, \
        (name, before, peak, after)


def probe_during(name, port, pid, request, body, seconds):
    """The probes of `withstands`: their (status, seconds) and the server's RSS in KiB before,
    at its peak during and after the attack."""
    before = rss_kib(pid)
    attack = Attack(body)
    attack.thread.start()
    probes = []
    peak = before
    try:
        assert attack.held.wait(PATIENCE), f"{name}: the attack never took hold"
        assert not attack.failure, attack.failure
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            probes.append(served_within(port, request, HONEST_WAIT))
            peak = max(peak, rss_kib(pid))
            time.sleep(0.1)
    finally:
        attack.stop.set()
        attack.thread.join(timeout=PATIENCE)
    assert not attack.thread.is_alive(), f"{name}: the attack did not end"
    assert not attack.failure, attack.failure
    after = rss_kib(pid)
    served = [took for status, took in probes if status == 200]
    print(f"{name}: honest client served {len(served)} of {len(probes)} within {HONEST_WAIT} s, "
          f"slowest {max(served, default=0):.3f} s; server RSS {before / 1024:.1f} MiB before, "
          f"{peak / 1024:.1f} MiB peak, {after / 1024:.1f} MiB after", flush=True)
    return probes, (before, peak, after)


def trickle(port, sources, interval, first=b"G", answered=None):
    """An attack body: one connection from each of `sources` sends one byte every `interval`
    seconds (never a whole head); a connection the server answered or closed is opened again at
    the next tick, and the status line of every answer it got is added to `answered`."""

    def body(attack):
        conns = [None] * len(sources)
        while not attack.stop.is_set():
            for i, source in enumerate(sources):
                try:
                    if conns[i] is None:
                        conns[i] = attack_connection(port, source)
                        conns[i].sendall(first)
                    else:
                        conns[i].sendall(b"a")
                except OSError:
                    conns[i] = close_quietly(conns[i])
            attack.holding()
            attack.stop.wait(interval)
            for i, conn in enumerate(conns):
                if conn is not None and answered_or_closed(conn, answered):
                    conns[i] = close_quietly(conn)
        for conn in conns:
            close_quietly(conn)

    return body


def answered_or_closed(conn, answered):
    """Whether the server answered or closed `conn` (without waiting); records the answer."""
    conn.setblocking(False)
    try:
        piece = conn.recv(4096)
    except BlockingIOError:
        conn.setblocking(True)
        return False
    except OSError:
        return True
    if piece and answered is not None:
        answered.append(piece.split(b"\r\n", 1)[0].decode("ascii", "replace"))
    return True


def close_quietly(conn):
    if conn is not None:
        try:
            conn.close()
        except OSError:
            pass
    return None


def silent_flood(port, sources, count, opened):
    """An attack body: `count` connections opened as fast as they go, from `sources` in turn,
    that never send and are held until the attack stops; how many opened goes to `opened`."""

    def body(attack):
        conns = []
        try:
            for i in range(count):
                if attack.stop.is_set():
                    break
                try:
                    conns.append(attack_connection(port, sources[i % len(sources)]))
                except OSError:
                    pass
            opened.append(len(conns))
            attack.holding()
            attack.stop.wait(PATIENCE)
        finally:
            for conn in conns:
                close_quietly(conn)

    return body
