"""send, balance and mempool on a regtest data directory whose wallet owns mined coins."""

import hashlib
import json
import os
import re
import socket
import subprocess
import threading

from explorer_api_test import get, start_explorer, stop
from framework import TempDir, copy_config, free_port, main, run_orvd

WARNING = ("WARNING: no explicit peer acknowledgement yet; the durable HF127 delivery worker "
           "will retry automatically.\n")


def prepared(args, work, blocks, p2p=False):
    """A config and data directory with `blocks` mined blocks paying the wallet's only key."""
    data_dir = os.path.join(work, "data")

    def edit(text):
        text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{data_dir}"', text)
        return re.sub(r'(\[p2p\]\nenabled = )true', r'\g<1>' + ("true" if p2p else "false"), text)

    path = copy_config(args.source_dir, work, edit=edit)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
    fixture = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-regtest-fixture")
    made = subprocess.run([fixture, path, str(blocks)], capture_output=True, text=True, env=env,
                          cwd=work, timeout=120)
    assert made.returncode == 0, made.stderr
    owner, other = made.stdout.split()
    return path, data_dir, env, owner, other


def address_with_prefix(address, prefix):
    """The same key hash under another prefix, with its own checksum."""
    payload = bytes.fromhex(address.split("1", 1)[1][:40])
    digest = hashlib.sha256(hashlib.sha256(prefix.encode() + payload).digest()).digest()
    return prefix + "1" + payload.hex() + digest[:4].hex()


def orvd(args, path, env, *words):
    return run_orvd(args.orvd, ["--config", path] + list(words), cwd=os.path.dirname(path),
                    env=env)


def test_balance_counts_coinbases_from_the_maturity_boundary(args):
    with TempDir() as work:
        # Maturity 100 at tip 105: the coinbases of heights 1..5 are spendable, 6..105 not.
        path, _, env, _, _ = prepared(args, work, 105)
        r = orvd(args, path, env, "balance")
        assert r.code == 0, r.err
        assert r.out == ("spendable: 25 ORV\n"
                         "immature:  500 ORV\n"
                         "total:     525 ORV\n"
                         "vuk:       0 VUK\n"), r.out


def test_send_reports_and_records_the_transaction(args):
    with TempDir() as work:
        path, data_dir, env, _, other = prepared(args, work, 105)
        r = orvd(args, path, env, "send", other, "1")
        assert r.code == 0, r.err
        m = re.fullmatch(r"txid: ([0-9a-f]{64})\nlocal_mempooltx: 1\n"
                         r"acknowledged_by_peers: 0\nrelayed_to_peers: 0\n", r.out)
        assert m, r.out
        txid = m.group(1)
        assert r.err.endswith(WARNING), r.err

        with open(os.path.join(data_dir, "wallet-pending-txs.json"), encoding="utf-8") as f:
            outbox = json.load(f)
        assert outbox["version"] == 2 and outbox["network"] == "regtest"
        [record] = outbox["txs"]
        assert record["txid"] == txid and record["label"] == "cli-send-orv", record
        assert record["created_height"] == 105 and record["confirmations_required"] == 2
        assert record["last_ack_status"] == "pending_retry", record

        pool = orvd(args, path, env, "mempool")
        assert pool.code == 0 and pool.out == f"mempooltx: 1\n{txid}\n", (pool.out, pool.err)
        # Coins a pending transaction spends still count until a block confirms it.
        assert orvd(args, path, env, "balance").out.startswith("spendable: 25 ORV\n")


def test_send_whose_change_would_be_dust_is_admitted_and_mined(args):
    with TempDir() as work:
        path, _, env, _, other = prepared(args, work, 105)
        # Every spendable coin holds 5 ORV: with the default fee of 1,000 atoms one coin pays
        # this amount and leaves 500 atoms, below the relay policy's dust threshold, which the
        # transaction pays as fee instead of an output the node would refuse.
        r = orvd(args, path, env, "send", other, "4.999985")
        assert r.code == 0, r.err
        m = re.fullmatch(r"txid: ([0-9a-f]{64})\nlocal_mempooltx: 1\n"
                         r"acknowledged_by_peers: 0\nrelayed_to_peers: 0\n", r.out)
        assert m, r.out
        txid = m.group(1)
        pool = orvd(args, path, env, "mempool")
        assert pool.out == f"mempooltx: 1\n{txid}\n", (pool.out, pool.err)
        mined = orvd(args, path, env, "mine", "1")
        assert mined.code == 0, mined.err
        pool = orvd(args, path, env, "mempool")
        assert pool.out == "mempooltx: 0\n", (pool.out, pool.err)

        port = free_port()
        explorer = start_explorer(args, path, work, env, f"127.0.0.1:{port}")
        try:
            status, answer = get(port, f"/api/v1/tx/{txid}")
        finally:
            stop(explorer)
        assert status == 200 and answer["status"] == "confirmed", answer
        tx = answer["tx"]
        assert tx["height"] == 106, tx
        assert [o["value_atoms"] for o in tx["outputs"]] == [499_998_500], tx["outputs"]
        paid_in = sum(i["prev_value_atoms"] for i in tx["inputs"])
        assert paid_in == 500_000_000, tx["inputs"]
        assert tx["fee_atoms"] == paid_in - tx["output_sum_atoms"] == 1_500, tx


def test_send_with_p2p_on_regtest_passes_the_guard(args):
    with TempDir() as work:
        path, _, env, _, other = prepared(args, work, 105, p2p=True)
        r = orvd(args, path, env, "send", other, "1", "0.001")
        assert r.code == 0, r.err
        assert r.out.splitlines()[1:] == ["local_mempooltx: 1", "acknowledged_by_peers: 0",
                                          "relayed_to_peers: 0"], r.out
        assert "HF127 transaction delivery pending automatic retry: acknowledged=0 " in r.err, r.err


class FaultingPeer:
    """A loopback peer that reads each connection's messages and closes it without an answer.
    When a message of `trigger` type arrives, the transaction has left the node: it runs
    `fault` once, before the node can write anything more."""

    def __init__(self, trigger, fault):
        self.trigger, self.fault = trigger, fault
        self.types = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn, conn.makefile("rb") as lines:
                for line in lines:
                    kind = json.loads(line).get("type")
                    self.types.append(kind)
                    if kind == self.trigger:
                        fault, self.fault = self.fault, None
                        if fault:
                            fault()
                        break
                    if kind == "tx":
                        break

    def close(self):
        self.listener.close()
        self.thread.join(timeout=30)


def test_send_prints_the_txid_when_the_save_after_delivery_fails(args):
    with TempDir() as work:
        path, data_dir, env, _, other = prepared(args, work, 105, p2p=True)
        outbox = os.path.join(data_dir, "wallet-pending-txs.json")
        lock = outbox + ".lock"

        def block_the_outbox_lock():
            # A directory where the outbox's lock file belongs: recording the delivery's
            # outcome fails, while the record written before delivery stays as it was.
            os.remove(lock)
            os.mkdir(lock)

        peer = FaultingPeer("submit_tx", block_the_outbox_lock)
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace("bootnodes = []", f'bootnodes = ["{peer.address}"]'))
            r = orvd(args, path, env, "send", other, "1")
        finally:
            peer.close()
        assert "submit_tx" in peer.types, peer.types
        assert os.path.isdir(lock)
        assert r.code == 0, (r.out, r.err)
        m = re.fullmatch(r"txid: ([0-9a-f]{64})\nlocal_mempooltx: 1\n"
                         r"acknowledged_by_peers: 0\nrelayed_to_peers: 0\n", r.out)
        assert m, r.out
        txid = m.group(1)
        assert ("HF127 transaction delivery attempt failed; durable retry remains active: lock "
                + lock) in r.err, r.err
        assert r.err.endswith(WARNING), r.err

        # The record made before delivery is there for the worker to retry, and the node's
        # chain holds the transaction: running the command again is never needed.
        os.rmdir(lock)
        with open(outbox, encoding="utf-8") as f:
            [record] = json.load(f)["txs"]
        assert record["txid"] == txid and record["label"] == "cli-send-orv", record
        assert record["delivery_attempts"] == 0, record
        pool = orvd(args, path, env, "mempool")
        assert pool.code == 0 and pool.out == f"mempooltx: 1\n{txid}\n", (pool.out, pool.err)


def test_send_refusals(args):
    with TempDir() as work:
        path, data_dir, env, _, other = prepared(args, work, 105)
        assert address_with_prefix(other, "rorv") == other
        cases = [
            (["send", "alice.orv", "1"], "error: ONS name not found: alice.orv\n"),
            (["send", " ALICE.ORV ", "1"], "error: ONS name not found: ALICE.ORV\n"),
            (["send", other], "error: usage: send <address-or-name.orv> <amount> [fee]\n"),
            (["send", address_with_prefix(other, "orv"), "1"], "error: address prefix mismatch\n"),
            (["send", other, "1.000000001"], "error: invalid fractional amount\n"),
            (["send", other, "600"],
             "error: insufficient spendable balance; wait for pending txs to confirm or lower "
             "the amount\n"),
        ]
        for words, err in cases:
            r = orvd(args, path, env, *words)
            assert r.code == 1 and r.out == "", (words, r.out, r.err)
            assert r.err == err, (words, r.err)
        assert not os.path.exists(os.path.join(data_dir, "wallet-pending-txs.json"))
        assert orvd(args, path, env, "mempool").out == "mempooltx: 0\n"


if __name__ == "__main__":
    main([test_balance_counts_coinbases_from_the_maturity_boundary,
          test_send_reports_and_records_the_transaction,
          test_send_whose_change_would_be_dust_is_admitted_and_mined,
          test_send_with_p2p_on_regtest_passes_the_guard,
          test_send_prints_the_txid_when_the_save_after_delivery_fails,
          test_send_refusals])
