"""What the RPC end-to-end tests share: a regtest data directory with mined blocks and RPC on,
`orvd rpc-api` and `orvd node` processes with their RPC servers, and a client that speaks to
them with http.client."""

import hashlib
import http.client
import json
import os
import re
import struct
import subprocess
import time

from framework import (copy_config, free_port, output_lines, run_orvd, run_regtest_fixture,
                       stop_cleanly)

TOKEN = "functional-rpc-token-0123456789abcdef"
# Generous for a loaded machine under sanitizers; a passing run never waits this long.
PATIENCE = 90


class Regtest:
    """A regtest config under `work` with RPC on behind an owner-only token file, the P2P and
    RPC listeners on free loopback ports, and `blocks` mined blocks paying the wallet's key
    (`owner`); `other` is a second key's address."""

    def __init__(self, args, work, blocks=3, rpc_edits=None, enabled=True, p2p=True):
        self.work = work
        self.data_dir = os.path.join(work, "data")
        self.p2p_bind = f"127.0.0.1:{free_port()}"
        self.rpc_bind = f"127.0.0.1:{free_port()}"
        token_file = os.path.join(work, "rpc-token")
        with open(token_file, "w", encoding="utf-8") as f:
            f.write(TOKEN + "\n")
        os.chmod(token_file, 0o600)
        settings = dict(enabled="true" if enabled else "false", auth_token_file=f'"{token_file}"',
                        bind=f'"{self.rpc_bind}"')
        settings.update(rpc_edits or {})

        def edit(text):
            text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{self.data_dir}"', text)
            head, p2p_section, rpc, tail = re.match(
                r"(?s)(.*?\[p2p\]\n)(.*?\n)(\[rpc\]\n.*?)(\n\[.*)", text).groups()
            p2p_section = re.sub(r"(?m)^enabled = .*$", "enabled = " + ("true" if p2p else "false"),
                                 p2p_section)
            p2p_section = re.sub(r'(?m)^bind = .*$', f'bind = "{self.p2p_bind}"', p2p_section)
            for key, value in settings.items():
                rpc = re.sub(rf"(?m)^{key} = .*$", f"{key} = {value}", rpc)
            return head + p2p_section + rpc + tail

        self.path = copy_config(args.source_dir, work, edit=edit)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "xdg"))
        self.owner, self.other = run_regtest_fixture(args.orvd, self.path, self.env, blocks)


class RpcClient:
    """One request per connection, as the server serves them."""

    port = None

    def request(self, method, target, token=TOKEN, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=PATIENCE)
        sent = dict(headers or {})
        if token is not None:
            sent["R-IVI-VIR-Urevi"] = token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn.request(method, target, body=body, headers=sent)
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, resp.getheaders(), json.loads(raw)

    def get(self, target):
        """A GET that must answer 200; its document."""
        status, _, body = self.request("GET", target)
        assert status == 200, (target, status, body)
        return body

    def post(self, target, body):
        status, _, answer = self.request("POST", target, body=body)
        return status, answer


class Process:
    """A running orvd whose standard output is read line by line."""

    def __init__(self, args, regtest, words):
        self.proc = subprocess.Popen([args.orvd, "--config", regtest.path] + words,
                                     cwd=regtest.work, env=regtest.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = output_lines(self.proc.stdout)
        self.seen = []

    def next_line(self):
        line = self.lines.get(timeout=PATIENCE)
        assert line is not None, (self.seen, self.proc.stderr.read())
        self.seen.append(line)
        return line

    def wait_line(self, pattern):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if re.search(pattern, self.next_line()):
                return
        raise AssertionError(f"no line matching {pattern!r} in {self.seen}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class RpcApi(Process, RpcClient):
    """`orvd rpc-api` on the config's RPC port, ready once it printed its two start lines."""

    def __init__(self, args, regtest):
        super().__init__(args, regtest, ["rpc-api", regtest.rpc_bind])
        self.port = int(regtest.rpc_bind.rsplit(":", 1)[1])
        first, second = self.next_line(), self.next_line()
        assert (first, second) == (
            f"ORV HF130 standalone read-only RPC listening on http://{regtest.rpc_bind}",
            "State-changing endpoints require embedded `orvd node` mode."), (first, second)


class RpcNode(Process, RpcClient):
    """`orvd node` with its embedded RPC server, ready once its first status line is out (the
    accept loop runs from the start lines on; the status line means the node is up)."""

    def __init__(self, args, regtest):
        super().__init__(args, regtest, ["node"])
        self.port = int(regtest.rpc_bind.rsplit(":", 1)[1])
        first, second = self.next_line(), self.next_line()
        assert (first, second) == (
            f"ORV HF130 embedded RPC listening on http://{regtest.rpc_bind}",
            "RPC mode=embedded-node remote=false state_changes=true mining_templates=true"), (
                first, second)
        self.wait_line(r"^p2p status height=\d+ ")

    def stop(self):
        """SIGTERM, a clean exit; the standard error text."""
        return stop_cleanly(self.proc, PATIENCE)


def solve(job, want_work=True):
    """The first nonce whose header meets the job's target (or, with want_work false, misses
    it), found the way an external miner does: the 80-byte header with the nonce written
    little-endian at its offset, double SHA-256, the digest reversed against the target."""
    header = bytearray(bytes.fromhex(job["header_hex"]))
    offset = job["nonce_offset"]
    target = bytes.fromhex(job["target_hex"])
    for nonce in range(1 << 32):
        struct.pack_into("<I", header, offset, nonce)
        digest = hashlib.sha256(hashlib.sha256(header).digest()).digest()
        if (digest[::-1] <= target) == want_work:
            return nonce, digest.hex()
    raise AssertionError("nonce space exhausted")


def orvd_on(args, net, *words):
    """`orvd` on the regtest directory `net`: its configuration, folder and environment."""
    return run_orvd(args.orvd, ["--config", net.path] + list(words), cwd=net.work, env=net.env,
                    timeout=PATIENCE)


def mine_through_rpc(node, owner):
    """A block paying `owner` from a fresh template, solved here and submitted; its height."""
    job = node.get("/rpc/v1/mining/template?address=" + owner)
    nonce, block_hash = solve(job)
    status, answer = node.post("/rpc/v1/mining/submit-block",
                               {"job_id": job["job_id"], "nonce": nonce})
    assert status == 200 and answer["accepted"] and answer["hash"] == block_hash, (status, answer)
    return answer["height"]


def compact_size(n):
    if n <= 0xFC:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    if n <= 0xFFFFFFFF:
        return b"\xfe" + struct.pack("<I", n)
    return b"\xff" + struct.pack("<Q", n)


def canonical_tx(tx):
    """A transaction document's canonical bytes, written by the client from the JSON alone."""
    out = struct.pack("<I", tx["version"]) + compact_size(len(tx["inputs"]))
    for i in tx["inputs"]:
        script = bytes(i["signature_script"])
        out += bytes.fromhex(i["previous_output"]["txid"]) + struct.pack("<I", i["previous_output"]["vout"])
        out += compact_size(len(script)) + script + struct.pack("<I", i["sequence"])
    out += compact_size(len(tx["outputs"]))
    for o in tx["outputs"]:
        script = bytes(o["script_pubkey"])
        out += struct.pack("<Q", o["value"]) + compact_size(len(script)) + script
    return out + struct.pack("<I", tx["locktime"])


def double_sha256_hex(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest().hex()


def txid_of(tx):
    return double_sha256_hex(canonical_tx(tx))


def header_hash(header):
    """A header document's hash: double SHA-256 of its 80-byte form."""
    raw = (struct.pack("<I", header["version"]) + bytes.fromhex(header["prev_block_hash"])
           + bytes.fromhex(header["merkle_root"])
           + struct.pack("<III", header["time"], header["bits"], header["nonce"]))
    return double_sha256_hex(raw)
