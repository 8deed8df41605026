"""A real `orvd node` hands its mempool to peers in relay order, not in the order it took the
transactions: pool shares first by the parent height their marker names, then the other
transactions by txid. The node runs with pools on; a scripted peer on the wire protocol feeds
it valid shares of a registered pool out of order, `orvd send` adds payments, and the order is
read both from the node's answer to get_mempool and from the relay its periodic loop sends to
a peer."""

import hashlib
import json
import os
import re
import socket
import subprocess
import threading
import time

from framework import TempDir, main, run_regtest_fixture
from main_road import PATIENCE, Node, set_section_keys, wait_for

POOL_SHARE_VERSION = 1330796115
# Arrival order of the shares' parent heights: above the pool's block, and fresh at the next
# block with a stale depth of 100.
SHARE_HEIGHTS = [150, 120, 140, 160, 130]
PAYMENTS = [3, 1, 4, 2]  # ORV per `orvd send`, in the order sent
# Nobody holds the key of this payload: the protocol's half of the pool price is burned.
PROTOCOL_PAYLOAD = hashlib.sha256(b"orvex relay order: nobody's key").digest()[:20]
PROTOCOL_ADDRESS = "rorv1" + (PROTOCOL_PAYLOAD + hashlib.sha256(hashlib.sha256(
    b"rorv" + PROTOCOL_PAYLOAD).digest()).digest()[:4]).hex()
SECTIONS = {
    "pools": {"enabled": "true", "activation_height": "1", "share_stale_blocks": "100",
              "base_create_atoms": "100000000", "protocol_address": json.dumps(PROTOCOL_ADDRESS)},
    "features": {"pooled_mining_enabled": "true"},
}


class PoolsNode(Node):
    """A node with pools on from block 1; other keys keep theirs."""

    def write_config(self):
        super().write_config()
        set_section_keys(self.config, SECTIONS)


def make_shares(node, pool_id, heights):
    """Signed shares of the fixture wallet's key on the node's committed chain."""
    fixture = os.path.join(os.path.dirname(os.path.abspath(node.orvd_path)), "orv-pool-share-fixture")
    made = subprocess.run([fixture, node.config, pool_id] + [str(h) for h in heights],
                          capture_output=True, text=True, env=node.env, cwd=node.dir, timeout=120)
    assert made.returncode == 0, made.stderr
    return [json.loads(line) for line in made.stdout.splitlines()]


def share_height(tx):
    """The parent height of one of our shares; raises for a transaction that is not a share."""
    assert tx["version"] == POOL_SHARE_VERSION, tx
    fields = bytes(tx["inputs"][0]["signature_script"]).decode().split("|")
    return int(fields[3])


def payment_of(tx):
    """The whole ORV a payment of ours sends (its change is never a whole coin)."""
    whole = [o["value"] // 100000000 for o in tx["outputs"] if o["value"] % 100000000 == 0]
    assert len(whole) == 1, tx
    return whole[0]


class Connection:
    """One wire connection; every message read is kept."""

    def __init__(self, sock, hang_up=lambda message: False):
        self.sock = sock
        self.hang_up = hang_up
        self.messages = []
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffered = b""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    break
                buffered += data
                *lines, buffered = buffered.split(b"\n")
                messages = [json.loads(line) for line in lines if line.strip()]
                with self.changed:
                    self.messages += messages
                    self.changed.notify_all()
                if any(self.hang_up(m) for m in messages):
                    break
        except OSError:
            pass
        self.sock.close()

    def send(self, *messages):
        self.sock.sendall(b"".join(json.dumps(m).encode() + b"\n" for m in messages))

    def wait_message(self, what, check, since=0):
        """The first message from the `since`-th on that passes `check`."""
        deadline = time.monotonic() + PATIENCE
        with self.changed:
            while True:
                found = [m for m in self.messages[since:] if check(m)]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                assert left > 0, f"no message for {what}"
                self.changed.wait(min(left, 0.5))


def submit_client(message):
    return message.get("type") == "version" and message.get("role") in ("tx-submit", "block-submit")


class WatchingPeer:
    """A listener the node dials as its boot node: it answers nothing and keeps what it reads.
    A submit client is hung up on at once, so that a send does not wait for an acknowledgement
    it will never get."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.connections = []
        self.changed = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.changed:
                self.connections.append(Connection(sock, hang_up=submit_client))
                self.changed.notify_all()

    def messages(self):
        with self.changed:
            connections = list(self.connections)
        return [m for c in connections for m in list(c.messages)]

    def close(self):
        self.listener.close()
        for c in self.connections:
            c.sock.close()


def expected_order(txids_by_payment):
    heights = sorted(SHARE_HEIGHTS)
    payments = sorted(PAYMENTS, key=lambda orv: txids_by_payment[orv])
    return [("share", h) for h in heights] + [("payment", orv) for orv in payments]


def described(txs):
    return [("share", share_height(tx)) if tx["version"] == POOL_SHARE_VERSION
            else ("payment", payment_of(tx)) for tx in txs]


def test_node_relays_in_relay_order(args):
    with TempDir() as work:
        watcher = WatchingPeer()
        node = PoolsNode(args.orvd, args.source_dir, work, "a", bootnodes=[watcher.address])
        _, other = run_regtest_fixture(args.orvd, node.config, node.env, 110)
        # A pool in block 111, then blocks up to 170 for the shares to build on.
        pool_id = json.loads(node.ok("pool-create", "Relay", "0", "8"))["pool_id"]
        node.ok("mine", "60", timeout=600)
        shares = make_shares(node, pool_id, SHARE_HEIGHTS)
        node.start()
        try:
            # The node dials its boot node and says who it is: the network's genesis and magic.
            version = wait_for("the node's Version at its boot node",
                               lambda: next((m for m in watcher.messages() if m.get("type") == "version"), None))

            txids_by_payment = {}
            for orv in PAYMENTS:
                sent = node.ok("send", other, str(orv))
                txids_by_payment[orv] = re.match(r"txid: ([0-9a-f]{64})\n", sent).group(1)

            peer = Connection(socket.create_connection(("127.0.0.1", node.port), timeout=PATIENCE))
            peer.send(dict(version, height=0, tip_hash="00" * 32, work="0", listen_addr="",
                           node_id="relay-order-peer", role="node", miner_address=""))
            peer.send(*[{"type": "tx", "tx": tx} for tx in shares])
            total = len(SHARE_HEIGHTS) + len(PAYMENTS)
            wait_for("the shares in the node's mempool",
                     lambda: node.ok("mempool").startswith(f"mempooltx: {total}\n"))
            kept = node.ok("mempool").split()[2:]
            assert set(txids_by_payment.values()) <= set(kept), kept
            want = expected_order(txids_by_payment)

            # The answer to a peer's get_mempool.
            with peer.changed:
                asked = len(peer.messages)
            peer.send({"type": "get_mempool"})
            answer = peer.wait_message("the mempool answer", lambda m: m.get("type") == "mempool",
                                       since=asked)
            assert described(answer["txs"]) == want, (described(answer["txs"]), want)

            # The periodic relay of the node's loop to its boot node.
            relayed = wait_for("the loop's relay of every transaction",
                               lambda: next((m for m in watcher.messages()
                                             if m.get("type") == "mempool" and len(m["txs"]) == total),
                                            None))
            assert described(relayed["txs"]) == want, (described(relayed["txs"]), want)
            # The shares came in out of relay order.
            assert want[:len(SHARE_HEIGHTS)] != [("share", h) for h in SHARE_HEIGHTS]
        finally:
            if node.running():
                node.stop()
            watcher.close()


if __name__ == "__main__":
    main([test_node_relays_in_relay_order])
