#!/usr/bin/env python3
"""The tests' loopback Ethereum server as other tests use it in-process: curl reaches it over
HTTPS with the CA it made, faults and configuration changes take effect, and a signed
transaction it receives is decoded field by field."""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import framework  # noqa: E402
from eth_rpc_server import EthRpcServer, decode_raw_transaction  # noqa: E402

# The published replay-protected example (nonce 9, 20 gwei, to 0x3535…35, 1 ether, chain id 1).
SIGNED_EXAMPLE = ("0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
                  "8025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761a"
                  "ecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83")


def post(server, path, method, params):
    body = json.dumps({"id": 1, "jsonrpc": "2.0", "method": method, "params": params})
    env = dict(os.environ, CURL_CA_BUNDLE=server.ca_path)
    done = subprocess.run(["curl", "-q", "-sS", "--fail", "--proto", "=https", "--data-binary", "@-",
                           "--url", server.url(path)], input=body, capture_output=True, text=True,
                          env=env, timeout=60)
    return done.returncode, done.stdout


def main():
    framework.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        server = EthRpcServer(tmp, {"chain_id": 11155111, "nonces": {"0xAbC0000000000000000000000000000000000001": 4},
                                    "paths": {"/down": {"http_status": 502}}}).start()
        try:
            code, out = post(server, "/", "eth_chainId", [])
            assert code == 0 and json.loads(out)["result"] == hex(11155111), (code, out)
            code, _ = post(server, "/down", "eth_chainId", [])
            assert code == 22, code
            server.set(methods={"eth_gasPrice": {"result": None}})
            code, out = post(server, "/", "eth_gasPrice", [])
            assert json.loads(out)["result"] is None, out

            code, out = post(server, "/", "eth_getTransactionCount", ["0xabc0000000000000000000000000000000000001", "pending"])
            assert json.loads(out)["result"] == "0x4", out
            code, out = post(server, "/", "eth_sendRawTransaction", [SIGNED_EXAMPLE])
            assert code == 0 and json.loads(out)["result"].startswith("0x"), out
            tx = server.raw_transactions()[0]
            assert (tx["nonce"], tx["gas_price"], tx["gas"], tx["value"], tx["v"]) == \
                (9, 20 * 10**9, 21000, 10**18, 37), tx
            assert tx["to"] == "0x" + "35" * 20 and tx["data"] == "0x", tx
            # Each transaction received counts toward the pending nonce.
            code, out = post(server, "/", "eth_getTransactionCount", ["0xabc0000000000000000000000000000000000001", "pending"])
            assert json.loads(out)["result"] == "0x5", out
            with open(os.path.join(tmp, "raw_transactions.jsonl")) as f:
                assert json.loads(f.readline())["raw"] == SIGNED_EXAMPLE
            try:
                decode_raw_transaction("0xc0")
                raise AssertionError("an empty list decoded as a transaction")
            except ValueError:
                pass
        finally:
            server.stop()
    print("eth_rpc_server_test: ok")


if __name__ == "__main__":
    main()
