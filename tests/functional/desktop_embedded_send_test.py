"""Sending from ORV-Rure's embedded node on a local test network (two orvd nodes, names and the
second asset active from block 1, node A mining through its RPC): the address manager imports
the key the chain pays (its address equals the fixture's) and creates a fresh one (listed by
`orvd wallet-list` on ORV-Rure's own configuration); the payout address's QR button shows the
Address QR popup of that address; an ORV send to a `.orv` name that `orvd ons-register` made
for the fresh address and a VUK send to that address each reach node A, are mined there, and
the window goes Pending -> Confirmed at the height node A reports; afterwards `orvd` resolves
the name to the address the window showed and reports the VUK the window sent. Screenshots of
each window state are kept under the build directory."""

import json
import os
import re

from desktop_window_test import DEADLINE_S, artefact_dir, gui_env, virtual_display
from embedded_network import LocalNetwork, RureProfile, validate, viewed, wait_until
from framework import TempDir, free_port, main, run_orvd
from main_road import set_section_keys
from rpc_support import TOKEN, RpcClient, solve
from rure_driver import RureDriver

BLOCKS = 130  # 30 mature coinbases of 5 ORV
SEND = "Send ORV"
MANAGER = "Create / import address"
# The fixture's chain pays this key: 31 zero bytes and 1.
FIXTURE_SECRET = "0" * 63 + "1"
NAME = "rurepay.orv"
FIELD = "text-field"


def protocol_sections(vuk_holder):
    """Names and the second asset from block 1, `vuk_holder` holding the asset's supply."""
    return {"ons": {"activation_height": "1", "miner_split_activation_height": "1"},
            "vuk": {"activation_height": "1", "conversion_activation_height": "1",
                    "protocol_address": json.dumps(vuk_holder)}}


class MiningNode(RpcClient):
    """Node A's RPC: blocks from its templates, solved here."""

    def __init__(self, config, work):
        token_file = os.path.join(work, "rpc-token")
        with open(token_file, "w", encoding="utf-8") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)
        self.port = free_port()
        set_section_keys(config, {"rpc": {"enabled": "true", "bind": f'"127.0.0.1:{self.port}"',
                                          "auth_token_file": json.dumps(token_file)}})

    def mine(self, owner):
        job = self.get("/rpc/v1/mining/template?address=" + owner)
        nonce, block_hash = solve(job)
        status, answer = self.post("/rpc/v1/mining/submit-block", {"job_id": job["job_id"], "nonce": nonce})
        assert status == 200 and answer["accepted"] and answer["hash"] == block_hash, (status, answer)
        return answer["height"]

    def tx_status(self, txid):
        return self.get("/rpc/v1/chain/tx/" + txid)

    def height(self):
        return self.get("/rpc/v1/chain/tip")["height"]

    def block_transactions(self, height):
        return self.get(f"/rpc/v1/chain/block/{height}")["block"]["transactions"]

    def mempool_txids(self):
        return {tx["txid"] for tx in self.get("/rpc/v1/mempool")["transactions"]}


def shown_txid(d):
    found = [w["label"] for w in d.widgets(SEND) if re.fullmatch(r"[0-9a-f]{64}", w["label"])]
    assert len(found) == 1, found
    return found[0]


def strip_lines(d):
    return [w["text"] or w["label"] for w in d.widgets(panel="status strip")]


def import_fixture_key(d, address, shots):
    """Through the address manager: the import is refused until the confirmation is ticked,
    then stores the fixture's key, whose address becomes the payout address; the secret leaves
    the field when the window closes and after the import. Address Activity is folded away
    first so that the left panel has room."""
    d.click("Collapse/expand Address Activity only")
    d.click(MANAGER, kind="section")
    d.wait("Create ORV address", panel=MANAGER)
    d.find("Send/Register actions appear in Address balances after this Rure has a local ORV "
           "wallet key. Receivers only need a public address.", panel=MANAGER)
    d.screenshot(shots / "embedded-address-manager.png")
    # Below the ORV group: Ethereum's notes and Enjin's planned actions, all disabled.
    for planned in ("Create Enjin wallet", "Import Enjin wallet", "Link VUK Token wallet"):
        assert not d.find(planned, panel=MANAGER)["enabled"], planned
    d.hover("Link VUK Token wallet", panel=MANAGER)
    d.find("No Ethereum wallets yet.", panel=MANAGER)
    d.screenshot(shots / "embedded-address-manager-groups.png")
    d.click("Import ORV private key", panel=MANAGER)
    d.wait("secret_key_hex", panel="Import private key")
    assert d.read("Label", panel="Import private key", kind=FIELD) == "imported-gui-key"
    d.type("secret_key_hex", FIXTURE_SECRET, panel="Import private key", kind=FIELD)
    assert d.read("secret_key_hex", panel="Import private key", kind=FIELD) == "*" * 64
    d.click("Import", panel="Import private key", kind="button")
    d.wait_text("Tick the confirmation under ORV Chain that keys may be kept in the local wallet, "
                "then import again.")
    # Closing the window takes the typed secret with it.
    d.click("Close", panel="Import private key")
    d.click("Keep keys locally (I accept the risk)", panel=MANAGER)
    d.click("Import ORV private key", panel=MANAGER)
    assert d.read("secret_key_hex", panel="Import private key", kind=FIELD) == "", \
        "the secret stayed in the field after the window closed"
    d.type("secret_key_hex", FIXTURE_SECRET, panel="Import private key", kind=FIELD)
    d.click("Import", panel="Import private key", kind="button")
    d.wait_text(f"Imported private key for address {address}")
    d.screenshot(shots / "embedded-import-key.png")
    assert d.read("secret_key_hex", panel="Import private key", kind=FIELD) == "", \
        "the secret stayed in the field after the import"
    d.click("Close", panel="Import private key")
    assert d.read("Payout address", kind=FIELD) == address


def send_and_confirm(d, node, miner, shots, name, dump):
    """Submits the form, follows the transaction to node A's mempool and into its next block,
    and checks that the window confirms it at that height; its txid."""
    d.click("Send", panel=SEND, kind="button")
    d.wait("Pending confirmation", panel=SEND)
    d.screenshot(shots / f"embedded-send-{name}-pending.png")
    txid = shown_txid(d)
    wait_until(f"node A to hold {name} transaction {txid}",
               lambda: node.tx_status(txid)["status"] == "mempool", deadline_s=DEADLINE_S)
    height = node.mine(miner)
    assert node.tx_status(txid).get("height") == height, node.tx_status(txid)
    wait_until(f"ORV-Rure's view of block #{height}", lambda: viewed(dump).get("tip_height") == height,
               deadline_s=DEADLINE_S)
    d.wait("Success", panel=SEND)
    confirmed = [w["label"] for w in d.widgets(SEND) if w["label"].startswith("Confirmed in block #")]
    assert confirmed and confirmed[0].startswith(f"Confirmed in block #{height}"), confirmed
    d.find("Open confirmed transaction in ORV Explorer", panel=SEND)
    d.screenshot(shots / f"embedded-send-{name}-confirmed.png")
    d.click("Close", panel=SEND)
    return txid, height


def test_addresses_qr_name_and_vuk_sends_through_the_embedded_node(args):
    shots = artefact_dir(args)
    with TempDir() as work, TempDir() as home:
        net = LocalNetwork(args, work, BLOCKS)
        miner = net.miner_address
        for config in net.configs.values():
            set_section_keys(config, protocol_sections(miner))
        node = MiningNode(net.configs["a"], work)
        try:
            net.start_all()
            profile = RureProfile(args, work, home, net)
            set_section_keys(profile.config, protocol_sections(miner))
            dump = shots / "embedded-send-snapshot.json"
            dump.unlink(missing_ok=True)
            with virtual_display() as display:
                env = gui_env(display, home)
                env.update(net.network_vars(net.seeds))

                def rure_orvd(*words):
                    """orvd on ORV-Rure's own configuration, with its per-user seal key."""
                    r = run_orvd(args.orvd, ["--config", profile.config] + list(words), cwd=profile.folder,
                                 env=env)
                    assert r.code == 0, (words, r.out, r.err)
                    return r.out

                def a_orvd(*words):
                    r = run_orvd(args.orvd, ["--config", net.configs["a"]] + list(words),
                                 cwd=os.path.dirname(net.configs["a"]), env=net.node_env("a"), timeout=120)
                    assert r.code == 0, (words, r.out, r.err)
                    return r.out

                with RureDriver(args, cwd=profile.folder, env=env, extra_args=["--snapshot-dump", str(dump)]) as d:
                    wait_until(f"the embedded node to reach #{BLOCKS}",
                               lambda: viewed(dump).get("tip_height") == BLOCKS, deadline_s=900, every=0.5)

                    import_fixture_key(d, miner, shots)
                    assert miner in rure_orvd("wallet-list")

                    d.click("Create ORV address", panel=MANAGER)
                    created = wait_until("the created address in the status strip", lambda: [
                        line.split(": ", 1)[1] for line in strip_lines(d)
                        if line.startswith("Created local mining address: ")], deadline_s=DEADLINE_S)[0]
                    assert re.fullmatch(r"torv1[0-9a-f]{48}", created), created
                    listed = rure_orvd("wallet-list")
                    assert miner in listed and created in listed, listed
                    assert d.read("Payout address", kind=FIELD) == created
                    wallet = json.loads(open(os.path.join(profile.data_dir, "wallet.json"), encoding="utf-8").read())
                    assert all(k["secret_key_hex"].startswith("ORVSEAL1|") for k in wallet["keys"]), \
                        "a key reached the disk in plain form"
                    d.screenshot(shots / "embedded-create-address.png")
                    wait_until("the hint to go once the wallet has keys", lambda: not any(
                        w["label"].startswith("Send/Register actions appear") for w in d.widgets(MANAGER)),
                        deadline_s=DEADLINE_S)

                    # The payout address's QR button.
                    d.hover("QR", panel="left panel")
                    d.wait("QR encodes this public address only. Never share private keys.", panel="Address QR")
                    assert d.find("address-qr", panel="Address QR")["text"] == created
                    d.find(created[:10] + "..." + created[-8:], panel="Address QR")
                    d.screenshot(shots / "embedded-address-qr.png")
                    # Off to the header: the left panel's rows move under a resting pointer as it fills.
                    d.hover("Orvex Coin Rure", panel="header")
                    wait_until("the QR popup to go a second after the pointer left", lambda: not any(
                        w["panel"] == "Address QR" for w in d.widgets()), deadline_s=DEADLINE_S)

                    # A name for the fresh address, registered and mined at node A.
                    registered = json.loads(a_orvd("ons-register", NAME, created))
                    assert registered["target_address"] == created, registered
                    # The command saves the name into the directory's mempool, which the
                    # running node takes up after it has returned.
                    wait_until("node A to hold the name",
                               lambda: node.tx_status(registered["txid"]).get("status") == "mempool",
                               deadline_s=DEADLINE_S)
                    height = node.mine(miner)
                    assert node.tx_status(registered["txid"]).get("height") == height
                    wait_until(f"ORV-Rure's view of block #{height}",
                               lambda: viewed(dump).get("tip_height") == height, deadline_s=DEADLINE_S)

                    # ORV to the name.
                    wait_until("Send enabled", lambda: d.find("Send", panel="Address balances", kind="button")["enabled"])
                    d.open_window("Send", "Address balances", "Wallet transfer", SEND)
                    d.type("recipient", NAME, panel=SEND)
                    d.click("Resolve ONS", panel=SEND)
                    d.wait("Resolved address", panel=SEND)
                    d.find(created, panel=SEND)
                    d.type("amount", "2.5", panel=SEND)
                    d.screenshot(shots / "embedded-send-name-form.png")
                    name_txid, _ = send_and_confirm(d, node, miner, shots, "name", dump)
                    resolved = json.loads(a_orvd("ons-resolve", NAME))
                    assert resolved["found"] and resolved["address"] == created, resolved

                    # VUK to the fresh address.
                    d.open_window("Send", "Address balances", "Wallet transfer", SEND)
                    d.click("Single", panel=SEND)
                    d.type("recipient", created, panel=SEND)
                    d.click("VUK", panel=SEND, kind="selectable")
                    d.type("amount", "7", panel=SEND)
                    d.screenshot(shots / "embedded-send-vuk-form.png")
                    vuk_txid, _ = send_and_confirm(d, node, miner, shots, "vuk", dump)
                    balance = a_orvd("vuk-balance", created)
                    assert re.search(r"(?m)^vuk: 7 VUK$", balance), balance
                    print(f"  name send {name_txid}, VUK send {vuk_txid}; {NAME} -> {created}")
                    d.command("quit")
            tip = validate(args.orvd, net.configs["a"], net.node_env("a"))
            assert validate(args.orvd, profile.config, net.env(net.seeds)) == tip
        finally:
            net.stop_all()


if __name__ == "__main__":
    main([test_addresses_qr_name_and_vuk_sends_through_the_embedded_node])
