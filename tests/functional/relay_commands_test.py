"""The relay and delivery commands on a regtest data directory, as an operator runs them."""

import json
import os
import re

from framework import TempDir, main, regtest_data_dir, run_orvd, run_regtest_fixture

RULE = ("one official ACK, or two distinct direct-peer ACKs, or one explicit ACK when no official "
        "destination is configured")
RELAY_WARNING = ("WARNING: no acknowledgement or compatibility relay write succeeded; the durable "
                 "HF127 delivery worker will keep retrying ordinary transactions.\n")


def prepared(args, work, blocks, p2p):
    path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p)
    _, other = run_regtest_fixture(args.orvd, path, env, blocks)
    return path, data_dir, env, other


def orvd(args, path, env, *words):
    return run_orvd(args.orvd, ["--config", path] + list(words), cwd=os.path.dirname(path),
                    env=env, timeout=120)


def document(run):
    assert run.code == 0, run.err
    return json.loads(run.out)


def test_transaction_relay_with_p2p_off(args):
    with TempDir() as work:
        path, _, env, other = prepared(args, work, 105, p2p=False)
        r = orvd(args, path, env, "relay-mempool")
        assert r.code == 0 and r.err == "", r.err
        assert r.out == ("mempooltx: 0\nreliable_pending_attempted: 0\n"
                         "reliable_pending_delivered: 0\nacknowledged_by_peers: 0\n"
                         "legacy_batch_tx_peer_writes: 0\n"), r.out

        sent = orvd(args, path, env, "send", other, "1")
        assert sent.code == 0, sent.err
        txid = re.search(r"txid: ([0-9a-f]{64})", sent.out).group(1)

        r = orvd(args, path, env, "relay-mempool")
        assert r.code == 0, r.err
        lines = r.out.splitlines()
        assert lines[0] == "mempooltx: 1" and lines[4] == "legacy_batch_tx_peer_writes: 0", r.out
        assert len(lines) == 5 and lines[2] == "reliable_pending_delivered: 0", r.out
        assert r.err == RELAY_WARNING, r.err

        pending = document(orvd(args, path, env, "relay-pending-txs"))
        assert list(pending)[0] == "attempted" and list(pending)[-1] == "reports", pending
        assert pending["ok"] and pending["delivered"] == 0, pending
        assert pending["hf127_reliable_transaction_delivery"] is True

        status = document(orvd(args, path, env, "tx-delivery-status"))
        assert status["count"] == 1 and status["delivery_rule"] == RULE, status
        record = status["transactions"][0]
        assert record["txid"] == txid and record["network_delivered"] is False, record
        assert list(record) == sorted(record), record
        assert document(orvd(args, path, env, "tx-delivery-status", txid))["count"] == 1
        none = document(orvd(args, path, env, "tx-delivery-status", "00" * 32))
        assert none["count"] == 0 and none["transactions"] == [], none
        bad = orvd(args, path, env, "tx-delivery-status", "zz")
        assert bad.code == 1 and bad.out == "" and bad.err.startswith("error: "), bad.err


def test_block_relay_status_and_retry(args):
    with TempDir() as work:
        path, data_dir, env, _ = prepared(args, work, 3, p2p=False)
        status = document(orvd(args, path, env, "block-relay-status"))
        assert len(status) == 8 and status["pending"] is False, status
        assert status["local_height"] == 3 and status["delivery_rule"] == RULE, status
        nothing = {"detail": "no pending local block relay", "ok": True, "pending": False}
        assert document(orvd(args, path, env, "relay-pending-block")) == nothing

    with TempDir() as work:
        # P2P on without any peer: the mined block stays pending for the retry worker.
        path, data_dir, env, _ = prepared(args, work, 3, p2p=True)
        r = orvd(args, path, env, "mine", "1")
        assert r.code == 0, r.err
        mined = re.search(r"mined height=4 hash=([0-9a-f]{64})", r.out)
        assert mined and "block_delivery_pending: " in r.out, r.out
        status = document(orvd(args, path, env, "block-relay-status"))
        assert status["pending"] is True and status["block_hash"] == mined.group(1), status
        assert status["block_height"] == 4 and len(status) == 19, status
        again = document(orvd(args, path, env, "relay-pending-block"))
        assert again["block_hash"] == mined.group(1) and again["attempts"] == 0, again
        assert again["pending_retry"] is True and "ok" not in again, again
        record = os.path.join(data_dir, "pending-block-relay.json")
        assert os.path.exists(record)

        # Another chain replaces the recorded block at its height: the record goes.
        run_regtest_fixture(args.orvd, path, env, 6)
        nothing = {"detail": "no pending local block relay", "ok": True, "pending": False}
        assert document(orvd(args, path, env, "relay-pending-block")) == nothing
        assert not os.path.exists(record)
        assert document(orvd(args, path, env, "relay-pending-block")) == nothing


if __name__ == "__main__":
    main([test_transaction_relay_with_p2p_off, test_block_relay_status_and_retry])
