#!/usr/bin/env python3
"""A loopback HTTPS JSON-RPC server standing in for Ethereum and Enjin Matrixchain nodes.

Its certificate is signed by a throw-away CA made at start with the `openssl` command; clients
trust it through CURL_CA_BUNDLE=<ca>. Every request is logged, every raw transaction is decoded
and recorded, and faults are chosen per URL path or per method.

In a Python test:
    server = EthRpcServer(tmp_dir, config={"chain_id": 1})
    server.start()
    env = dict(os.environ, CURL_CA_BUNDLE=server.ca_path)
    ... server.url("/"), server.url("/down") ...
    server.raw_transactions()   # decoded, in arrival order
    server.stop()

As a child process (for C++ tests):
    eth_rpc_server.py --dir DIR [--config FILE]
prints one line {"port": P, "ca": "DIR/ca.pem"} on standard output once it listens, records
into DIR/requests.jsonl and DIR/raw_transactions.jsonl, and runs until killed or until its
standard input closes.

Configuration (every key optional):
    chain_id          int, default 1 (eth_chainId)
    gas_price         int wei, default 20 gwei (eth_gasPrice)
    nonces            {address: int}: eth_getTransactionCount is that plus the number of raw
                      transactions received so far (the senders are not recovered)
    balances          {address: int wei} (eth_getBalance)
    tokens            {contract: {holder: int}} (eth_call balanceOf)
    reserves          {vault: {"0"|"1": int}} (eth_call reserveOf)
    storage           text (state_getStorage result)
    paths             {path: fault}, methods {method: fault}; a fault is one of
                      {"http_status": 500}, {"error": any}, {"result": any},
                      {"body": "raw text"}, {"hang": true}; a fault with "skip": N lets N
                      matching requests through first (a failure after some went out)
Addresses are compared in lower case. POST /control with a configuration object replaces
those keys while the server runs.
"""

import argparse
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading

def make_ca(directory):
    """A CA and a leaf certificate for 127.0.0.1 and localhost; returns (ca, cert, key) paths."""
    ca_key = os.path.join(directory, "ca.key")
    ca = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "server.key")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "server.pem")
    ext = os.path.join(directory, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def run(args):
        subprocess.run(["openssl"] + args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run(["req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=orv-test-ca"])
    run(["req"] + ec + ["-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run(["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", ext])
    return ca, cert, key


def rlp_decode(data):
    """One RLP item: bytes, or a list of items. Raises ValueError on malformed input."""
    item, rest = _rlp_item(data)
    if rest:
        raise ValueError("trailing bytes after RLP item")
    return item


def _rlp_length(data, offset, short_base, long_base):
    first = data[0]
    if first <= long_base:
        return 1, first - short_base
    size = first - long_base
    if len(data) < 1 + size:
        raise ValueError("truncated RLP length")
    return 1 + size, int.from_bytes(data[1:1 + size], "big")


def _rlp_item(data):
    if not data:
        raise ValueError("empty RLP input")
    first = data[0]
    if first < 0x80:
        return data[:1], data[1:]
    if first < 0xC0:
        head, length = _rlp_length(data, 0, 0x80, 0xB7)
        if len(data) < head + length:
            raise ValueError("truncated RLP string")
        return data[head:head + length], data[head + length:]
    head, length = _rlp_length(data, 0, 0xC0, 0xF7)
    if len(data) < head + length:
        raise ValueError("truncated RLP list")
    payload, items = data[head:head + length], []
    while payload:
        item, payload = _rlp_item(payload)
        items.append(item)
    return items, data[head + length:]


def decode_raw_transaction(raw_hex):
    """The fields of a signed legacy transaction given as "0x…" hex."""
    fields = rlp_decode(bytes.fromhex(raw_hex[2:] if raw_hex.startswith("0x") else raw_hex))
    if not isinstance(fields, list) or len(fields) != 9:
        raise ValueError("not a nine-field legacy transaction")
    as_int = lambda b: int.from_bytes(b, "big")
    nonce, gas_price, gas, to, value, data, v, r, s = fields
    return {
        "nonce": as_int(nonce), "gas_price": as_int(gas_price), "gas": as_int(gas),
        "to": "0x" + to.hex(), "value": as_int(value), "data": "0x" + data.hex(),
        "v": as_int(v), "r": as_int(r), "s": as_int(s), "raw": raw_hex,
    }


class EthRpcServer:
    def __init__(self, directory, config=None):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.config = dict(config or {})
        self.lock = threading.Lock()
        self.requests = []
        self.transactions = []
        self.release_hangs = threading.Event()
        self.httpd = None
        self.thread = None
        self.ca_path = None
        self.port = None

    # -- public ---------------------------------------------------------------------------
    def start(self):
        self.ca_path, cert, key = make_ca(self.directory)
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                status, reply = server.answer(self.path, body)
                if status is None:
                    server.release_hangs.wait()
                    return
                data = reply.encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.release_hangs.set()
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()

    def url(self, path="/"):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def set(self, **config):
        with self.lock:
            self.config.update(config)

    def raw_transactions(self):
        with self.lock:
            return list(self.transactions)

    def logged_requests(self):
        with self.lock:
            return list(self.requests)

    # -- answering ------------------------------------------------------------------------
    def _record(self, name, entry):
        with open(os.path.join(self.directory, name), "a") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")

    def answer(self, path, body):
        """(HTTP status, reply text), or (None, None) to hang."""
        if path == "/control":
            with self.lock:
                self.config.update(json.loads(body))
            return 200, "{}"
        try:
            request = json.loads(body)
            method, params = request.get("method"), request.get("params", [])
        except (ValueError, AttributeError):
            return 400, json.dumps({"error": "bad request"})
        with self.lock:
            entry = {"path": path, "method": method, "params": params}
            self.requests.append(entry)
            self._record("requests.jsonl", entry)
            fault = self.config.get("paths", {}).get(path) or self.config.get("methods", {}).get(method)
            if fault is not None and fault.get("skip", 0) > 0:
                fault["skip"] -= 1
                fault = None
        if fault is not None:
            return self._fault(fault)
        try:
            result = self._result(method, params)
        except (ValueError, KeyError, IndexError, TypeError) as e:
            return 200, json.dumps({"jsonrpc": "2.0", "id": 1, "error": {"code": -32602, "message": str(e)}})
        return 200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": result})

    def _fault(self, fault):
        if fault.get("hang"):
            return None, None
        if "http_status" in fault:
            return fault["http_status"], json.dumps({"error": "injected"})
        if "body" in fault:
            return 200, fault["body"]
        if "error" in fault:
            return 200, json.dumps({"jsonrpc": "2.0", "id": 1, "error": fault["error"]})
        return 200, json.dumps({"jsonrpc": "2.0", "id": 1, "result": fault.get("result")})

    def _lookup(self, table, key, default=0):
        for k, v in self.config.get(table, {}).items():
            if k.lower() == key.lower():
                return v
        return default

    def _result(self, method, params):
        with self.lock:
            if method == "eth_chainId":
                return hex(self.config.get("chain_id", 1))
            if method == "eth_gasPrice":
                return hex(self.config.get("gas_price", 20 * 10**9))
            if method == "eth_getBalance":
                return hex(self._lookup("balances", params[0]))
            if method == "eth_getTransactionCount":
                return hex(self._lookup("nonces", params[0]) + len(self.transactions))
            if method == "eth_call":
                call = params[0]
                data = call["data"][2:].lower()
                contract = call["to"]
                if data.startswith("70a08231"):  # balanceOf(address)
                    holder = "0x" + data[8 + 24:8 + 64]
                    holders = self._lookup("tokens", contract, {})
                    amount = next((v for h, v in holders.items() if h.lower() == holder), 0)
                    return "0x%064x" % amount
                index = str(int(data[8:], 16)) if len(data) == 8 + 64 else "0"  # reserveOf(uint8)
                return "0x%064x" % int(self._lookup("reserves", contract, {}).get(index, 0))
            if method == "eth_sendRawTransaction":
                tx = decode_raw_transaction(params[0])
                self.transactions.append(tx)
                self._record("raw_transactions.jsonl", tx)
                # A stand-in hash: the tests compare it with what the wallet shows, not with Keccak.
                return "0x" + hashlib.sha256(bytes.fromhex(params[0][2:])).hexdigest()
            if method == "state_getStorage":
                return self.config.get("storage")
        raise ValueError("method not served: %s" % method)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--config")
    args = parser.parse_args()
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    server = EthRpcServer(args.dir, config).start()
    sys.stdout.write(json.dumps({"port": server.port, "ca": server.ca_path}) + "\n")
    sys.stdout.flush()
    # The owner closing our standard input (or ending) ends the server.
    while sys.stdin.buffer.read(4096):
        pass
    server.stop()


if __name__ == "__main__":
    main()
