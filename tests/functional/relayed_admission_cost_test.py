"""What relayed admissions cost a node whose chain holds many coins: twenty peers submit one
transaction each at the same moment, each is answered "accepted" once a commit holds it, and
the bytes the node writes meanwhile stay within a few state files' worth instead of one
whole state file per transaction. The engine directory holds a bounded number of state files
after the admissions and after a block, and a restart loads the same mempool."""

import json
import os
import re
import shutil
import signal
import socket

from framework import TempDir, main, run_orvd, run_regtest_fixture, written_bytes
from main_road import PATIENCE, Node, current_pointer, engine_dir, log, wait_for
from rpc_support import header_hash, txid_of

COINS = 30000
# Past the coinbase maturity, with a mature coinbase for every submission.
BLOCKS = 130
SUBMITTERS = 20
# Grouped, twenty admissions take a few commits; one commit each writes twenty state files.
# The node's first commit also starts the export of "chain.json", about one state file more.
BYTES_BOUND_STATE_FILES = 8
# CURRENT's and PREVIOUS's, and one a commit running beside may be writing.
STATE_FILES_BOUND = 3


def state_files(node):
    return sorted(n for n in os.listdir(engine_dir(node))
                  if n.startswith("state-") and n.endswith(".json"))


def genesis_hash(node):
    with open(os.path.join(engine_dir(node), current_pointer(node)["blocks_file"]), "rb") as f:
        return header_hash(json.loads(f.readline())["header"])


def signed_transactions(args, node, work, other, count):
    """Transactions of the node's wallet, each spending a coinbase of its own, made on a copy
    of its data directory with P2P off so that the node has never seen them."""
    side = os.path.join(work, "side")
    shutil.copytree(node.data_dir, side)
    with open(node.config, encoding="utf-8") as f:
        text = f.read().replace(f'data_dir = "{node.data_dir}"', f'data_dir = "{side}"')
    side_config = os.path.join(work, "side.toml")
    with open(side_config, "w", encoding="utf-8") as f:
        f.write(re.sub(r"(\[p2p\]\nenabled = )true", r"\g<1>false", text))
    for _ in range(count):
        sent = run_orvd(args.orvd, ["--config", side_config, "send", other, "1"], cwd=work,
                        env=node.env, timeout=PATIENCE)
        assert sent.code == 0, sent.err
    with open(os.path.join(side, "wallet-pending-txs.json"), encoding="utf-8") as f:
        txs = [record["tx"] for record in json.load(f)["txs"]]
    ids = {txid_of(tx) for tx in txs}
    assert len(ids) == count, ids
    # None waits for another: any order of admission takes them all.
    for tx in txs:
        for i in tx["inputs"]:
            assert i["previous_output"]["txid"] not in ids, tx
    return txs


class Submitter:
    """One tx-submit session from a loopback address of its own, handshaken before the
    submission is sent."""

    def __init__(self, node, genesis, i):
        self.i = i
        self.sock = socket.create_connection(("127.0.0.1", node.port), timeout=PATIENCE,
                                             source_address=(f"127.0.9.{i + 1}", 0))
        self.buffer = b""
        self.send({"type": "version", "protocol": 2, "network": "regtest",
                   "magic": "0x4f525652", "user_agent": "/submitter/", "height": 0,
                   "tip_hash": genesis, "work": "1", "genesis_hash": genesis,
                   "listen_addr": "", "node_id": f"submitter-{i}", "role": "tx-submit",
                   "miner_address": ""})
        self.read_until(lambda m: m.get("type") == "version", "the node's version")

    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\n")

    def read_until(self, wanted, what):
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                if line.strip():
                    message = json.loads(line)
                    if wanted(message):
                        return message
            data = self.sock.recv(1 << 16)
            assert data, f"submitter {self.i} closed before {what}"
            self.buffer += data

    def ack(self):
        return self.read_until(lambda m: m.get("type") == "tx_ack" and m["request_id"] == self.i + 1,
                               "its tx_ack")

    def close(self):
        self.sock.close()


def test_grouped_admissions_write_bounded_bytes_and_files(args):
    with TempDir() as work:
        node = Node(args.orvd, args.source_dir, work, "a")
        node.max_inbound = 2 * SUBMITTERS
        node.write_config()
        _, other = run_regtest_fixture(args.orvd, node.config, node.env, BLOCKS, COINS)
        txs = signed_transactions(args, node, work, other, SUBMITTERS)
        ids = {txid_of(tx) for tx in txs}
        node.start()
        submitters = []
        try:
            genesis = genesis_hash(node)
            submitters = [Submitter(node, genesis, i) for i in range(SUBMITTERS)]
            state_bytes = os.path.getsize(
                os.path.join(engine_dir(node), current_pointer(node)["state_file"]))
            revision = current_pointer(node)["state_revision"]
            before = written_bytes(node.proc.pid)
            # Every submission waits in the node's socket buffers when it goes on again: the
            # twenty arrive at one moment, whatever the machine's speed.
            node.proc.send_signal(signal.SIGSTOP)
            try:
                for s, tx in zip(submitters, txs):
                    s.send({"type": "submit_tx", "request_id": s.i + 1, "tx": tx})
            finally:
                node.proc.send_signal(signal.SIGCONT)
            acks = [s.ack() for s in submitters]
            written = written_bytes(node.proc.pid) - before
            files = state_files(node)
            commits = current_pointer(node)["state_revision"] - revision
            log(f"{SUBMITTERS} relayed admissions in {commits} commits wrote {written} bytes "
                f"against a state file of {state_bytes} bytes ({written / state_bytes:.1f} state "
                f"files); {len(files)} state files left")
            assert [a["status"] for a in acks] == ["accepted"] * SUBMITTERS, acks
            assert {a["txid"] for a in acks} == ids, acks
            assert written <= BYTES_BOUND_STATE_FILES * state_bytes, (written, state_bytes)
            assert len(files) <= STATE_FILES_BOUND, files
        finally:
            for s in submitters:
                s.close()
        assert node.mempool_txids() == ids

        node.stop()
        node.start()
        assert node.mempool_txids() == ids, "the restarted node lost or changed its mempool"

        height = node.tip()[0]
        before = written_bytes(node.proc.pid)
        node.ok("mine", "1", timeout=600)
        wait_for("the node to follow the mined block", lambda: node.tip()[0] == height + 1)
        files = state_files(node)
        log(f"after a block: {len(files)} state files; the node wrote "
            f"{written_bytes(node.proc.pid) - before} bytes while it followed")
        assert len(files) <= STATE_FILES_BOUND, files
        assert not node.mempool_txids() & ids, "the block left its transactions pooled"
        node.stop()


if __name__ == "__main__":
    main([test_grouped_admissions_write_bounded_bytes_and_files])
