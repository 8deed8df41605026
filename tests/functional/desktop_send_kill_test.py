"""ORV-Rure killed with SIGKILL around a send from its embedded node: ten rounds on a local test
network (past the Zoviz activation), alternately an ORV send to a round's own burn address and
a Zoviz vault, each killed at a seeded random moment after Submit (the seed is printed;
ORV_TEST_SEED repeats a run). After each kill the data directory validates, and the restarted
program keeps what the user was shown: every txid reaches node A and stays in the outbox or the
chain, every vault that reaches node A has its code in the codes file, a round whose payment
left no trace is submitted again, and the block mined after the round pays the burn address
exactly once. At the end every funded vault is claimed with `orvd blast-claim` from the code the
restarted window loads."""

import hashlib
import json
import os
import re
import signal
import time

from desktop_embedded_send_test import (SEND, MiningNode, import_fixture_key, viewed)
from desktop_window_test import DEADLINE_S, artefact_dir, gui_env, virtual_display
from embedded_network import LocalNetwork, RureProfile, validate, wait_until
from framework import TempDir, main, run_orvd, seeded_random
from rpc_support import txid_of
from rure_driver import RureDriver

# Zoviz vaults are valid on the test network from #3420.
BLOCKS = 3430
ROUNDS = 10
TXID = re.compile(r"[0-9a-f]{64}")


def burn_address(text):
    """A testnet address nobody holds the key of, and its 20-byte payload."""
    payload = hashlib.sha256(text.encode()).digest()[:20]
    checksum = hashlib.sha256(hashlib.sha256(b"torv" + payload).digest()).digest()[:4]
    return "torv1" + (payload + checksum).hex(), payload


def txids_in(path):
    try:
        with open(path, encoding="utf-8") as f:
            return set(re.findall(r'"txid": ?"([0-9a-f]{64})"', f.read()))
    except FileNotFoundError:
        return set()


def pays(tx, payload):
    return sum(o["value"] for o in tx["outputs"] if payload in bytes(o["script_pubkey"]))


class Round:
    def __init__(self, number, rng):
        self.number = number
        self.kind = "vault" if number % 2 else "send"
        self.recipient, self.payload = burn_address(f"desktop send kill round {number}")
        # Most kills fall while the send worker runs (it takes a fraction of a second), the rest
        # after its answer was shown.
        self.moment = rng.uniform(0.0, 0.35) if rng.random() < 0.7 else rng.uniform(0.35, 1.5)
        self.shown = set()
        self.resubmitted = False
        self.outcome = ""


def shown_txids(d):
    """The txids the Send window shows for its own send: its status row and the new vault's
    claim payload (the saved codes below it are older)."""
    seen = set()
    for w in d.widgets(SEND):
        if TXID.fullmatch(w["label"]):
            seen.add(w["label"])
        if w["label"] == "claim-payload":
            seen.update(TXID.findall(w["text"]))
    return seen


def open_send_window(d):
    """Opens the Send window. After a restart the button stays disabled until the wallet's keys
    are read, and a click on it then does nothing, so the click is repeated until it opens."""
    def opened():
        if any(w["label"] == "Wallet transfer" for w in d.widgets(SEND)):
            return True
        if d.find("Send", panel="Address balances", kind="button")["enabled"]:
            d.click("Send", panel="Address balances", kind="button")
        return False
    wait_until("the Send window to open", opened, deadline_s=DEADLINE_S, every=0.2)


def fill_and_submit(d, rnd):
    open_send_window(d)
    if rnd.kind == "send":
        d.click("Single", panel=SEND)
        d.type("recipient", rnd.recipient, panel=SEND)
        d.type("amount", "1", panel=SEND)
        d.click("Send", panel=SEND, kind="button")
    else:
        d.click("Zoviz", panel=SEND)
        d.click("Create Zoviz", panel=SEND, kind="selectable")
        d.type("blast-total", "2", panel=SEND)
        d.type("blast-per-claim", "1", panel=SEND)
        d.click("Create Zoviz", panel=SEND, kind="button")


def test_every_kill_around_a_send_keeps_what_the_user_was_shown(args):
    rng = seeded_random()
    shots = artefact_dir(args)
    (shots / "send-kill").mkdir(exist_ok=True)
    with TempDir() as work, TempDir() as home:
        net = LocalNetwork(args, work, BLOCKS)
        miner = net.miner_address
        node = MiningNode(net.configs["a"], work)
        try:
            net.start_all()
            profile = RureProfile(args, work, home, net)
            dump = os.path.join(work, "snapshot.json")
            codes_file = os.path.join(profile.data_dir, "blast-codes.json")
            outbox_file = os.path.join(profile.data_dir, "wallet-pending-txs.json")
            rounds = [Round(n, rng) for n in range(ROUNDS)]
            vaults = set()
            with virtual_display() as display:
                env = gui_env(display, home)
                env.update(net.network_vars(net.seeds))

                def start():
                    # The view the tests wait for is the new process's own.
                    if os.path.exists(dump):
                        os.remove(dump)
                    d = RureDriver(args, cwd=profile.folder, env=env, extra_args=["--snapshot-dump", dump])
                    tip = node.height()
                    wait_until(f"the embedded node to reach #{tip}", lambda: viewed(dump).get("tip_height") == tip,
                               deadline_s=900, every=0.5)
                    return d

                def check_after_restart(d, rnd, start_height):
                    outbox, codes = txids_in(outbox_file), txids_in(codes_file)
                    # Every txid shown before the kill is kept and delivered.
                    for txid in rnd.shown:
                        assert txid in outbox or node.tx_status(txid)["status"] == "confirmed", (
                            f"round {rnd.number}: shown txid {txid} is in neither the outbox nor the chain")
                        wait_until(f"node A to hold {txid} shown before the kill",
                                   lambda: node.tx_status(txid)["status"] in ("mempool", "confirmed"),
                                   deadline_s=DEADLINE_S)
                        if rnd.kind == "vault":
                            assert txid in codes, f"round {rnd.number}: the vault {txid} was shown, its code lost"
                    # What the restarted program keeps (its outbox, and what its view shows in the
                    # mempool, as the user sees it) reaches node A before the user decides.
                    unconfirmed = {e["txid"] for e in viewed(dump).get("activity", []) if e.get("height") is None}
                    for txid in outbox | unconfirmed:
                        wait_until(f"node A to hold {txid} kept by the restarted program",
                                   lambda: node.tx_status(txid)["status"] in ("mempool", "confirmed"),
                                   deadline_s=DEADLINE_S)
                    paid = [t for t in node.mempool_txids()
                            if pays(node.tx_status(t)["transaction"], rnd.payload)]
                    if rnd.kind == "send" and not paid and not any(
                            pays(tx, rnd.payload) for h in range(start_height + 1, node.height() + 1)
                            for tx in node.block_transactions(h)):
                        # Nothing left: the user submits the payment again.
                        rnd.resubmitted = True
                        fill_and_submit(d, rnd)
                        d.wait("Pending confirmation", panel=SEND)
                        again = shown_txids(d)
                        assert len(again) == 1, again
                        txid = next(iter(again))
                        wait_until(f"node A to hold the payment submitted again {txid}",
                                   lambda: node.tx_status(txid)["status"] == "mempool", deadline_s=DEADLINE_S)
                        d.click("Close", panel=SEND)
                    height = node.mine(miner)
                    block = node.block_transactions(height)[1:]
                    if rnd.kind == "send":
                        payments = [txid_of(tx) for tx in block if pays(tx, rnd.payload)]
                        assert len(payments) == 1, f"round {rnd.number}: {len(payments)} payments: {payments}"
                        rnd.outcome = "submitted again, paid once" if rnd.resubmitted else "kept, paid once"
                    else:
                        codes = txids_in(codes_file)
                        for tx in block:
                            txid = txid_of(tx)
                            assert txid in codes, f"round {rnd.number}: vault {txid} funded without a saved code"
                            vaults.add(txid)
                        rnd.outcome = "vault funded, code saved" if block else "no vault left"
                    wait_until(f"ORV-Rure's view of block #{height}",
                               lambda: viewed(dump).get("tip_height") == height, deadline_s=DEADLINE_S)
                    return height

                d = start()
                import_fixture_key(d, miner, shots / "send-kill")
                wait_until("Send enabled",
                           lambda: d.find("Send", panel="Address balances", kind="button")["enabled"])
                for rnd in rounds:
                    start_height = node.height()
                    fill_and_submit(d, rnd)
                    began = time.monotonic()
                    while True:
                        rnd.shown |= shown_txids(d)
                        if time.monotonic() - began >= rnd.moment:
                            break
                    d.proc.send_signal(signal.SIGKILL)
                    d.proc.wait()
                    d.close()
                    height = validate(args.orvd, profile.config, net.env(net.seeds))
                    print(f"  round {rnd.number + 1} ({rnd.kind}) killed {rnd.moment:.2f} s after Submit: "
                          f"valid chain at #{height[0]}; txids shown: {len(rnd.shown)}")
                    d = start()
                    with open(os.path.join(profile.data_dir, "wallet.json"), encoding="utf-8") as f:
                        assert miner in f.read(), "the imported key is gone from the wallet"
                    wait_until("Send enabled",
                               lambda: d.find("Send", panel="Address balances", kind="button")["enabled"])
                    check_after_restart(d, rnd, start_height)
                    print(f"    after the restart: {rnd.outcome}")

                # The restarted program marks the codes of vaults its wallet view shows in a block.
                def states():
                    with open(codes_file, encoding="utf-8") as f:
                        return {r["txid"]: r.get("state") for r in json.load(f)}
                wait_until("every funded vault's code marked confirmed",
                           lambda: all(states().get(v) == "confirmed" for v in vaults), deadline_s=DEADLINE_S)
                # Every funded vault's code loads in the restarted window and claims.
                d.click("Send", panel="Address balances", kind="button")
                d.click("Zoviz", panel=SEND)
                d.click("Create Zoviz", panel=SEND, kind="selectable")
                claimed = []
                for occurrence in range(len(txids_in(codes_file))):
                    d.click("Load", panel=SEND, occurrence=occurrence)
                    d.click("Reveal", panel=SEND)
                    payload = d.read("claim-payload", panel=SEND)
                    vault = payload.split("|")[1]
                    if vault not in vaults:
                        continue
                    r = run_orvd(args.orvd, ["--config", net.configs["a"], "blast-claim", payload],
                                 cwd=os.path.dirname(net.configs["a"]), env=net.node_env("a"), timeout=120)
                    assert r.code == 0 and "txid" in r.out, (vault, r.out, r.err)
                    claimed.append(vault)
                d.screenshot(shots / "send-kill-saved-codes.png")
                assert set(claimed) == vaults, (claimed, vaults)
                print(f"  vaults funded: {len(vaults)}, each claimed with its saved code")
                d.command("quit")
                d.close()
            assert validate(args.orvd, profile.config, net.env(net.seeds))[0] == node.height()
        finally:
            net.stop_all()


if __name__ == "__main__":
    main([test_every_kill_around_a_send_keeps_what_the_user_was_shown])
