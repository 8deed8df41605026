"""`orvd node` under an address flood from one host, bounded in sessions and aimed at this
machine's loopback only: 40 short sessions from the attacker's own loopback address, each a
valid Version with a made-up node id and listen address, an addr message of 128 addresses
and a peer list of 256 records. Afterwards an honest node must be admitted and recorded in
both peer files, and the attacker must hold no more than its per-host share of them."""

import json
import os
import socket
import time

from framework import TempDir, main
from main_road import PATIENCE, Node, wait_for

ATTACKER = "127.0.0.2"
SESSIONS = 40
PER_HOST = 32  # what one host may place of each kind


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None  # replaced by rename: absent at first, never half-written


def version(genesis, node_id, listen_addr):
    return {"type": "version", "protocol": 2, "network": "regtest", "magic": "0x4f525652",
            "user_agent": "/flood/", "height": 0, "tip_hash": genesis, "work": "1",
            "genesis_hash": genesis, "listen_addr": listen_addr, "node_id": node_id,
            "role": "node", "miner_address": ""}


def records(session):
    return [{"node_id": f"relayed-{session}-{i}", "observed_addr": f"127.4.{session}.{i}:1",
             "listen_addr": f"127.4.{session}.{i}:1", "height": 0, "tip_hash": "", "user_agent": "/flood/",
             "role": "node", "miner_address": "", "last_seen_unix": int(time.time())}
            for i in range(256)]


def flood_session(node, genesis, session):
    """One attacker session; returns once the node answered its closing ping."""
    with socket.create_connection(("127.0.0.1", node.port), timeout=PATIENCE,
                                  source_address=(ATTACKER, 0)) as sock:
        nonce = 7000 + session
        messages = [version(genesis, f"flood-{session:04}", f"127.3.0.{session}:2000"),
                    {"type": "addr", "addrs": [f"127.5.{session}.{i}:1" for i in range(128)]},
                    {"type": "peer_list", "peers": records(session)},
                    {"type": "ping", "nonce": nonce}]
        sock.sendall(b"".join(json.dumps(m).encode() + b"\n" for m in messages))
        received = b""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            data = sock.recv(1 << 16)
            assert data, f"session {session} closed before its pong: {received[-2000:]!r}"
            received += data
            for line in received.splitlines():
                if line.strip() and json.loads(line) == {"type": "pong", "nonce": nonce}:
                    rejects = [json.loads(l) for l in received.splitlines() if b'"reject"' in l]
                    assert not rejects, rejects
                    return
        raise AssertionError(f"session {session}: no pong")


def test_an_honest_peer_is_recorded_after_an_address_flood(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a").start()
        b = Node(args.orvd, args.source_dir, work, "b")
        try:
            a.wait_line(r"^p2p status ", "A's first status line")
            genesis = a.tip()[1]
            for session in range(SESSIONS):
                flood_session(a, genesis, session)
            assert a.running()

            b.start(bootnodes=[a.address])
            registry_path = os.path.join(a.data_dir, "peer-registry.json")
            book_path = os.path.join(a.data_dir, "peers.json")

            def honest_recorded():
                try:
                    with open(os.path.join(b.data_dir, "node_id"), encoding="utf-8") as f:
                        honest_id = f.read().strip()
                except OSError:
                    return False  # B creates its id with its first handshake
                registry = read_json(registry_path)
                book = read_json(book_path)
                return (registry and book and b.address in book["peers"] and
                        any(p["node_id"] == honest_id for p in registry["peers"]))
            wait_for("A to record the honest node B in both peer files", honest_recorded)

            registry = read_json(registry_path)["peers"]
            flooded = [p for p in registry if p["node_id"].startswith(("flood-", "relayed-"))]
            assert len(flooded) <= 2 * PER_HOST, (len(flooded), len(registry))
            assert len([p for p in flooded if p["node_id"].startswith("flood-")]) <= PER_HOST, flooded
            book = read_json(book_path)["peers"]
            announced = [p for p in book if p.startswith("127.3.")]
            assert len(announced) <= PER_HOST, announced
            heard = [p for p in book if p.startswith(("127.4.", "127.5."))]
            assert not heard, heard  # never reached, so never remembered
        finally:
            for node in (b, a):
                if node.running():
                    node.stop()


if __name__ == "__main__":
    main([test_an_honest_peer_is_recorded_after_an_address_flood])
