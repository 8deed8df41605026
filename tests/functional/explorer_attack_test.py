"""`orvd explorer-api` under the attacks that hosts can mount on its connection places, each
bounded in connections and time and aimed at this machine's loopback only: heads trickled a
byte at a time from one host and from many, a thousand connections at once from one host and
from many, and request lines far beyond the head limit. All the while an honest client on
127.0.0.1 must be answered within 1 s, and the server's memory must stay bounded."""

import socket

from attack_support import (PATIENCE, attack_connection, close_quietly, host, silent_flood,
                            trickle, withstands)
from explorer_api_test import start_explorer
from framework import TempDir, free_port, main, regtest_data_dir, run_regtest_fixture

SUMMARY = b"GET /api/v1/summary HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
HEALTH = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# What an attack may add to the server's resident memory. Its 40 connection threads each
# keep a malloc arena of a MiB or two once they have answered a status request, so a full
# server grows by up to about 60 MiB whatever the attack; one that kept the bytes its
# attackers send (hundreds of 128 KiB lines) would pass this.
RSS_GROWTH_KIB = 96 * 1024


class Explorer:
    """`orvd explorer-api` over a regtest chain of a few blocks, on a free loopback port."""

    def __init__(self, args, work):
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        run_regtest_fixture(args.orvd, path, env, 3)
        self.port = free_port()
        self.proc = start_explorer(args, path, work, env, f"127.0.0.1:{self.port}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait(timeout=PATIENCE)


def attack(args, name, request, body, seconds):
    """Mounts `body` on a fresh explorer whose chain the honest client has read once; every
    honest probe must be answered 200 within the time, and memory must stay bounded."""
    with TempDir() as work:
        with Explorer(args, work) as explorer:
            with socket.create_connection(("127.0.0.1", explorer.port), timeout=PATIENCE) as conn:
                conn.sendall(SUMMARY)
                assert conn.recv(12) == b"HTTP/1.1 200", "the summary before the attack"
            withstands(name, explorer.port, explorer.proc.pid, request, body(explorer.port),
                       seconds, RSS_GROWTH_KIB)


def test_trickled_heads_from_one_host(args):
    # 40 connections from one host, each sending a byte every 2 s (well within any single
    # read's time-out): the host holds at most half the places, so the honest client keeps the
    # ordinary lane and its summary; the whole head's deadline answers the tricklers 400.
    answered = []
    attack(args, "trickled heads, one host", SUMMARY,
           lambda port: trickle(port, ["127.0.0.2"] * 40, 2.0, answered=answered), 12)
    assert any(line.startswith("HTTP/1.1 400 ") for line in answered), answered
    assert any(line.startswith("HTTP/1.1 503 ") for line in answered), answered


def test_trickled_heads_from_many_hosts(args):
    # 64 hosts, one connection each, a byte every 0.3 s: more than every place. Each newcomer
    # takes the place of the oldest unfinished head, so the honest client always gets in (on
    # the priority lane, which serves /health).
    answered = []
    sources = [host(1, i) for i in range(64)]
    attack(args, "trickled heads, 64 hosts", HEALTH,
           lambda port: trickle(port, sources, 0.3, answered=answered), 10)
    assert any(line.startswith("HTTP/1.1 503 ") for line in answered), answered


def test_a_thousand_connections_from_one_host(args):
    opened = []
    attack(args, "1,000 idle connections, one host", SUMMARY,
           lambda port: silent_flood(port, ["127.0.0.3"], 1000, opened), 6)
    assert opened and opened[0] >= 900, opened


def test_a_thousand_connections_from_many_hosts(args):
    # 1,000 idle connections from 250 hosts, four each: far more than 40, none of which ever
    # finishes its head.
    opened = []
    sources = [host(2, i) for i in range(250)]
    attack(args, "1,000 idle connections, 250 hosts", HEALTH,
           lambda port: silent_flood(port, sources, 1000, opened), 6)
    assert opened and opened[0] >= 900, opened


def test_huge_request_lines(args):
    # Eight hosts send request lines of 128 KiB without an end, over and over: each is cut off
    # at the head limit and answered 413.
    answered = []

    def huge_lines(port):
        line = b"GET /" + b"a" * (128 << 10)

        def body(attack):
            conns = [None] * 8
            while not attack.stop.is_set():
                for i in range(len(conns)):
                    try:
                        conn = attack_connection(port, host(3, i))
                        conns[i] = conn
                        try:
                            conn.sendall(line)
                        except OSError:
                            pass  # the server stops reading at the limit
                        conn.settimeout(PATIENCE)
                        answered.append(conn.recv(64).split(b"\r\n", 1)[0])
                    except OSError:
                        pass
                    conns[i] = close_quietly(conns[i])
                attack.holding()

        return body

    attack(args, "128 KiB request lines, 8 hosts", SUMMARY, huge_lines, 6)
    assert b"HTTP/1.1 413 Payload Too Large" in answered, answered[:5]


if __name__ == "__main__":
    main([test_trickled_heads_from_one_host, test_trickled_heads_from_many_hosts,
          test_a_thousand_connections_from_one_host, test_a_thousand_connections_from_many_hosts,
          test_huge_request_lines])
