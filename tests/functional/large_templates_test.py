"""A mempool full of large transactions between two real regtest nodes whose peer messages are
small: the blocks that `orvd mine` makes from it stay within what a peer takes in one frame,
alone or max_blocks_per_message at a time, so a second node that was away syncs the whole
chain in chain messages and then follows a block mined while it runs."""

import hashlib
import re

from framework import run_regtest_fixture
from main_road import Node, log, run_road, wait_for, wait_same_tip

MAX_MESSAGE_BYTES = 262144
MAX_BLOCKS_PER_MESSAGE = 4
# 256 payments of 0.0001 ORV make a transaction of about 30 kB of block JSON, so that ten of
# them are already more than one message carries.
RECIPIENTS = 256
SENDS = 20
TXID = re.compile(r'txid"?:\s*"?([0-9a-f]{64})')
MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")


def address(prefix, seed):
    payload = hashlib.sha256(f"recipient-{seed}".encode()).digest()[:20]
    checksum = hashlib.sha256(hashlib.sha256(prefix.encode() + payload).digest()).digest()[:4]
    return prefix + "1" + (payload + checksum).hex()


def recipients(round_):
    return ",".join(f"{address('rorv', f'{round_}-{i}')}:0.0001" for i in range(RECIPIENTS))


class Network:
    def __init__(self, args, work):
        self.a = Node(args.orvd, args.source_dir, work, "a")
        self.b = Node(args.orvd, args.source_dir, work, "b", [self.a.address])
        self.nodes = [self.a, self.b]
        for node in self.nodes:
            node.settings.update({"max_message_bytes": MAX_MESSAGE_BYTES,
                                  "max_blocks_per_message": MAX_BLOCKS_PER_MESSAGE})
            node.write_config()
        # Past the coinbase maturity of 100: a mature coin for every send.
        run_regtest_fixture(args.orvd, self.a.config, self.a.env, 100 + SENDS + 5)


def send_large(node, rounds):
    txids = []
    for r in rounds:
        out = node.ok("send-multi", "ORV", recipients(r))
        txids.append(TXID.search(out).group(1))
    return txids


def mine_one(node):
    out = node.ok("mine", "1", timeout=600)
    [(height, block)] = [(int(h), x) for h, x in MINED.findall(out)]
    return height, block


def step1_a_fills_its_mempool(net):
    net.a.start()
    net.txids = send_large(net.a, range(SENDS))
    pooled = net.a.mempool_txids()
    assert set(net.txids) <= pooled, (len(net.txids), len(pooled))


def step2_a_mines_the_mempool_in_blocks_a_peer_takes(net):
    a = net.a
    left = set(net.txids)
    blocks = 0
    while left:
        net.tip = mine_one(a)
        blocks += 1
        before = len(left)
        left &= a.mempool_txids()
        log(f"  block {net.tip[0]} took {before - len(left)} of the large sends")
        assert blocks <= 4 * SENDS, f"the mempool is not shrinking: {len(left)} sends left"
    # One message never carried the lot: the templates took it in several blocks.
    assert blocks >= 3, blocks


def step3_b_syncs_the_chain_in_chain_messages(net):
    net.b.start()
    wait_same_tip([net.a, net.b], net.tip, "B to sync every large block from A")


def step4_b_follows_blocks_mined_while_it_runs(net):
    a, b = net.a, net.b
    txids = set(send_large(a, range(SENDS, SENDS + 3)))
    wait_for("the new sends in B's mempool", lambda: txids <= b.mempool_txids())
    for _ in range(4 * len(txids)):
        tip = mine_one(a)
        wait_same_tip([a, b], tip, f"B to receive A's block {tip[0]}")
        if not txids & a.mempool_txids():
            return
    raise AssertionError("the new sends were never mined")

if __name__ == "__main__":
    run_road(Network, [("A fills its mempool with large sends", step1_a_fills_its_mempool),
                       ("A mines them in blocks a peer takes", step2_a_mines_the_mempool_in_blocks_a_peer_takes),
                       ("B syncs the chain in chain messages", step3_b_syncs_the_chain_in_chain_messages),
                       ("B follows blocks mined while it runs", step4_b_follows_blocks_mined_while_it_runs)])
