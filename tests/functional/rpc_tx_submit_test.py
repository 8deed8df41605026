"""Transaction submission through the embedded RPC server of `orvd node`: signed transactions
made by `orvd send` on a copy of the node's data directory are posted to the node, which
admits them, records them in its durable outbox before delivering them, and mines them
through its templates."""

import concurrent.futures
import copy
import json
import os
import re
import shutil

from framework import TempDir, main, run_orvd
from rpc_support import Regtest, RpcNode, solve, txid_of

SUBMIT = "/rpc/v1/tx/submit"


def signed_transactions(args, net, amounts):
    """Transactions the node's wallet signs, made on a copy of its data directory with P2P off
    so that the node itself has never seen them."""
    side = os.path.join(net.work, "side")
    shutil.copytree(net.data_dir, side)
    with open(net.path, encoding="utf-8") as f:
        text = f.read().replace(f'data_dir = "{net.data_dir}"', f'data_dir = "{side}"')
    side_config = os.path.join(net.work, "config", "side.toml")
    with open(side_config, "w", encoding="utf-8") as f:
        f.write(re.sub(r"(\[p2p\]\nenabled = )true", r"\g<1>false", text))
    for amount in amounts:
        sent = run_orvd(args.orvd, ["--config", side_config, "send", net.other, amount],
                        cwd=net.work, env=net.env)
        assert sent.code == 0, sent.err
    return [record["tx"] for record in outbox(side)["txs"]]


def outbox(data_dir):
    with open(os.path.join(data_dir, "wallet-pending-txs.json"), encoding="utf-8") as f:
        return json.load(f)


def replace_file(path, text):
    """Written beside and renamed over, as the node replaces its own files."""
    with open(path + ".test-tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".test-tmp", path)


def test_submitted_transactions_are_admitted_recorded_and_mined(args):
    with TempDir() as work:
        net = Regtest(args, work, blocks=105)
        a, b, c = signed_transactions(args, net, ["1", "2", "3"])
        ids = [txid_of(tx) for tx in (a, b, c)]
        assert len(set(ids)) == 3
        with RpcNode(args, net) as node:
            status, answer = node.post(SUBMIT, {"transaction": a, "client": "functional"})
            assert status == 200, answer
            assert {k: answer[k] for k in ("accepted_locally", "local_status",
                                           "network_delivery_confirmed", "ok", "txid")} == {
                "accepted_locally": True, "local_status": "accepted",
                "network_delivery_confirmed": False, "ok": True, "txid": ids[0]}, answer
            assert answer["relay_report"]["txid"] == ids[0], answer
            [record] = outbox(net.data_dir)["txs"]
            assert (record["txid"], record["label"], record["confirmations_required"],
                    record["created_height"]) == (ids[0], "rpc-submit-transaction", 2, 105), record
            assert record["tx"] == a

            # The bare form of a transaction the mempool holds: known, delivered again.
            status, answer = node.post(SUBMIT, a)
            assert (status, answer["local_status"], answer["accepted_locally"]) == (
                200, "already_known", True), answer

            # Two submissions of one transaction at once: one admission, one record.
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                both = list(pool.map(lambda _: node.post(SUBMIT, b), range(2)))
            assert sorted(answer["local_status"] for _, answer in both) == [
                "accepted", "already_known"], both
            assert [r["txid"] for r in outbox(net.data_dir)["txs"]] == ids[:2]

            # Refusals change nothing: a forged output, and bodies that are no transaction.
            forged = copy.deepcopy(c)
            forged["outputs"][0]["value"] += 1
            status, answer = node.post(SUBMIT, forged)
            assert (status, answer["error"], answer["accepted_locally"], answer["ok"],
                    answer["txid"]) == (422, "transaction_rejected", False, False,
                                        txid_of(forged)), answer
            hex_script = copy.deepcopy(c)
            hex_script["outputs"][0]["script_pubkey"] = bytes(
                hex_script["outputs"][0]["script_pubkey"]).hex()
            for body, detail in (("{", "invalid tx-submit JSON"),
                                 (json.dumps(c) + " x", "invalid tx-submit JSON"),
                                 (hex_script, "invalid transaction object")):
                got = node.post(SUBMIT, body)
                assert got == (400, {"detail": detail, "error": "bad_request"}), (body, got)
            assert node.get("/rpc/v1/mempool")["count"] == 2

            # An outbox of another network cannot hold the record: the node refuses before it
            # keeps the transaction anywhere it could be relayed from, and takes it once the
            # outbox is mended.
            path = os.path.join(net.data_dir, "wallet-pending-txs.json")
            with open(path, encoding="utf-8") as f:
                kept = f.read()
            replace_file(path, kept.replace('"network": "regtest"', '"network": "testnet"', 1))
            status, answer = node.post(SUBMIT, c)
            replace_file(path, kept)
            assert (status, answer) == (503, {
                "accepted_locally": False, "delivery_pending_retry": False,
                "detail": "pending tx network mismatch", "error": "reliable_outbox_unavailable",
                "local_status": "not_accepted", "network_delivery_confirmed": False, "ok": False,
                "operator_action": "repair the durable transaction outbox before relying on "
                                   "network delivery",
                "txid": ids[2]}), answer
            assert node.get("/rpc/v1/mempool")["count"] == 2
            status, answer = node.post(SUBMIT, c)
            assert (status, answer["local_status"], answer["ok"]) == (200, "accepted", True), answer
            assert [r["txid"] for r in outbox(net.data_dir)["txs"]] == ids

            # A template carries the three; once its block is in, they are confirmed.
            job = node.get("/rpc/v1/mining/template?address=" + net.owner)
            assert job["transaction_count"] == 4, job
            nonce, block_hash = solve(job)
            status, mined = node.post("/rpc/v1/mining/submit-block", [job["job_id"], nonce])
            assert status == 200 and mined["accepted"], mined
            block = node.get("/rpc/v1/chain/block/" + block_hash)["block"]
            assert sorted(txid_of(tx) for tx in block["transactions"][1:]) == sorted(ids)
            assert node.get("/rpc/v1/mempool")["count"] == 0
            for tx, txid in zip((a, b, c), ids):
                assert node.post(SUBMIT, tx) == (200, {
                    "accepted_locally": True, "already_confirmed": True,
                    "delivery_pending_retry": False, "local_status": "already_confirmed",
                    "network_delivery_confirmed": True, "ok": True, "txid": txid})
                found = node.get("/rpc/v1/chain/tx/" + txid)
                assert (found["status"], found["height"]) == ("confirmed", 106), found
            node.stop()


if __name__ == "__main__":
    main([test_submitted_transactions_are_admitted_recorded_and_mined])
