"""Zoviz vaults between real processes: A locks ORV in a vault, B (its own data directory and
wallet, synced from A) claims it slice by slice until it is empty, and both chains validate.
The private code shows only in blast-create's report and its early copy on standard error,
never in a node's or another command's diagnostics."""

import json
import os
import re

from framework import TempDir, main
from main_road import Node, stop_all, wait_for, wait_same_tip

MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")
NOT_FOUND = ("active Zoviz vault output not found in canonical chain, or it is already pending "
             "in local mempool")


def mine_one(node):
    r = node.orvd("mine", "1", timeout=600)
    assert r.code == 0, r
    [(height, block)] = [(int(h), x) for h, x in MINED.findall(r.out)]
    return height, block


def spendable(node):
    out = node.ok("balance")
    return re.match(r"spendable: (\S+) ORV\n", out).group(1)


def claim(node, code, *claimant):
    r = node.orvd("blast-claim", code, *claimant)
    assert r.code == 0, r
    report = json.loads(r.out)
    assert sorted(report) == ["acknowledged_by_peers", "asset", "local_mempooltx",
                              "relayed_to_peers", "txid"], report
    assert report["asset"] == "ORV", report
    return report["txid"], r


def test_vault_created_on_one_wallet_is_claimed_empty_from_another(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a").start()
        b = Node(args.orvd, args.source_dir, work, "b", [a.address]).start()
        nodes = [a, b]
        commands = []  # every command run, to search their diagnostics for the code
        try:
            mined = a.orvd("mine", "102", timeout=600)
            assert mined.code == 0, mined
            height, block = [(int(h), x) for h, x in MINED.findall(mined.out)][-1]
            wait_same_tip(nodes, (height, block), "B to follow A's 102 blocks")
            b_address = re.search(r"rorv1[0-9a-f]{48}", b.ok("wallet-new")).group(0)
            a_address = a.address_of_wallet()

            created = a.orvd("blast-create", "3", "1", "3")
            assert created.code == 0, created
            commands.append(created)
            # Standard output is the report alone; the code, the claim code and the txid went
            # to standard error as soon as the vault was admitted, before anything else there.
            report = json.loads(created.out)
            code = report["private_code"]
            assert re.fullmatch(r"b[0-9a-f]{64}", code), report
            txid = report["txid"]
            assert created.err.startswith(
                f"private_code: {code}\nclaim_code: {report['claim_code']}\ntxid: {txid}\n"), \
                created
            assert report["claim_code"] == report["qr_payload"] == f"VOZEDAVA1|{txid}|0|{code}"
            assert report["blast_vault_outpoint"] == f"{txid}:0", report
            assert (report["total_orv"], report["per_claim_orv"], report["max_claims"]) == \
                ("3", "1", 3), report
            claim_code = report["claim_code"]

            # A vault still pending in the mempool cannot be claimed yet.
            wait_for("the vault in B's mempool", lambda: txid in b.mempool_txids())
            pending = b.orvd("blast-claim", claim_code)
            commands.append(pending)
            assert pending.code == 1 and pending.err == f"error: {NOT_FOUND}\n", pending

            tip = mine_one(a)
            wait_same_tip(nodes, tip, "B to take the vault block")

            # Three claims: two to B's wallet, one to A's address named on B; after each a
            # block mined on B, so that the code finds the vault's new outpoint.
            for claimant, expect_b in (((), "1"), ((a_address,), "1"), ((), "2")):
                claim_txid, r = claim(b, claim_code, *claimant)
                commands.append(r)
                wait_for("the claim in A's mempool", lambda: claim_txid in a.mempool_txids())
                tip = mine_one(b)
                wait_same_tip(nodes, tip, "A to take B's claim block")
                assert spendable(b) == expect_b, b.ok("balance")

            empty = b.orvd("blast-claim", claim_code)
            commands.append(empty)
            assert empty.code == 1 and empty.err == f"error: {NOT_FOUND}\n", empty
            wrong = b.orvd("blast-claim", f"VOZEDAVA1|{txid}|0|b{'0' * 64}")
            commands.append(wrong)
            assert wrong.code == 1 and wrong.err == f"error: {NOT_FOUND}\n", wrong
        finally:
            stop_all(nodes)

        for node in nodes:
            node.ok("validate")
            with open(os.path.join(node.dir, "stderr.txt"), encoding="utf-8", errors="replace") as f:
                assert code not in f.read(), node.name
            assert code not in "\n".join(node.lines), node.name
        # Beyond blast-create's own early copy, no command's diagnostics name the code.
        for r in commands:
            early = f"private_code: {code}\nclaim_code: VOZEDAVA1|{txid}|0|{code}\n"
            assert code not in r.err.replace(early, "", 1 if r is created else 0), r
        assert b_address != a_address


if __name__ == "__main__":
    main([test_vault_created_on_one_wallet_is_claimed_empty_from_another])
