"""Real `orvd node` processes on loopback. A node that has learnt no signature result writes
neither the results file nor its salt. An empty node that catches up from a peer, over runs
of blocks with thousands of coins in one of them (encoded on several threads by the peer and
written on several threads into the journal), ends with the peer's journal byte for byte, a
chain `orvd validate` accepts, and the results of the signatures it checked."""

import os

from framework import TempDir, main, run_regtest_fixture
from main_road import Node, current_pointer, engine_dir, wait_for

BLOCKS = 120
# More coins in one run than the peer's encoder spreads over its threads (4,096).
COINS = 5000


def committed_journal(node):
    """The journal's bytes that the node's CURRENT.json commits."""
    pointer = current_pointer(node)
    with open(os.path.join(engine_dir(node), pointer["blocks_file"]), "rb") as f:
        return f.read(pointer["journal_bytes"])


def results_files(node):
    return sorted(name for name in os.listdir(engine_dir(node)) if name.startswith("signature-cache"))


def test_a_fresh_node_catches_up_to_the_peers_journal_byte_for_byte(args):
    with TempDir() as work:
        lone = Node(args.orvd, args.source_dir, work, "lone")
        lone.start()
        try:
            # Listening: its genesis is committed, and nothing was checked.
            assert os.path.exists(os.path.join(engine_dir(lone), "CURRENT.json"))
            assert results_files(lone) == [], results_files(lone)
        finally:
            lone.stop()

        a = Node(args.orvd, args.source_dir, work, "a")
        run_regtest_fixture(args.orvd, a.config, a.env, BLOCKS, COINS)
        journal = committed_journal(a)
        lines = journal.decode().splitlines()
        assert max(line.count('"script_pubkey"') for line in lines) >= COINS
        a.start()
        b = Node(args.orvd, args.source_dir, work, "b", bootnodes=[a.address])
        try:
            tip = a.tip()
            assert tip[0] == len(lines) - 1, (tip, len(lines))
            b.start()
            wait_for("b to reach a's tip", lambda: b.tip() == tip)
        finally:
            b.stop()
            a.stop()
        assert committed_journal(b) == journal
        r = b.orvd("validate")
        assert r.code == 0 and r.out.strip() == f"OK height={tip[0]} bestblockhash={tip[1]}", r
        assert results_files(b) == ["signature-cache.bin", "signature-cache.salt"], results_files(b)


if __name__ == "__main__":
    main([test_a_fresh_node_catches_up_to_the_peers_journal_byte_for_byte])
