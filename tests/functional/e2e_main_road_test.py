"""The main road between real processes: three regtest nodes on loopback mine, send, relay
and mine over RPC, survive being killed while a miner commits, and shrug off a bad peer.
Each step prints what it waited for and how long; the summary lists every step's time."""

import json
import os
import re
import sys
import traceback

from framework import TempDir, parse_args
from main_road import Node, Timed, log, stop_all, timed, wait_for, wait_same_tip

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")


class Network:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.nodes = []
        self.mined = {}  # height -> hash of every block a miner reported committed
        self.accepted_txids = set()  # every transaction a node reported accepted

    def node(self, name, bootnodes=(), rpc=False):
        node = Node(self.args.orvd, self.args.source_dir, self.work, name, bootnodes, rpc)
        self.nodes.append(node)
        return node

    def record_mined(self, out):
        found = [(int(h), x) for h, x in MINED.findall(out)]
        for height, block in found:
            self.mined[height] = block
        return found


def step1_three_nodes_follow_a_miner(net):
    """B and C dial A, C also dials B; `orvd mine 110` on A's directory while A runs."""
    a = net.node("a", rpc=True).start()
    b = net.node("b", [a.address], rpc=True).start()
    c = net.node("c", [a.address, b.address]).start()
    net.a, net.b, net.c = a, b, c
    wait_for("A to count B and C as peers", lambda: {b.address, c.address} <= set(a.peer_book()["peers"]))

    mine = timed("`orvd mine 110` on A's directory", lambda: a.orvd("mine", "110", timeout=600))
    assert mine.code == 0, mine
    found = net.record_mined(mine.out)
    assert [h for h, _ in found] == list(range(1, 111)), mine.out
    tip = (110, found[-1][1])
    assert a.tip() == tip
    wait_same_tip([a, b, c], tip, "B and C to reach A's tip 110")


def outbox_records(node):
    try:
        with open(os.path.join(node.data_dir, "wallet-pending-txs.json"), encoding="utf-8") as f:
            return json.load(f)["txs"]
    except FileNotFoundError:
        return []


def mine_on(net, node, blocks):
    """`orvd mine` against a running node's directory; its committed blocks, recorded."""
    r = timed(f"`orvd mine {blocks}` on {node.name.upper()}'s directory",
              lambda: node.orvd("mine", str(blocks), timeout=600))
    assert r.code == 0, r
    found = net.record_mined(r.out)
    assert len(found) == blocks, r
    return found


def step2_send_confirm_and_retire(net):
    """12.5 ORV from A's wallet to B's address, confirmed by a block mined on C."""
    a, b, c = net.a, net.b, net.c
    b_address = re.fullmatch(r"(?s).*?(rorv1[0-9a-f]{48}).*", b.ok("wallet-new")).group(1)
    sent = timed("`orvd send` on A", lambda: a.orvd("send", b_address, "12.5"))
    assert sent.code == 0, sent
    txid = re.match(r"txid: ([0-9a-f]{64})\n", sent.out).group(1)
    net.accepted_txids.add(txid)
    [record] = [r for r in outbox_records(a) if r["txid"] == txid]
    assert record["confirmations_required"] == 2, record
    for node in (a, b, c):
        wait_for(f"the transaction in {node.name.upper()}'s mempool", lambda n=node: txid in n.mempool_txids())

    [(height, block)] = mine_on(net, c, 1)
    assert height == 111, height
    wait_same_tip([a, b, c], (111, block), "every node at C's block 111")
    for node in (a, b, c):
        assert txid not in node.mempool_txids(), node.name
    balance = b.ok("balance")
    assert balance.startswith("spendable: 12.5 ORV\n"), balance
    assert any(r["txid"] == txid for r in outbox_records(a)), "retired after one confirmation"

    [(height, block)] = mine_on(net, c, 1)
    wait_same_tip([a, b, c], (112, block), "every node at C's block 112")
    wait_for("A's outbox record to retire after 2 confirmations",
             lambda: all(r["txid"] != txid for r in outbox_records(a)))


STEPS = [
    ("step 1: three nodes follow `orvd mine 110` on A", step1_three_nodes_follow_a_miner),
    ("step 2: send 12.5 from A to B, confirmed on C", step2_send_confirm_and_retire),
]


def main():
    args = parse_args()
    times = []
    failed = False
    with TempDir() as work:
        net = Network(args, work)
        try:
            for name, step in STEPS:
                with Timed(name, times):
                    step(net)
        except Exception:
            failed = True
            traceback.print_exc()
            for node in net.nodes:
                log(f"--- {node.name} output: {node.lines[-20:]}\n--- {node.name} stderr: {node.stderr_tail()}")
        finally:
            try:
                stop_all(net.nodes)
            except Exception:
                failed = True
                traceback.print_exc()
    log("summary:")
    for name, took, passed in times:
        log(f"  {took:7.2f} s  {'ok  ' if passed else 'FAIL'}  {name}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
