"""What a request costs `orvd explorer-api` on a chain of 100,000 coins: bursts of summaries
and health checks, 40 and 1,000 at once, keep the explorer's peak resident memory within
PEAK_ABOVE_IDLE of the idle server's; the summaries' peer snapshot dials the node's peer no
more often than one refresh in REFRESH_SECS; no request writes chain-status.json. And the
answers follow a block mined while the explorer runs."""

import json
import os
import re
import resource
import selectors
import socket
import subprocess
import threading
import time

from framework import (TempDir, free_port, main, output_lines, peak_rss_bytes,
                       proc_status_bytes, regtest_data_dir, run_orvd, run_regtest_fixture,
                       sanitized)

PATIENCE = 120
COINS = 100_000
# Past the coinbase maturity of the regtest config, so that coinbases can be fanned out.
BLOCKS = 102
# The genesis block, the mined ones and the two that fan the coins out.
TIP = BLOCKS + 2
PEAK_ABOVE_IDLE = 64 << 20
# The explorer takes a new peer snapshot at most this often.
REFRESH_SECS = 5
SUMMARY = "/api/v1/summary"
HEALTH = "/health"
OPENERS = 10
BUSY = ({"error": "server_busy"}, {"error": "server_busy", "priority_lane": "status-fast"})


class CountingPeer:
    """A listener in the peer's place that counts the connections it is sent and closes each."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.address = f"127.0.0.1:{self.sock.getsockname()[1]}"
        self.lock = threading.Lock()
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            conn.close()

    def dials(self):
        with self.lock:
            return self.accepted

    def close(self):
        self.sock.close()


def start_explorer(args, path, work, env):
    port = free_port()
    proc = subprocess.Popen([args.orvd, "--config", path, "explorer-api", f"127.0.0.1:{port}"],
                            cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    lines = output_lines(proc.stdout)
    first = lines.get(timeout=PATIENCE)
    assert first == f"ORV Explorer API listening on http://127.0.0.1:{port}", first
    return proc, port


def burst(port, path, count):
    """`count` connections each asking GET `path`, opened by OPENERS threads at once and each
    sending as soon as it is open; their answers as (status, JSON body)."""
    request = f"GET {path} HTTP/1.1\r\nHost: explorer\r\n\r\n".encode()
    sockets = []
    lock = threading.Lock()
    failures = []

    def open_some(n):
        try:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
                with lock:
                    sockets.append(s)
                s.sendall(request)
        except OSError as e:
            failures.append(e)

    try:
        openers = [threading.Thread(target=open_some, args=(count // OPENERS + (i < count % OPENERS),))
                   for i in range(OPENERS)]
        for opener in openers:
            opener.start()
        for opener in openers:
            opener.join()
        assert not failures, failures
        selector = selectors.DefaultSelector()
        for s in sockets:
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, bytearray())
        answers = []
        deadline = time.monotonic() + PATIENCE * 5
        while len(answers) < count:
            assert time.monotonic() < deadline, f"{count - len(answers)} answers to {path} missing"
            for key, _ in selector.select(timeout=1):
                try:
                    data = key.fileobj.recv(1 << 16)
                    reset = False
                except ConnectionResetError:
                    data, reset = b"", True
                if data:
                    key.data.extend(data)
                    continue
                selector.unregister(key.fileobj)
                answers.append(parse_answer(bytes(key.data), reset))
        return answers
    finally:
        for s in sockets:
            s.close()


def parse_answer(data, reset):
    """(status, JSON body); (None, None) for a connection reset before its whole answer came:
    a refused connection is answered and closed without its request being read, and the
    unread request may make the close a reset that discards the answer."""
    head, _, body = data.partition(b"\r\n\r\n")
    try:
        return int(head.split(b" ", 2)[1]), json.loads(body)
    except (IndexError, ValueError):
        assert reset, data
        return None, None


def check_answers(path, answers, height):
    served = busy = 0
    for status, body in answers:
        if status in (503, None):
            assert status is None or body in BUSY, body
            busy += 1
            continue
        assert status == 200, (status, body)
        if path == HEALTH:
            assert body["ok"] is True and body["height"] == height, body
        else:
            assert body["height"] == height and body["utxo_count"] >= COINS, body
            assert body["peer_snapshot"]["known_peers"] >= 1, body
        served += 1
    assert served > 0, f"no {path} was served"
    return served, busy


def file_facts(path):
    st = os.stat(path)
    return st.st_ino, st.st_size, st.st_mtime_ns


def test_bursts_stay_near_idle_memory_and_dial_at_most_once_a_refresh(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(4096, hard), hard))
    with TempDir() as work:
        peer = CountingPeer()
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=True)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(re.sub(r"(?m)^bootnodes = \[\]$", f'bootnodes = ["{peer.address}"]', text))
        run_regtest_fixture(args.orvd, path, env, BLOCKS, COINS)
        status_file = os.path.join(data_dir, "chain-status.json")
        written = file_facts(status_file)
        proc, port = start_explorer(args, path, work, env)
        try:
            started = time.monotonic()
            # The first summary fills the chain cache and waits for the first peer snapshot.
            check_answers(SUMMARY, burst(port, SUMMARY, 1), TIP)
            per_refresh = peer.dials()
            assert per_refresh >= 1, "the peer snapshot asked no peer"
            check_answers(HEALTH, burst(port, HEALTH, 1), TIP)
            idle = proc_status_bytes(proc.pid, "VmRSS")
            summaries = 1
            for target, count in ((SUMMARY, 40), (HEALTH, 40), (SUMMARY, 1000), (HEALTH, 1000)):
                # The peak from here on (the first loads above are no part of it).
                with open(f"/proc/{proc.pid}/clear_refs", "w", encoding="ascii") as f:
                    f.write("5")
                served, busy = check_answers(target, burst(port, target, count), TIP)
                if target == SUMMARY:
                    summaries += served
                peak = peak_rss_bytes(proc.pid)
                print(f"figure: {count} x {target} ({served} served, {busy} busy): peak RSS "
                      f"{peak / 2**20:.0f} MiB, idle {idle / 2**20:.0f} MiB")
                if not sanitized(args.orvd):
                    assert peak <= idle + PEAK_ABOVE_IDLE, \
                        f"{count} x {target}: peak {peak} above idle {idle} + {PEAK_ABOVE_IDLE}"
            elapsed = time.monotonic() - started
            dials = peer.dials()
            print(f"figure: {dials} dials for {summaries} summaries in {elapsed:.1f} s")
            # One refresh at first, then at most one for every REFRESH_SECS that passed.
            assert dials <= per_refresh * (2 + elapsed / REFRESH_SECS), (dials, per_refresh, elapsed)
            assert file_facts(status_file) == written, "the explorer wrote chain-status.json"
        finally:
            proc.kill()
            proc.wait(timeout=PATIENCE)
            peer.close()


def test_answers_follow_a_mined_block(args):
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=False)
        run_regtest_fixture(args.orvd, path, env, 3)
        proc, port = start_explorer(args, path, work, env)
        try:
            for target in (SUMMARY, HEALTH):
                assert burst(port, target, 1)[0][1]["height"] == 3
            mined = run_orvd(args.orvd, ["--config", path, "mine"], cwd=os.path.dirname(path),
                             env=env, timeout=PATIENCE)
            assert mined.code == 0, mined.err
            (status, summary), = burst(port, SUMMARY, 1)
            (_, health), = burst(port, HEALTH, 1)
            assert status == 200 and summary["height"] == 4, summary
            assert health["height"] == 4 and health["bestblockhash"] == summary["bestblockhash"], \
                (health, summary)
            # The committing process keeps the status file up to date for those that read it.
            with open(os.path.join(data_dir, "chain-status.json"), encoding="utf-8") as f:
                assert json.load(f)["height"] == 4
        finally:
            proc.kill()
            proc.wait(timeout=PATIENCE)


if __name__ == "__main__":
    main([test_bursts_stay_near_idle_memory_and_dial_at_most_once_a_refresh,
          test_answers_follow_a_mined_block])
