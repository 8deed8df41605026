"""`orvd send` against an outbox that cannot take the payment (one of another network, one
full of 512 records): the command refuses before anything can leave the node, so the user's
retry once the outbox is mended pays once, and two real nodes relay and mine each payment
exactly once."""

import fcntl
import json
import os
import re
import time

from framework import TempDir, main, run_regtest_fixture
from main_road import Node, log, stop_all, wait_for, wait_same_tip

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")
SENT = re.compile(r"txid: ([0-9a-f]{64})\nlocal_mempooltx: (\d+)\n"
                  r"acknowledged_by_peers: \d+\nrelayed_to_peers: \d+\n")


def outbox_path(node):
    return os.path.join(node.data_dir, "wallet-pending-txs.json")


def write_outbox(node, document):
    """Under the outbox's own lock, as every writer of the file takes it."""
    path = outbox_path(node)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path + ".test-tmp", "w", encoding="utf-8") as f:
            json.dump(document, f)
        os.replace(path + ".test-tmp", path)


def read_outbox(node):
    with open(outbox_path(node), encoding="utf-8") as f:
        return json.load(f)


def filler(i):
    """A record of a transaction no block confirms, young enough to be kept."""
    tx = {"version": 1,
          "inputs": [{"previous_output": {"txid": "%064x" % (i + 1), "vout": 0},
                      "signature_script": [], "sequence": 0}],
          "outputs": [{"value": 1, "script_pubkey": [81]}], "locktime": 0}
    return {"txid": "%064x" % (0xF000 + i), "tx": tx, "label": "test-filler",
            "created_height": 105, "created_unix": int(time.time()),
            "last_rebroadcast_unix": 0, "confirmations_required": 2}


def refused(a, other, error):
    r = a.orvd("send", other, "1")
    assert r.code == 1 and r.out == "", r
    assert r.err == "error: could not persist the reliable transaction outbox: " + error + "\n", r
    return r


def sent(a, other, pool_size):
    r = a.orvd("send", other, "1")
    assert r.code == 0, r
    m = SENT.fullmatch(r.out)
    assert m and int(m.group(2)) == pool_size, r
    return m.group(1)


def total_balance(node):
    return re.search(r"(?m)^total: +(\S+) ORV$", node.ok("balance")).group(1)


def test_refused_outbox_never_pays_twice(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a")
        b = Node(args.orvd, args.source_dir, work, "b", [a.address])
        try:
            _, other = run_regtest_fixture(args.orvd, a.config, a.env, 105)
            assert total_balance(a) == "525"

            # An outbox of another network: nothing is saved, so nothing can be relayed.
            write_outbox(a, {"version": 2, "network": "testnet", "txs": []})
            refused(a, other, "pending tx network mismatch")
            assert a.mempool_txids() == set()
            os.remove(outbox_path(a))
            first = sent(a, other, 1)

            # A full outbox: the payment before stays, the refused one is nowhere.
            kept = read_outbox(a)
            assert [r["txid"] for r in kept["txs"]] == [first], kept
            write_outbox(a, dict(kept, txs=kept["txs"] + [filler(i) for i in range(511)]))
            refused(a, other, "durable transaction outbox is full (512 records); wait for "
                              "confirmations or inspect wallet-pending-txs.json before creating "
                              "another transaction")
            assert a.mempool_txids() == {first}
            write_outbox(a, kept)
            second = sent(a, other, 2)
            assert a.mempool_txids() == {first, second}

            # The two nodes relay and mine each payment once.
            a.start()
            b.start()
            wait_for("both payments in B's mempool", lambda: b.mempool_txids() == {first, second})
            mined = b.orvd("mine", "1", timeout=600)
            assert mined.code == 0, mined
            [(height, block)] = MINED.findall(mined.out)
            wait_same_tip([a, b], (int(height), block), "A at B's block")
            wait_for("A's mempool to empty", lambda: a.mempool_txids() == set())
            assert b.mempool_txids() == set()
            # 525 less two payments of 1 ORV and their fees of 0.00001 ORV.
            assert total_balance(a) == "522.99998", a.ok("balance")
            log(f"  block {height} holds both payments and nothing else of A's")
        finally:
            stop_all([a, b])


if __name__ == "__main__":
    main([test_refused_outbox_never_pays_twice])
