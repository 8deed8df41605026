"""Sending from ORV-Rure's Send window, driven through its real window by orv-rure-driver beside
orvd on one regtest data directory: an ORV send to an address, a three-row multi-send and a
Zoviz vault each reach the saved mempool that orvd reads, are mined by orvd, and the window
goes Pending -> Confirmed with its explorer link; the vault's code, saved by the window before
the vault was sent, claims a slice with `orvd blast-claim`; a send the wallet cannot pay shows
Failed. Screenshots of each state are kept under the build directory."""

import re

from desktop_snapshot_test import wait_for
from desktop_window_test import artefact_dir, gui_env, virtual_display, write_set_up_settings
from framework import TempDir, main, regtest_data_dir, run_orvd, run_regtest_fixture
from rure_driver import RureDriver

PANEL = "Send ORV"


class Orvd:
    def __init__(self, args, path, env, cwd):
        self.args, self.path, self.env, self.cwd = args, path, env, cwd

    def ok(self, *argv):
        run = run_orvd(self.args.orvd, ["--config", self.path] + list(argv), cwd=self.cwd, env=self.env)
        assert run.code == 0, (argv, run.out, run.err)
        return run.out

    def mempool_txids(self):
        return set(re.findall(r"[0-9a-f]{64}", self.ok("mempool")))


def wallet_ready(d):
    d.wait("Send", panel="Address balances")  # after the loading screen
    wait_for("Send enabled", lambda: d.find("Send", panel="Address balances", kind="button")["enabled"])


def shown_txid(d):
    found = [w["label"] for w in d.widgets(PANEL) if re.fullmatch(r"[0-9a-f]{64}", w["label"])]
    assert len(found) == 1, found
    return found[0]


def send_and_confirm(d, orvd, miner, shots, name, button):
    d.click(button, panel=PANEL, kind="button")
    d.wait("Pending confirmation", panel=PANEL)
    d.screenshot(shots / f"send-{name}-pending.png")
    txid = shown_txid(d)
    assert txid in orvd.mempool_txids(), txid
    d.find("Open pending transaction in ORV Explorer", panel=PANEL)
    orvd.ok("mine", "1", miner)
    # The window asks the chain every five seconds.
    d.wait("Success", panel=PANEL)
    status = [w["label"] for w in d.widgets(PANEL) if w["label"].startswith("Confirmed in block #")]
    assert status, [w["label"] for w in d.widgets(PANEL)]
    d.find("Open confirmed transaction in ORV Explorer", panel=PANEL)
    d.screenshot(shots / f"send-{name}-confirmed.png")
    assert txid not in orvd.mempool_txids()
    d.click("Close", panel=PANEL)
    return txid


def test_send_multi_send_and_vault_from_the_window(args):
    shots = artefact_dir(args)
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=False)
        address, other = run_regtest_fixture(args.orvd, path, env, 110)[:2]
        orvd = Orvd(args, path, env, work)
        home = env["XDG_CONFIG_HOME"]  # the same per-user seal key as orvd's
        write_set_up_settings(home, path)
        with virtual_display() as display:
            with RureDriver(args, cwd=work, env=gui_env(display, home)) as d:
                wallet_ready(d)

                # Single: an ORV send to an address.
                d.open_window("Send", "Address balances", "Wallet transfer", PANEL)
                d.type("recipient", other, panel=PANEL)
                d.type("amount", "1.5", panel=PANEL)
                d.screenshot(shots / "send-single-form.png")
                send_and_confirm(d, orvd, address, shots, "single", "Send")

                # Multi: three rows.
                d.open_window("Send", "Address balances", "Wallet transfer", PANEL)
                d.click("Multi", panel=PANEL)
                d.click("+ Add row", panel=PANEL)
                d.click("+ Add row", panel=PANEL)
                for row, amount in ((1, "0.1"), (2, "0.2"), (3, "0.3")):
                    d.type(f"row-recipient-{row}", other, panel=PANEL)
                    d.type(f"row-amount-{row}", amount, panel=PANEL)
                assert d.read("3 / 256 entries", panel=PANEL) is not None
                d.screenshot(shots / "send-multi-form.png")
                send_and_confirm(d, orvd, address, shots, "multi", "Create multi-send")

                # Zoviz: a vault whose saved code claims a slice with orvd.
                d.open_window("Send", "Address balances", "Wallet transfer", PANEL)
                d.click("Zoviz", panel=PANEL)
                d.type("blast-total", "10", panel=PANEL)
                assert d.read("blast-max-claims", panel=PANEL) == "10"
                vault = send_and_confirm(d, orvd, address, shots, "vault", "Create Zoviz")
                d.open_window("Send", "Address balances", "Wallet transfer", PANEL)
                d.click("Zoviz", panel=PANEL)
                masked = d.read("claim-payload", panel=PANEL)
                assert masked.endswith("|" + "*" * 12) and vault in masked, masked
                d.click("Reveal", panel=PANEL)
                payload = d.read("claim-payload", panel=PANEL)
                assert payload.startswith(f"VOZEDAVA1|{vault}|0|b"), payload
                codes = open(f"{data_dir}/blast-codes.json", encoding="utf-8").read()
                assert vault in codes and payload.split("|")[-1] not in codes, "code not sealed at rest"
                d.screenshot(shots / "send-vault-saved-codes.png")
                claimed = orvd.ok("blast-claim", payload)
                assert "txid" in claimed, claimed

                # A send the wallet cannot pay.
                d.click("Single", panel=PANEL)
                d.type("amount", "99999999", panel=PANEL)
                d.click("Send", panel=PANEL, kind="button")
                d.wait("Failed", panel=PANEL)
                d.screenshot(shots / "send-failed.png")
                d.click("Retry", panel=PANEL)
                d.wait("Send", panel=PANEL)


if __name__ == "__main__":
    main([test_send_multi_send_and_vault_from_the_window])
