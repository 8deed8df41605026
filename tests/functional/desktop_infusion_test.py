"""Infusion and melt from ORV-Rure's window at the main network's own heights: the synthetic
main-network chain of mainnet_infusion_test (P2P off, its checkpoint given to the daemon and to
orv-rure-driver alike). While the next block is 16776 the Melt window's preview and submit are
refused; once it is 16777 the preview quotes the bootstrap's 2 VUK per ORV, the window melts
0.001 ORV and follows the melt through `orvd mine` to Confirmed, then infuses one exact step
the same way. Each transaction is in the outbox under the window's origin, and the infusion
report of orvd agrees with what the window said. Screenshots of each state are kept under the
build directory."""

import re

from desktop_snapshot_test import wait_for
from desktop_vuk_test import labels, wait_status
from desktop_window_test import artefact_dir, gui_env, virtual_display, write_set_up_settings
from framework import TempDir, main
from mainnet_infusion_test import (BOOTSTRAP_HEIGHT, MAX_ATOMS, MELT_ATOMS, PER_ATOM, TIP, MainnetDir,
                                   vuk_text)
from rure_driver import RureDriver

INFUSE = "Infuse VUK into ORV"
MELT = "Melt ORV for VUK"


def preview(d, panel, first):
    """The preview's lines once they begin with `first`."""
    def lines():
        shown = labels(d, panel)
        if first not in shown:
            return None
        at = shown.index(first)
        return shown[at:at + 12]
    return wait_for(f"the preview in {panel} beginning {first!r}", lines)


def transact(d, net, shots, panel, button, word, origin, name):
    d.click(button, panel=panel, kind="button")
    d.wait(f"{word} pending", panel=panel)
    txid = shown_txid_short(d, panel)
    assert net.outbox_label(txid) == origin
    d.screenshot(shots / f"{name}-pending.png")
    assert net.mine("mine", "1", net.wallet)[0] >= BOOTSTRAP_HEIGHT
    d.wait(f"{word} confirmed", panel=panel)
    wait_status(d, panel, f"{word} confirmed in block #")
    d.screenshot(shots / f"{name}-confirmed.png")
    return txid


def shown_txid_short(d, panel):
    """The pending row shows the txid shortened; the outbox names it whole."""
    link = d.find("Open pending ORV/VUK transaction in ORV Explorer", panel=panel)
    match = re.search(r"tx/([0-9a-f]{64})", link["text"])
    assert match, link
    return match.group(1)


def test_melt_and_infuse_from_the_window_at_the_main_network_heights(args):
    shots = artefact_dir(args)
    with TempDir() as work:
        net = MainnetDir(args, work)
        actors = net.make_chain()[0]
        net.wallet = actors[0]
        assert net.mine("mine", "2", net.wallet)[0] == TIP + 2
        home = net.env["XDG_CONFIG_HOME"]  # the seal key the fixture's wallet was made with
        write_set_up_settings(home, net.config)
        with virtual_display() as display:
            env = gui_env(display, home)
            env.update({k: net.env[k] for k in ("ORV_TEST_CHECKPOINT_HASH", "ORV_OFFICIAL_SEEDS")})
            with RureDriver(args, cwd=work, env=env) as d:
                # The loading screen comes first: wait for the button before asking for its state.
                d.wait("Send", panel="Address balances")
                wait_for("the wallet's view", lambda: d.find("Send", panel="Address balances", kind="button")["enabled"])

                # Next block 16776: refused.
                d.command("open_window", window="melt")
                d.wait(f"Preview unavailable: ORV/VUK infusion activates at block #{BOOTSTRAP_HEIGHT}; local next "
                       f"block would be #{BOOTSTRAP_HEIGHT - 1}", panel=MELT)
                d.find("Not active yet", panel=MELT)
                d.find(f"Disabled until block #{BOOTSTRAP_HEIGHT} on mainnet.", panel=MELT)
                assert not d.find("Melt", panel=MELT, kind="button")["enabled"]
                d.screenshot(shots / "melt-before-activation.png")

                # Next block 16777: the bootstrap's backing, quoted for that block.
                assert net.mine("mine", "1", net.wallet)[0] == BOOTSTRAP_HEIGHT - 1
                d.wait("Active on mainnet", panel=MELT)
                d.type("infusion-amount", "0.001", panel=MELT)
                lines = preview(d, MELT, f"Activation: #{BOOTSTRAP_HEIGHT} | local next spend height: "
                                         f"#{BOOTSTRAP_HEIGHT}")
                payout = vuk_text(MELT_ATOMS * PER_ATOM)
                assert lines[4] == "Current per-ORV backing: 2 VUK/ORV", lines
                assert lines[6:9] == ["Melt amount: 0.001 ORV", f"Expected native VUK payout: {payout} VUK",
                                      f"Minimum VUK guard used by transaction: {payout} VUK"], lines
                d.screenshot(shots / "melt-preview.png")
                # A guard above the payout: the preview says so, and the builder refuses the melt.
                d.type("infusion-min-payout", "1", panel=MELT)
                preview(d, MELT, f"Preview unavailable: current payout {payout} VUK is below the minimum guard 1 VUK")
                d.click("Melt", panel=MELT, kind="button")
                d.wait("ORV melt payout is below minimum VUK units", panel=MELT)
                d.screenshot(shots / "melt-failed.png")
                d.type("infusion-min-payout", "0", panel=MELT)
                transact(d, net, shots, MELT, "Melt", "ORV melt", "gui-orv-vuk-melt", "melt")
                report = net.json_of("orv-vuk-infusion")
                assert (report["melted_orv"], report["units_per_orv_atom"]) == ("0.001", str(PER_ATOM)), report

                # One exact step of the atoms left.
                d.click("New action", panel=MELT)
                d.click("Infuse VUK", panel=MELT)
                d.wait("Amount of native VUK Coin to infuse into ORV", panel=INFUSE)
                step = MAX_ATOMS - MELT_ATOMS
                d.type("infusion-amount", vuk_text(step), panel=INFUSE)
                lines = preview(d, INFUSE, f"Activation: #{BOOTSTRAP_HEIGHT} | local next spend height: "
                                           f"#{BOOTSTRAP_HEIGHT + 1}")
                assert lines[6:9] == [f"Minimum/current exact infusion step: {vuk_text(step)} VUK",
                                      f"Infuse amount: {vuk_text(step)} VUK",
                                      "Per-ORV increase after confirmation: +0.0000000001 VUK/ORV"], lines
                d.screenshot(shots / "infuse-preview.png")
                transact(d, net, shots, INFUSE, "Infuse", "VUK infusion", "gui-orv-vuk-infuse", "infuse")
                report = net.json_of("orv-vuk-infusion")
                assert report["units_per_orv_atom"] == str(PER_ATOM + 1), report


if __name__ == "__main__":
    main([test_melt_and_infuse_from_the_window_at_the_main_network_heights])
