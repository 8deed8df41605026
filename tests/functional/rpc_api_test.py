"""orvd rpc-api on a regtest data directory with mined blocks, driven with http.client and curl
as an RPC client would: the token, the method and mode checks, admission control, and the
read-only query routes checked against what the client computes from the chain itself."""

import re
import shutil
import socket
import subprocess
import time

from framework import TempDir, main, run_orvd
from rpc_support import PATIENCE, TOKEN, Regtest, RpcApi, canonical_tx, header_hash, txid_of


def test_disabled_rpc_refuses_to_start(args):
    with TempDir() as work:
        net = Regtest(args, work, enabled=False)
        r = run_orvd(args.orvd, ["--config", net.path, "rpc-api", "127.0.0.1:0"], cwd=work,
                     env=net.env)
        assert r.code == 1, r.code
        assert r.out == "", r.out
        assert r.err == ("error: rpc.enabled=false; explicitly enable RPC in the selected "
                         "config\n"), r.err


def test_health_token_and_method_before_mode(args):
    with TempDir() as work:
        with RpcApi(args, Regtest(args, work)) as server:
            status, headers, body = server.request("GET", "/rpc/v1/health")
            assert status == 200, (status, body)
            assert body == {"ok": True, "service": "orv-rpc", "version": "1.8.6"}, body
            assert dict(headers)["Cache-Control"] == "no-store", headers

            status, headers, body = server.request("GET", "/rpc/v1/health", token=None)
            assert (status, body) == (401, {"error": "unauthorized"}), (status, body)
            assert dict(headers)["WWW-Authenticate"] == 'Bearer realm="ORV RPC"', headers
            status, _, body = server.request("GET", "/rpc/v1/health", token=TOKEN[:-1])
            assert status == 401, (status, body)

            status, _, body = server.request(
                "GET", "/rpc/v1/health", token=None, headers={"Authorization": "Bearer " + TOKEN})
            assert status == 200, (status, body)
            if shutil.which("curl"):
                for auth, code in (([], "401"), (["-H", "Authorization: Bearer " + TOKEN], "200")):
                    got = subprocess.run(
                        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *auth,
                         f"http://127.0.0.1:{server.port}/health"],
                        capture_output=True, text=True, timeout=PATIENCE)
                    assert got.stdout == code, (auth, got.stdout, got.stderr)

            status, _, body = server.request("GET", "/rpc/v1/tx/submit")
            assert (status, body) == (405, {"error": "method_not_allowed", "expected": "POST"}), (
                status, body)
            status, _, body = server.request("POST", "/rpc/v1/tx/submit", body="{}")
            assert (status, body) == (409, {"error": "embedded_node_required"}), (status, body)


def test_fourth_request_in_a_minute_is_rate_limited(args):
    with TempDir() as work:
        net = Regtest(args, work, rpc_edits={"max_requests_per_minute": "3"})
        with RpcApi(args, net) as server:
            for _ in range(3):
                status, _, body = server.request("GET", "/rpc/v1/health")
                assert status == 200, (status, body)
            status, _, body = server.request("GET", "/rpc/v1/health")
            assert (status, body) == (429, {"error": "rate_limited"}), (status, body)


def test_full_connection_slots_answer_server_busy(args):
    # The configuration allows at least one slot: a client that connects and says nothing
    # holds it for the read time-out, and the next connection finds no slot. The accept loop
    # takes connections in arrival order, so the silent one is admitted first.
    with TempDir() as work:
        net = Regtest(args, work, rpc_edits={"max_connections": "1", "read_timeout_secs": "120"})
        with RpcApi(args, net) as server:
            silent = socket.create_connection(("127.0.0.1", server.port), timeout=PATIENCE)
            try:
                status, _, body = server.request("GET", "/rpc/v1/health")
                assert (status, body) == (503, {"error": "server_busy"}), (status, body)
            finally:
                silent.close()


def test_query_routes_answer_from_the_committed_chain(args):
    with TempDir() as work:
        net = Regtest(args, work, blocks=105, p2p=False)
        sent = run_orvd(args.orvd, ["--config", net.path, "send", net.other, "1"], cwd=work,
                        env=net.env)
        assert sent.code == 0, sent.err
        pending_txid = re.match(r"txid: ([0-9a-f]{64})\n", sent.out).group(1)
        checked = run_orvd(args.orvd, ["--config", net.path, "validate"], cwd=work, env=net.env)
        tip_hash = re.fullmatch(r"OK height=105 bestblockhash=([0-9a-f]{64})\n",
                                checked.out).group(1)

        with RpcApi(args, net) as server:
            status = server.get("/rpc/v1/status")
            assert status == {
                "backend_mode": "standalone-read-only", "height": 105, "mempool_transactions": 1,
                "network": "regtest", "next_block_expected_version": 1, "next_height": 106,
                "ok": True, "protocol_epoch_2_activation_height": 4294967295,
                "service": "orv-rpc", "state_changes_enabled": False,
                "tip_block_time": status["tip_block_time"], "tip_block_version": 1,
                "tip_hash": tip_hash, "version": "1.8.6"}, status
            assert server.get("/rpc/v1/chain/tip/?after=x") == status

            # Blocks by height and by hash; hashes and txids recomputed here from the JSON.
            tip = server.get("/rpc/v1/chain/block/+105")
            assert (tip["hash"], tip["height"], tip["confirmations"]) == (tip_hash, 105, 1), tip
            assert header_hash(tip["block"]["header"]) == tip_hash
            assert tip["block"]["header"]["time"] == status["tip_block_time"]
            assert server.get("/rpc/v1/chain/block/" + tip_hash.upper()) == tip
            block = server.get("/rpc/v1/chain/block/2")
            assert (block["height"], block["confirmations"]) == (2, 104), block
            assert header_hash(block["block"]["header"]) == block["hash"]
            for ident, detail in (("106", "block height not found"),
                                  ("ff" * 32, "block hash not found"), ("2/x", "Odd number of digits")):
                got = server.request("GET", "/rpc/v1/chain/block/" + ident)[::2]
                assert got == (404, {"detail": detail, "error": "block_not_found"}), (ident, got)

            coinbase = block["block"]["transactions"][0]
            assert server.get("/rpc/v1/chain/tx/" + txid_of(coinbase)) == {
                "block_hash": block["hash"], "confirmations": 104, "height": 2, "index": 0,
                "ok": True, "raw_hex": canonical_tx(coinbase).hex(), "status": "confirmed",
                "transaction": coinbase}
            assert server.get("/rpc/v1/chain/tx/" + "AB" * 32) == {
                "ok": False, "status": "not_found", "txid": "ab" * 32}
            got = server.request("GET", "/rpc/v1/chain/tx/" + "ab" * 31)[::2]
            assert got == (400, {"detail": "expected 32-byte hash", "error": "invalid_txid"}), got

            # The mempool page and the pending transaction the send left in it.
            pool = server.get("/rpc/v1/mempool?limit=0")
            assert (pool["count"], pool["returned"], pool["ok"]) == (1, 1, True), pool
            [entry] = pool["transactions"]
            pending = server.get("/rpc/v1/chain/tx/" + pending_txid)
            assert (pending["ok"], pending["status"]) == (True, "mempool"), pending
            tx = pending["transaction"]
            assert txid_of(tx) == pending_txid and pending["raw_hex"] == canonical_tx(tx).hex()
            assert entry == {"inputs": len(tx["inputs"]), "outputs": len(tx["outputs"]),
                             "raw_bytes": len(canonical_tx(tx)), "txid": pending_txid,
                             "version": tx["version"]}, entry

            mining = server.get("/rpc/v1/mining/status")
            assert mining["status"] == status and mining["cached_jobs"] == 0, mining
            assert not any(mining[k] for k in ("submit_available", "template_available",
                                               "tx_submit_available")), mining
            # The second statistics request on the same tip is answered from the cache.
            stats = server.get("/rpc/v1/mining/stats?window=16")
            assert (stats["tip_hash"], stats["window_blocks"], stats["from_height"]) == (
                tip_hash, 16, 90), stats
            assert server.get("/rpc/v1/mining/stats?window=16") == stats

            # The tip long poll: a known tip waits out the wait time, anything else answers.
            started = time.monotonic()
            unchanged = server.get(f"/rpc/v1/events/tip?after={tip_hash}&wait_ms=1000")
            assert time.monotonic() - started >= 1.0
            assert unchanged == {"changed": False, "ok": True, "status": status}, unchanged
            assert server.get(f"/rpc/v1/events/tip?after={tip_hash.upper()}&wait_ms=30000") == {
                "changed": True, "ok": True, "status": status}


if __name__ == "__main__":
    main([test_disabled_rpc_refuses_to_start, test_health_token_and_method_before_mode,
          test_fourth_request_in_a_minute_is_rate_limited,
          test_full_connection_slots_answer_server_busy,
          test_query_routes_answer_from_the_committed_chain])
