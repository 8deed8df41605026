"""The second asset from ORV-Rure's windows, driven through its real window by orv-rure-driver
beside orvd on one regtest data directory whose configuration has every protocol live from
block 1: the Buy VUK window lists the public sale exactly as `orvd vuk-sale-list` does, buys
100 VUK from its first batch (waiting in the mempool, the listing already shows it sold, as
orvd's listing does), follows the purchase to its block; the Convert window turns 1 VUK of it
into a token request that orvd mines and whose cost `orvd vuk-balance` shows. Infusion and melt
are the main network's alone: on regtest their window shows its refusal in the preview, the
disabled submit and the activation note. Screenshots of each state are kept under the build
directory."""

import json
import re

from desktop_send_test import Orvd as SendOrvd
from desktop_snapshot_test import wait_for
from desktop_window_test import (artefact_dir, gui_env, settings_path, virtual_display,
                                 write_set_up_settings)
from framework import TempDir, main, regtest_data_dir, run_regtest_fixture
from main_road import set_section_keys
from protocol_road import burn_address, protocol_sections
from rure_driver import RureDriver

BUY = "Buy VUK"
CONVERT = "Convert VUK Coin to VUK Token"
INFUSE = "Infuse VUK into ORV"
MELT = "Melt ORV for VUK"
BALANCES = "Address balances"
TXID = re.compile(r"[0-9a-f]{64}")
MATRIX = "efE3abcdEFGH1234efE3abcdEFGH1234efE3abcdEFGH1234"
NOT_MAINNET = "ORV/VUK infusion activates at block #4294967295; local next block would be #{}"


class Orvd(SendOrvd):
    def listings(self):
        return json.loads(self.ok("vuk-sale-list"))["listings"]

    def vuk_units(self, address):
        match = re.search(r"(?m)^vuk_units: (\d+)$", self.ok("vuk-balance", address))
        assert match
        return int(match.group(1))


def labels(d, panel):
    return [w["label"] for w in d.widgets(panel)]


def shown_txid(d, panel):
    found = [label for label in labels(d, panel) if TXID.fullmatch(label)]
    assert len(found) == 1, found
    return found[0]


def page_rows(d):
    """The listing rows the window's current page shows, as orvd's listing fields."""
    shown = labels(d, BUY)
    rows = []
    for i, label in enumerate(shown):
        batch = re.fullmatch(r"Batch #(\d+)", label)
        if not batch:
            continue
        price = re.fullmatch(r"(\S+) ORV/VUK", shown[i + 1])
        volume = re.fullmatch(r"Remaining (\S+) / total (\S+)", shown[i + 2])
        sold = re.fullmatch(r"Sold (\S+)", shown[i + 3])
        assert price and volume and sold, shown[i:i + 4]
        rows.append({"listing_id": int(batch.group(1)) - 1, "price_orv_per_vuk": price.group(1),
                     "remaining_vuk": volume.group(1), "total_vuk": volume.group(2),
                     "sold_vuk": sold.group(1)})
    return rows


def check_pages_against(d, orvd):
    """Every page of the window's list equals orvd's listing, row by row."""
    expected = orvd.listings()
    seen = []
    pages = int(re.search(r"Page 1 / (\d+)", " ".join(labels(d, BUY))).group(1))
    for page in range(pages):
        if page:
            d.click("Next >", panel=BUY)
            d.wait(f"Page {page + 1} / {pages}", panel=BUY)
        seen += page_rows(d)
    for _ in range(pages - 1):
        d.click("< Prev", panel=BUY)
    d.wait(f"Page 1 / {pages}", panel=BUY)
    assert seen == expected, (seen[:3], expected[:3])
    return expected


def wait_status(d, panel, *prefixes):
    return wait_for(f"a status beginning {prefixes!r} in {panel}",
                    lambda: next((l for l in labels(d, panel) if l.startswith(prefixes)), None))


def test_buy_convert_and_the_infusion_refusals_from_their_windows(args):
    shots = artefact_dir(args)
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=False)
        set_section_keys(path, protocol_sections(burn_address("desktop vuk test: the VUK reserve")))
        address, other = run_regtest_fixture(args.orvd, path, env, 110)[:2]
        orvd = Orvd(args, path, env, work)
        home = env["XDG_CONFIG_HOME"]
        write_set_up_settings(home, path)
        with virtual_display() as display:
            with RureDriver(args, cwd=work, env=gui_env(display, home)) as d:
                wait_for("Buy VUK enabled",
                         lambda: d.find("Buy VUK public sale", panel=BALANCES, kind="button")["enabled"])
                # Infusion is the main network's: its menu entries stay shut.
                assert not d.find("Infuse VUK Coin", panel=BALANCES, kind="button")["enabled"]
                d.screenshot(shots / "balances-vuk-coin.png")

                # The listings, exactly as orvd lists them.
                d.click("Buy VUK public sale", panel=BALANCES, kind="button")
                d.wait("Loaded 85 VUK public sale listing(s).", panel=BUY)
                for text in ("85 listing(s)", "Remaining: 85000000 VUK", "Current floor: 0.01 ORV / VUK",
                             "Selected batch #1 at 0.01 ORV per VUK"):
                    d.find(text, panel=BUY)
                check_pages_against(d, orvd)
                d.screenshot(shots / "buy-vuk-listings.png")

                # A purchase past the policy's size fails with the builder's text, nothing sent.
                d.type("sale-amount", "60000", panel=BUY)
                d.click("Buy VUK", panel=BUY, kind="button")
                d.wait("HF106 safety policy: split VUK buys into <= 50,000 VUK per transaction", panel=BUY)
                assert not orvd.mempool_txids()
                d.screenshot(shots / "buy-vuk-failed.png")

                # 100 VUK from the first batch.
                d.type("sale-amount", "100", panel=BUY)
                d.wait("Base price: 1 ORV", panel=BUY)
                d.find("0.1% fee split: 0.0005 ORV to VUK protocol + 0.0005 ORV to miner fee", panel=BUY)
                d.screenshot(shots / "buy-vuk-preview.png")
                d.click("Buy VUK", panel=BUY, kind="button")
                d.wait("Open VUK buy transaction in ORV Explorer", panel=BUY)
                bought = shown_txid(d, BUY)
                assert bought in orvd.mempool_txids(), bought
                # The waiting purchase already counts, in the window as in orvd.
                wait_for("the reloaded listings", lambda: (page_rows(d) or [{}])[0].get("sold_vuk") == "100")
                assert check_pages_against(d, orvd)[0]["sold_vuk"] == "100"
                d.screenshot(shots / "buy-vuk-pending.png")
                orvd.ok("mine", "1", address)
                wait_status(d, BUY, "VUK purchase confirmed in block #")
                d.find("No local listing index loaded yet. Click Refresh listings.", panel=BUY)
                d.screenshot(shots / "buy-vuk-confirmed.png")
                d.click("Refresh listings", panel=BUY)
                wait_for("the refreshed listings", lambda: page_rows(d))
                assert check_pages_against(d, orvd)[0]["remaining_vuk"] == "999900"
                assert bought not in orvd.mempool_txids()
                d.click("Close", panel=BUY)
                assert orvd.vuk_units(address) == 100 * 10 ** 18

                # 1 VUK of it to the token, for a fee of 0.001 VUK.
                d.command("open_window", window="conversion")
                d.wait("VUK Coin -> VUK Token conversion request", panel=CONVERT)
                d.click("Create conversion request", panel=CONVERT)
                d.wait("Matrix address, amount, and fee are required.", panel=CONVERT)
                d.screenshot(shots / "convert-failed.png")
                d.click("Retry", panel=CONVERT)
                d.type("conversion-matrix-address", MATRIX, panel=CONVERT)
                d.screenshot(shots / "convert-form.png")
                d.click("Create conversion request", panel=CONVERT)
                d.wait("Pending confirmation", panel=CONVERT)
                converted = shown_txid(d, CONVERT)
                assert converted in orvd.mempool_txids(), converted
                # Its own text, or the first status check's, which may come in the same moment.
                wait_status(d, CONVERT, "Conversion request created, added to local mempool",
                            "Pending in local mempool. acknowledged_by_peers=0.")
                d.screenshot(shots / "convert-pending.png")
                # Mined to another address, which the VUK fee goes to.
                orvd.ok("mine", "1", other)
                d.wait("Confirmed", panel=CONVERT)
                wait_status(d, CONVERT, "Conversion request included in block #")
                d.screenshot(shots / "convert-confirmed.png")
                units = orvd.vuk_units(address)
                assert units == 100 * 10 ** 18 - 10 ** 18 - 10 ** 15, units
                d.click("Close", panel=CONVERT)

                # Infuse and melt: refused off the main network, in the preview and the form.
                height = int(json.loads(orvd.ok("vuk-sale-list"))["height"])
                for window, title, button in (("infuse", INFUSE, "Infuse"), ("melt", MELT, "Melt")):
                    d.command("open_window", window=window)
                    d.wait("Preview unavailable: " + NOT_MAINNET.format(height + 1), panel=title)
                    d.find("Not active yet", panel=title)
                    d.find("Disabled until block #4294967295 on mainnet.", panel=title)
                    assert not d.find(button, panel=title, kind="button")["enabled"]
                    d.screenshot(shots / f"{window}-refused.png")
                    d.click("Close", panel=title)

                # The Token tab: every action shut, the token's outside pages open, the choice kept.
                d.click("Token", panel=BALANCES)
                d.wait("VUK Token", panel=BALANCES)
                for action in ("Send VUK Token", "Buy VUK Token", "Melt VUK Token",
                               "Convert disabled until bridge is live"):
                    assert not d.find(action, panel=BALANCES, kind="button")["enabled"], action
                d.click("Open Matrix Subscan", panel=BALANCES)
                d.click("Open NFT.io", panel=BALANCES)
                assert d.urls()[-2:] == ["https://matrix.subscan.io/multitoken_item/4423-1",
                                         "https://nft.io/asset/4423-1"], d.urls()
                d.screenshot(shots / "balances-vuk-token.png")
                wait_for("the tab saved", lambda: json.loads(settings_path(home).read_text())
                         .get("vuk_balance_tab") == "Token")


if __name__ == "__main__":
    main([test_buy_convert_and_the_infusion_refusals_from_their_windows])
