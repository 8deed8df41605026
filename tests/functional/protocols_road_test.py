"""Names, the Library and Zoviz together between real processes on the shipped regtest, where
all three are live from block 1: node A registers a name, posts, comments, votes, edits and
locks ORV in a vault; B, with its own data directory and wallet, syncs, claims from the vault
and pays the name; both nodes then answer alike for the name, the Library and B's balance,
and both chains validate."""

import json
import re

from framework import TempDir, main
from main_road import Node, stop_all, wait_for, wait_same_tip

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")


def mine(node, count):
    r = node.orvd("mine", str(count), timeout=600)
    assert r.code == 0, r
    height, block = [(int(h), x) for h, x in MINED.findall(r.out)][-1]
    return height, block


def json_of(node, *words):
    return json.loads(node.ok(*words))


def spendable(node):
    return re.match(r"spendable: (\S+) ORV\n", node.ok("balance")).group(1)


def test_names_library_and_a_vault_are_seen_alike_by_a_syncing_node(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a").start()
        b = Node(args.orvd, args.source_dir, work, "b", [a.address]).start()
        nodes = [a, b]
        try:
            wait_same_tip(nodes, mine(a, 108), "B to follow A's first blocks")
            b_address = re.search(r"rorv1[0-9a-f]{48}", b.ok("wallet-new")).group(0)

            registered = json_of(a, "ons-register", "carol.orv", b_address)
            post = json_of(a, "library-create", "Road notes", "tests", "first body")
            vault = json_of(a, "blast-create", "2", "1", "2")
            pending = {registered["txid"], post["txid"], vault["txid"]}
            wait_for("A's three transactions in B's mempool",
                     lambda: pending <= set(b.mempool_txids()))
            wait_same_tip(nodes, mine(a, 1), "B to take the block of names, posts and vaults")

            post_id = post["post_id"]
            comment = json_of(a, "library-comment", post_id, "a comment")
            vote = json_of(a, "library-vote", "post", post_id, "up")
            edit = json_of(a, "library-edit", "post", post_id, "Road notes", "tests",
                           "second body")
            pending = {comment["txid"], vote["txid"], edit["txid"]}
            wait_for("A's Library actions in B's mempool",
                     lambda: pending <= set(b.mempool_txids()))
            wait_same_tip(nodes, mine(a, 1), "B to take the Library actions")

            # B claims one slice for its own wallet and mines it; A follows.
            claim = json_of(b, "blast-claim", vault["claim_code"])
            wait_for("B's claim in A's mempool", lambda: claim["txid"] in a.mempool_txids())
            wait_same_tip(nodes, mine(b, 1), "A to take B's claim")
            assert spendable(b) == "1", b.ok("balance")

            # A pays the name it registered for B.
            sent = a.ok("send", "Carol.ORV", "0.5")
            txid = re.search(r"txid: ([0-9a-f]{64})", sent).group(1)
            wait_for("the payment in B's mempool", lambda: txid in b.mempool_txids())
            wait_same_tip(nodes, mine(a, 1), "B to take the payment to the name")

            resolved = json_of(a, "ons-resolve", "carol.orv")
            assert resolved["found"] and resolved["address"] == b_address, resolved
            assert json_of(b, "ons-resolve", "carol.orv") == resolved
            listed = json_of(a, "library-list")
            assert json_of(b, "library-list") == listed
            read = json_of(a, "library-read", post_id)
            assert "second body" in json.dumps(read), read
            assert json_of(b, "library-read", post_id) == read
            assert spendable(b) == "1.5", b.ok("balance")
        finally:
            stop_all(nodes)
        for node in nodes:
            node.ok("validate")


if __name__ == "__main__":
    main([test_names_library_and_a_vault_are_seen_alike_by_a_syncing_node])
