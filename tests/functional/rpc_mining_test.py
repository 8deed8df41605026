"""Mining through the embedded RPC server of `orvd node` (rpc.enabled, P2P on loopback), as an
external miner does it: a template batch, a nonce ground here with hashlib, the submission,
and the block on the node's chain and on disk."""

import concurrent.futures
import urllib.parse

from framework import TempDir, main, run_orvd
from rpc_support import Regtest, RpcNode, header_hash, solve, txid_of


def test_embedded_server_answers_with_the_node_behind_it(args):
    with TempDir() as work:
        net = Regtest(args, work)
        with RpcNode(args, net) as node:
            index = node.get("/rpc/v1/")
            assert (index["backend_mode"], index["state_changes_enabled"]) == (
                "embedded-node", True), index
            status = node.get("/rpc/v1/status")
            assert (status["backend_mode"], status["height"], status["state_changes_enabled"]) == (
                "embedded-node", 3, True), status
            mining = node.get("/rpc/v1/mining/status")
            assert all(mining[k] for k in ("submit_available", "template_available",
                                           "tx_submit_available")), mining
            for target, detail in (("/rpc/v1/mining/template", "provide exactly one of address or "
                                                               "pool_id"),
                                   ("/rpc/v1/mining/template?address=rorv1x", "invalid address "
                                                                              "format")):
                got = node.request("GET", target)[::2]
                assert got == (400, {"detail": detail, "error": "template_request_rejected"}), got
            # A batch of one is a bare job; template and batch hand out jobs of one parent.
            single = node.get("/rpc/v1/mining/template-batch?count=0&address=" + net.owner)
            assert single["parent_hash"] == status["tip_hash"] and "templates" not in single
            assert "block" not in single
            full = node.get(f"/rpc/v1/mining/template?full=TRUE&address={net.owner}")
            assert header_hash(full["block"]["header"]) != full["parent_hash"]
            assert full["block"]["header"]["prev_block_hash"] == status["tip_hash"]
            assert txid_of(full["block"]["transactions"][0]) == full["coinbase_txid"]
            node.stop()


def test_solved_job_becomes_the_tip_and_retires_its_batch(args):
    with TempDir() as work:
        # A cache exactly one batch large: the prune of the first submission evicts the
        # oldest job of the batch.
        net = Regtest(args, work, rpc_edits={"max_template_batch": "4", "max_cached_jobs": "4"})
        with RpcNode(args, net) as node:
            parent = node.get("/rpc/v1/status")["tip_hash"]
            padded = urllib.parse.quote(f"  {net.owner} ")
            batch = node.get(f"/rpc/v1/mining/template-batch?address={padded}&count=4")
            assert (batch["count"], batch["ok"]) == (4, True), batch
            jobs = batch["templates"]
            for key in ("job_id", "extra_nonce", "merkle_root", "header_hex"):
                assert len({job[key] for job in jobs}) == 4, key
            for key, value in (("height", 4), ("parent_hash", parent), ("payout_label", net.owner),
                               ("mode", "solo")):
                assert {job[key] for job in jobs} == {value}, key
            assert len({job["expires_at_unix"] for job in jobs}) == 1
            assert node.get("/rpc/v1/mining/status")["cached_jobs"] == 4

            job = jobs[1]
            missed, missed_hash = solve(job, want_work=False)
            got = node.post("/rpc/v1/mining/submit-block", {"job_id": job["job_id"], "nonce": missed})
            assert got == (422, {"error": "insufficient_pow", "hash": missed_hash}), got
            got = node.post("/rpc/v1/mining/submit-block", {"job_id": jobs[0]["job_id"], "nonce": 0})
            assert got == (404, {"error": "unknown_or_expired_job"}), got

            # The solution sent four times at once: exactly one connects the block; the others
            # find it as the tip already, or its job retired by the first.
            nonce, block_hash = solve(job)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                answers = list(pool.map(
                    lambda body: node.post("/rpc/v1/mining/submit-block", body),
                    [[job["job_id"], nonce], {"nonce": nonce, "job_id": job["job_id"], "x": 1}] * 2))
            accepted = [a for s, a in answers if s == 200 and a["accepted"]]
            assert len(accepted) == 1, answers
            [answer] = accepted
            assert {k: answer[k] for k in ("already_accepted", "hash", "height", "mode", "ok",
                                           "payout_label", "relay_error")} == {
                "already_accepted": False, "hash": block_hash, "height": 4, "mode": "solo",
                "ok": True, "payout_label": net.owner, "relay_error": None}, answer
            assert answer["relay_report"]["block_hash"] == block_hash, answer
            for status, other in answers:
                if other is not answer:
                    assert (status, other) == (404, {"error": "unknown_or_expired_job"}) or (
                        status == 200 and other["already_accepted"]
                        and other["hash"] == block_hash), other

            # Every job of the parent is retired now, the solved one included.
            for sibling in (job, jobs[2], jobs[3]):
                got = node.post("/rpc/v1/mining/submit-block",
                                {"job_id": sibling["job_id"], "nonce": nonce})
                assert got == (404, {"error": "unknown_or_expired_job"}), got
            got = node.post("/rpc/v1/mining/submit-block", {"job_id": job["job_id"], "nonce": "1"})
            assert got == (400, {"detail": "invalid submit-block JSON", "error": "bad_request"}), got

            tip = node.get("/rpc/v1/status")
            assert (tip["height"], tip["tip_hash"]) == (4, block_hash), tip
            block = node.get("/rpc/v1/chain/block/4")
            assert block["hash"] == block_hash and block["block"]["header"]["nonce"] == nonce
            assert txid_of(block["block"]["transactions"][0]) == job["coinbase_txid"]
            node.wait_line(rf"^p2p status height=4 tip={block_hash} ")
            node.stop()

        checked = run_orvd(args.orvd, ["--config", net.path, "validate"], cwd=work, env=net.env)
        assert checked.out == f"OK height=4 bestblockhash={block_hash}\n", (checked.out, checked.err)


if __name__ == "__main__":
    main([test_embedded_server_answers_with_the_node_behind_it,
          test_solved_job_becomes_the_tip_and_retires_its_batch])
