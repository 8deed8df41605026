"""`orvd node` with its RPC server under the attacks one host can mount on it, each bounded in
connections and time and aimed at this machine's loopback only: headers trickled a byte at a
time, and a flood of connections that never send. The attacker speaks from its own loopback
address; all the while an honest client on 127.0.0.1 must have `/health` answered within 1 s."""

import socket
import threading
import time

from framework import TempDir, main
from rpc_support import TOKEN, Regtest, RpcNode

HONEST_WAIT = 1.0
HEALTH = (f"GET /rpc/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nR-IVI-VIR-Urevi: {TOKEN}\r\n"
          "\r\n").encode()


def health_within(port, wait):
    """The status of one /health request from 127.0.0.1 answered within `wait` s, else None."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=wait) as conn:
            conn.sendall(HEALTH)
            answer = b""
            while time.monotonic() - started < wait:
                conn.settimeout(max(0.01, wait - (time.monotonic() - started)))
                piece = conn.recv(4096)
                if not piece:
                    break
                answer += piece
    except OSError:
        return None
    if time.monotonic() - started > wait or not answer.startswith(b"HTTP/1.1 "):
        return None
    return int(answer[9:12])


def probe_while(port, attack, seconds):
    """Runs `attack` (a function of a stop event) on its own thread for `seconds` while the
    honest client asks for /health every 0.2 s; the statuses of those probes."""
    stop = threading.Event()
    attacker = threading.Thread(target=attack, args=(stop,), daemon=True)
    attacker.start()
    statuses = []
    deadline = time.monotonic() + seconds
    try:
        time.sleep(1.0)  # let the attack take hold first
        while time.monotonic() < deadline:
            statuses.append(health_within(port, HONEST_WAIT))
            time.sleep(0.2)
    finally:
        stop.set()
        attacker.join(timeout=30)
    return statuses


def attack_connection(port, source):
    return socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))


def test_trickled_headers_leave_the_honest_client_served(args):
    # 64 connections (every slot of the default rpc.max_connections) each send one header
    # byte every 4 s, within every single read's time-out; a connection the server closes is
    # opened again at the next tick. 14 s in all.
    with TempDir() as work:
        with RpcNode(args, Regtest(args, work)) as node:
            closed_by_server = []

            def trickle(stop):
                conns = [None] * 64
                while not stop.is_set():
                    for i in range(len(conns)):
                        try:
                            if conns[i] is None:
                                conns[i] = attack_connection(node.port, "127.0.0.2")
                            conns[i].sendall(b"G")
                        except OSError:
                            conns[i] = None
                    stop.wait(4.0)
                    for i, conn in enumerate(conns):
                        if conn is None:
                            continue
                        conn.setblocking(False)
                        try:
                            # Answered (or closed): a 400 is the time-out of a whole head.
                            if conn.recv(4096).startswith(b"HTTP/1.1 400 "):
                                closed_by_server.append(i)
                            conn.close()
                            conns[i] = None
                        except BlockingIOError:
                            conn.setblocking(True)
                        except OSError:
                            conn.close()
                            conns[i] = None
                for conn in conns:
                    if conn is not None:
                        conn.close()

            statuses = probe_while(node.port, trickle, 14)
            assert statuses and all(s == 200 for s in statuses), statuses
            # The whole head has one deadline: trickling connections are answered with the
            # time-out and closed, not held for a read time-out per byte.
            assert closed_by_server, "no trickling connection timed out"


def test_a_thousand_idle_connections_leave_the_honest_client_served(args):
    # 1,000 connections from one address that never send, opened as fast as they go and
    # held for the rest of 8 s.
    with TempDir() as work:
        with RpcNode(args, Regtest(args, work)) as node:
            opened = []

            def flood(stop):
                conns = []
                try:
                    for _ in range(1000):
                        if stop.is_set():
                            break
                        try:
                            conns.append(attack_connection(node.port, "127.0.0.3"))
                        except OSError:
                            pass
                    opened.append(len(conns))
                    stop.wait(30)
                finally:
                    for conn in conns:
                        conn.close()

            statuses = probe_while(node.port, flood, 8)
            assert statuses and all(s == 200 for s in statuses), statuses
            assert opened and opened[0] >= 900, opened


if __name__ == "__main__":
    main([test_trickled_headers_leave_the_honest_client_served,
          test_a_thousand_idle_connections_leave_the_honest_client_served])
