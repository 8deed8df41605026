"""The Ethereum wallet of ORV-Rure through its real window, driven by orv-rure-driver beside a
loopback HTTPS JSON-RPC server that stands in for Ethereum (eth_rpc_server.py): the program is
pointed at it by the wallet book's RPC URL and trusts its CA through CURL_CA_BUNDLE. Requests to
the built-in public endpoints, which the client tries after a failing one, go to a closed
loopback proxy: nothing leaves the machine.

The balance refresh fills the Ethereum and Stablecoins cards (and "-" where a family is not
configured); a USDV mint is an approve and an infuse with their gas limits, and an infuse
refused after its approve still shows the approve; a melt is one call; a three-row ETH send
signs consecutive nonces; a failing endpoint shows its failure in the window. Screenshots of
each window in its main states are kept under the build directory."""

import hashlib
import json
import os
from pathlib import Path

from desktop_snapshot_test import wait_for
from desktop_window_test import artefact_dir, gui_env, virtual_display, write_set_up_settings, settings_path
from eth_rpc_server import EthRpcServer
from framework import TempDir, main, regtest_data_dir, run_regtest_fixture
from rure_driver import RureDriver

KEY = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"
FROM = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23"
TO = ["0x1111111111111111111111111111111111111111", "0x2222222222222222222222222222222222222222",
      "0x3333333333333333333333333333333333333333"]
USDT = "0xdAC17F958D2ee523a2206206994597C13D831ec7"
USDC = "0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48"
USDV = "0x4444444444444444444444444444444444444444"
USDC_SETTING = "0x8888888888888888888888888888888888888888"
VAULT = "0x5555555555555555555555555555555555555555"
BALANCES = "Address balances"
MANAGER = "Create / import address"
SEND = "Send ETH on Ethereum"
MINT = "Mint USDV"
MELT = "Melt USDV for USDC"


def write_book(home, rpc_url):
    """An older book whose key is still in the clear: the program seals it on its next save."""
    book = Path(home) / "data-home" / "orvex-coin" / "ethereum-wallets.json"
    book.parent.mkdir(parents=True, exist_ok=True)
    book.write_text(json.dumps({"wallets": [{"address": FROM, "private_key_hex": KEY, "label": "test wallet",
                                             "created_unix": 1700000000}],
                                "selected_index": 0, "rpc_url": rpc_url, "chain_id": 1}))
    return book


def add_settings(home, **values):
    path = settings_path(home)
    settings = json.loads(path.read_text())
    settings.update(values)
    path.write_text(json.dumps(settings))


def served_hash(tx):
    """The hash the test server answered for a raw transaction."""
    return "0x" + hashlib.sha256(bytes.fromhex(tx["raw"][2:])).hexdigest()


def labels(d, panel=None):
    return [w["label"] for w in d.widgets(panel)]


def label_with(d, text, panel=None):
    return next((l for l in labels(d, panel) if text in l), None)


def test_ethereum_section_send_and_vault_windows(args):
    shots = artefact_dir(args)
    with TempDir() as work:
        path, data_dir, env = regtest_data_dir(args.source_dir, work, p2p=False)
        run_regtest_fixture(args.orvd, path, env, 2)
        home = env["XDG_CONFIG_HOME"]
        write_set_up_settings(home, path)
        add_settings(home, eth_usdv_token_contract=USDV, eth_usdv_vault_contract=" " + VAULT + " ",
                     eth_usdc_contract_override=USDC_SETTING)
        server = EthRpcServer(os.path.join(work, "eth-rpc"), {
            "chain_id": 1,
            "nonces": {FROM: 4},
            "balances": {FROM: 3 * 10 ** 18 // 2},
            "tokens": {USDT: {FROM: 2500000}, USDV: {FROM: 7000000}},
            "reserves": {VAULT: {"0": 5000000, "1": 1250000}},
        }).start()
        try:
            book = write_book(work, server.url("/"))
            genv = gui_env(None, home)
            genv.update({"XDG_DATA_HOME": str(Path(work) / "data-home"), "CURL_CA_BUNDLE": server.ca_path,
                         "https_proxy": "http://127.0.0.1:9", "HTTPS_PROXY": "http://127.0.0.1:9",
                         "no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost"})
            with virtual_display() as display:
                genv["DISPLAY"] = display
                with RureDriver(args, cwd=work, env=genv) as d:
                    run_checks(d, server, shots, book)
        finally:
            server.stop()


def run_checks(d, server, shots, book):
    # The refresh at start fills the cards from the server.
    d.wait_text("ETH RPC refreshed via " + server.url("/"))
    d.find("1.5 ETH", panel=BALANCES)
    summary = label_with(d, "USDT: 2.5 | USDC: 0 | USDV: 7 |", BALANCES)
    assert summary and "EURV: - |" in summary and "XAUV: - |" in summary, summary
    d.find("USDV vault reserves refreshed from 0x55555555...55555555", panel=BALANCES)
    d.hover("Send ETH", panel=BALANCES)
    d.screenshot(shots / "ethereum-balances.png")

    # The wallet section: the contracts in effect, the setting marked; a new wallet seals the
    # book's keys as it is saved.
    d.click("Full collapse/expand both right panels")
    d.click(MANAGER, kind="section")
    d.wait_text("Ethereum public addresses")
    assert KEY in book.read_text(), "the book is only written when it changes"
    d.click("Create Ethereum wallet", panel=MANAGER)
    d.wait_text("Created Ethereum wallet 0x")
    stored = book.read_text()
    assert KEY not in stored and stored.count("ORVSEAL1|") == 2, stored
    d.click("Select Ethereum wallet 1", panel=MANAGER)
    d.click("Stablecoin Ethereum contracts")
    d.wait_text(USDC_SETTING + " (setting)")
    d.find(VAULT, panel=MANAGER)
    d.hover("Stablecoin Ethereum contracts", panel=MANAGER)
    d.screenshot(shots / "ethereum-contracts.png")
    d.hover("Show ETH address QR", panel=MANAGER)
    d.screenshot(shots / "ethereum-wallet-section.png")
    # The popup closes about a second after the pointer leaves its button.
    d.hover("Ethereum public addresses", panel=MANAGER)
    wait_for("the Address QR popup to close", lambda: not d.widgets("Address QR"))
    d.click("Full collapse/expand both right panels")

    # A USDV mint from the USDT bucket: approve, then infuse.
    d.click("USDT", panel=BALANCES, kind="selectable")
    d.click("Mint USDV", panel=BALANCES)
    d.wait("Mint sends two Ethereum transactions: approve USDT allowance, then vault infuse() mints USDV.", panel=MINT)
    d.type("Amount", "10", panel=MINT, kind="text-field")
    d.screenshot(shots / "ethereum-vault-form.png")
    d.click("Mint USDV", panel=MINT, kind="button")
    d.wait_text("stablecoin mint broadcast 2 Ethereum transaction(s)")
    approve, infuse = server.raw_transactions()
    assert (approve["to"], approve["gas"], approve["nonce"]) == (USDT.lower(), 70000, 4), approve
    assert (infuse["to"], infuse["gas"], infuse["nonce"]) == (VAULT, 220000, 5), infuse
    assert infuse["data"].endswith(FROM[2:].lower()), "the receiver defaults to the wallet"
    d.screenshot(shots / "ethereum-vault-done.png")

    # The infuse refused after the approve went out: the approve's hash stays in view.
    server.set(methods={"eth_sendRawTransaction": {"skip": 1, "result": ""}})
    d.click("Mint USDV", panel=MINT, kind="button")
    d.wait_text("Only the approve went out; the vault infuse was not broadcast: Ethereum RPC returned empty vault "
                "transaction hash")
    approve = server.raw_transactions()[2]
    d.find(served_hash(approve), panel=MINT)
    d.screenshot(shots / "ethereum-vault-approve-only.png")
    server.set(methods={})
    d.click("Close", panel=MINT)

    # A melt of USDV paid out of the USDC bucket: one call, USDV's decimals.
    d.click("USDV", panel=BALANCES, kind="selectable")
    d.click("Melt for USDC", panel=BALANCES)
    d.wait("Melt burns Ethereum USDV through the vault and redeems the selected USDC reserve bucket if liquidity "
           "exists.", panel=MELT)
    d.type("Amount", "1.5", panel=MELT, kind="text-field")
    d.click("Melt for USDC", panel=MELT, kind="button")
    d.wait_text("stablecoin melt broadcast 1 Ethereum transaction(s)")
    melt = server.raw_transactions()[3]
    assert (melt["to"], melt["gas"], melt["nonce"]) == (VAULT, 190000, 7), melt
    assert melt["data"][10:138] == "%064x%064x" % (1, 1500000), melt["data"]
    d.screenshot(shots / "ethereum-vault-melt.png")
    d.click("Close", panel=MELT)

    # A three-row ETH send.
    d.click("Send ETH", panel=BALANCES)
    d.wait("Ethereum mainnet transaction. Multi-send broadcasts separate transactions; each pays gas.", panel=SEND)
    d.click("Multi", panel=SEND)
    d.click("Add row", panel=SEND)
    d.click("Add row", panel=SEND)
    for i, (to, amount) in enumerate(zip(TO, ["1", "0.5", "2"])):
        d.type(f"Recipient {i + 1}", to, panel=SEND)
        d.type(f"Amount {i + 1}", amount, panel=SEND)
    d.screenshot(shots / "ethereum-send-form.png")
    d.click("Sign & broadcast", panel=SEND)
    d.wait("New Ethereum send", panel=SEND)
    txs = server.raw_transactions()[4:]
    assert [t["nonce"] for t in txs] == [8, 9, 10], txs
    assert all(t["v"] in (37, 38) and t["gas"] == 21000 for t in txs), txs
    assert [t["to"] for t in txs] == [t.lower() for t in TO], txs
    d.find(", ".join(served_hash(t) for t in txs), panel=SEND)
    d.screenshot(shots / "ethereum-send-broadcast.png")
    d.click("New Ethereum send", panel=SEND)

    # A failing endpoint: the failure stays in the window, nothing is signed twice.
    server.set(methods={"eth_gasPrice": {"http_status": 500}})
    d.click("Sign & broadcast", panel=SEND)
    d.wait("Retry", panel=SEND)
    d.wait_text("all Ethereum RPC endpoints failed: ")
    assert len(server.raw_transactions()) == 7
    d.screenshot(shots / "ethereum-send-failed.png")
    server.set(methods={})


if __name__ == "__main__":
    main([test_ethereum_section_send_and_vault_windows])
