"""A real `orvd node` hands its mempool to peers in relay order, not in the order it took the
transactions: pool shares first by the parent height their marker names (a share whose marker
does not decode after them), then the other transactions by txid. A scripted peer on the wire
protocol feeds it shares out of order, `orvd send` adds payments, and the order is read both
from the node's answer to get_mempool and from the relay its periodic loop sends to a peer."""

import json
import re
import socket
import threading
import time

from framework import TempDir, main, run_regtest_fixture
from main_road import PATIENCE, Node, wait_for

NULL_OUTPOINT = {"txid": "00" * 32, "vout": 4294967295}
POOL_SHARE_VERSION = 1330796115
# Arrival order of the shares' parent heights; None is a share whose marker does not decode.
SHARE_HEIGHTS = [40, 10, None, 30, 50, 20]
PAYMENTS = [3, 1, 4, 2]  # ORV per `orvd send`, in the order sent


def share(parent_height, nonce):
    if parent_height is None:
        marker = f"POOLSHARE1|not a pool id|{nonce}"
    else:
        marker = "|".join(["POOLSHARE1", "ab" * 32, "rorv1miner", str(parent_height), "cd" * 32,
                           str(nonce), "02ab", "30cd"])
    return {"version": POOL_SHARE_VERSION,
            "inputs": [{"previous_output": NULL_OUTPOINT, "signature_script": list(marker.encode()),
                        "sequence": 0}],
            "outputs": [], "locktime": 0}


def share_height(tx):
    """The parent height of one of our shares, or None for the undecodable one; raises for a
    transaction that is not a share."""
    assert tx["version"] == POOL_SHARE_VERSION, tx
    fields = bytes(tx["inputs"][0]["signature_script"]).decode().split("|")
    return int(fields[3]) if len(fields) == 8 else None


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
    heights = sorted(h for h in SHARE_HEIGHTS if h is not None) + [None]
    payments = sorted(PAYMENTS, key=lambda orv: txids_by_payment[orv])
    return [("share", h) for h in heights] + [("payment", orv) for orv in payments]


def described(txs):
    return [("share", share_height(tx)) if tx["version"] == POOL_SHARE_VERSION
            else ("payment", payment_of(tx)) for tx in txs]


def test_node_relays_in_relay_order(args):
    with TempDir() as work:
        watcher = WatchingPeer()
        node = Node(args.orvd, args.source_dir, work, "a", bootnodes=[watcher.address])
        _, other = run_regtest_fixture(args.orvd, node.config, node.env, 110)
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
            peer.send(*[{"type": "tx", "tx": share(h, n)} for n, h in enumerate(SHARE_HEIGHTS)])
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
