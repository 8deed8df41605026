"""`orvd node` with its inbound peer slots under the attacks one host can mount on it, each
bounded in connections and time and aimed at this machine's loopback only: connections that
read and never send, a flood of a thousand, and sessions that introduce themselves as nodes
of the network and then only read, from many addresses or from one. The attacker speaks from
loopback addresses of its own; all the while an honest node on 127.0.0.1 must be admitted and
recorded, blocks it mines must reach the attacked node, and a joining node must sync from it."""

import json
import socket
import threading
import time

from framework import TempDir, main
from main_road import PATIENCE, Node, log, wait_for
from peer_flood_attack_test import version

# Bounded: an honest peer that gets in at all does so within a few seconds.
HONEST_PATIENCE = 45


class SilentHost:
    """`count` connections from each of `sources` that read whatever the node sends and never
    send a byte; a connection the node closes is opened again at the next sweep."""

    def __init__(self, port, sources, count):
        self.port = port
        self.slots = [(source, None) for source in sources for _ in range(count)]
        self.stop = threading.Event()
        self.opened = 0
        self.first_sweep = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, source):
        try:
            conn = socket.create_connection(("127.0.0.1", self.port), timeout=5, source_address=(source, 0))
            conn.setblocking(False)
            self.opened += 1
            return conn
        except OSError:
            return None

    def _alive(self, conn):
        try:
            while conn.recv(65536):
                pass
            return False  # the node closed it
        except BlockingIOError:
            return True
        except OSError:
            return False

    def _run(self):
        while not self.stop.is_set():
            for i, (source, conn) in enumerate(self.slots):
                if self.stop.is_set():
                    break
                if conn is not None and self._alive(conn):
                    continue
                if conn is not None:
                    conn.close()
                self.slots[i] = (source, self._open(source))
            self.first_sweep.set()
            self.stop.wait(0.2)
        for _, conn in self.slots:
            if conn is not None:
                conn.close()

    def __enter__(self):
        assert self.first_sweep.wait(60), "the attack never got going"
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=60)


class IntroducedHost:
    """A session from each of `sources` that sends a Version of the network, sees it taken
    (a ping answered without a reject: a normal session), and from then on only reads."""

    def __init__(self, node, sources, genesis):
        self.conns = []
        for i, source in enumerate(sources):
            conn = socket.create_connection(("127.0.0.1", node.port), timeout=PATIENCE,
                                            source_address=(source, 0))
            nonce = 9000 + i
            hello = [version(genesis, f"{i + 1:032x}", ""), {"type": "ping", "nonce": nonce}]
            conn.sendall(b"".join(json.dumps(m).encode() + b"\n" for m in hello))
            received = b""
            while b'"pong"' not in received:
                data = conn.recv(1 << 16)
                assert data, f"session {i} from {source} closed before its pong: {received[-2000:]!r}"
                received += data
            assert b'"reject"' not in received, received[-2000:]
            conn.setblocking(False)
            self.conns.append(conn)
        self.closed = [False] * len(self.conns)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        while not self.stop.is_set():
            for i, conn in enumerate(self.conns):
                if self.closed[i]:
                    continue
                try:
                    while conn.recv(1 << 16):
                        pass
                    self.closed[i] = True  # the node closed it
                except BlockingIOError:
                    pass
                except OSError:
                    self.closed[i] = True
            self.stop.wait(0.2)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=60)
        for conn in self.conns:
            conn.close()


def recorded(node, peer):
    return peer.address in node.peer_book()["peers"]


def stop_nodes(*nodes):
    for node in nodes:
        if node.running():
            node.stop()


def test_silent_readers_leave_room_for_an_honest_peer(args):
    # 16 readers on every slot of the attacked node (16 normal + 16 priority, one address
    # holds 16 at most), then an honest node dials it.
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a").start()
        b = Node(args.orvd, args.source_dir, work, "b", bootnodes=[a.address])
        try:
            with SilentHost(a.port, ["127.0.0.3", "127.0.0.4"], 16):
                started = time.monotonic()
                b.start()
                wait_for("A to record B while silent readers hold its slots",
                         lambda: recorded(a, b), patience=HONEST_PATIENCE)
                assert time.monotonic() - started < HONEST_PATIENCE
        finally:
            stop_nodes(b, a)


def test_a_connection_flood_leaves_an_honest_block_adopted(args):
    # 1,000 connections from four addresses, opened as fast as they go and opened again when
    # closed; an honest node connects during the flood and mines a block, which the attacked
    # node must adopt.
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a").start()
        b = Node(args.orvd, args.source_dir, work, "b", bootnodes=[a.address])
        try:
            sources = ["127.0.0.5", "127.0.0.6", "127.0.0.7", "127.0.0.8"]
            with SilentHost(a.port, sources, 250) as flood:
                b.start()
                wait_for("A to record B during the flood", lambda: recorded(a, b), patience=HONEST_PATIENCE)
                mined = b.orvd("mine", "1", timeout=HONEST_PATIENCE)
                assert mined.code == 0, mined
                tip = b.tip()
                assert tip[0] == 1, tip
                wait_for("A to adopt B's block during the flood", lambda: a.tip() == tip,
                         patience=HONEST_PATIENCE)
                assert flood.opened >= 1000, flood.opened
        finally:
            stop_nodes(b, a)


def test_introduced_readers_leave_room_for_a_miner_and_a_joining_node(args):
    # Every normal slot of the attacked node (16) held by a session that introduced itself and
    # then only reads: from sixteen addresses, then from one. An honest node that dials in must
    # be admitted, the blocks it mines must reach the attacked node, and a node that joins
    # afterwards must sync from it.
    attacks = [("sixteen addresses", [f"127.0.0.{11 + i}" for i in range(16)]),
               ("one address", ["127.0.0.2"] * 16)]
    for name, sources in attacks:
        log(f"-- sessions from {name}")
        with TempDir() as work:
            a = Node(args.orvd, args.source_dir, work, "a").start()
            miner = Node(args.orvd, args.source_dir, work, "miner", bootnodes=[a.address])
            joiner = Node(args.orvd, args.source_dir, work, "joiner", bootnodes=[a.address])
            try:
                a.wait_line(r"^p2p status ", "A's first status line")
                with IntroducedHost(a, sources, a.tip()[1]) as host:
                    held = time.monotonic()
                    miner.start()
                    wait_for("A to record the miner while the readers hold its slots",
                             lambda: recorded(a, miner), patience=PATIENCE)
                    mined = miner.orvd("mine", "2", timeout=PATIENCE)
                    assert mined.code == 0, mined
                    tip = miner.tip()
                    assert tip[0] == 2, tip
                    wait_for("A to take the miner's blocks", lambda: a.tip() == tip, patience=PATIENCE)
                    joiner.start()
                    wait_for("the joining node to sync from A", lambda: joiner.tip() == tip, patience=PATIENCE)
                    # The reader that gave way is closed by its own session and seen closed at
                    # the drain's next sweep, which can come after the joining node's sync.
                    wait_for("a reader to give way", lambda: sum(host.closed) >= 1, patience=PATIENCE)
                    evicted = sum(host.closed)
                    log(f"  {time.monotonic() - held:6.2f} s from the attack to the joining node's sync; "
                        f"{evicted} of {len(sources)} readers gave way")
                    # The newcomers took readers' places, and not all of them.
                    assert 1 <= evicted < len(sources), host.closed
            finally:
                stop_nodes(joiner, miner, a)


if __name__ == "__main__":
    main([test_silent_readers_leave_room_for_an_honest_peer,
          test_a_connection_flood_leaves_an_honest_block_adopted,
          test_introduced_readers_leave_room_for_a_miner_and_a_joining_node])
