"""A small network of real `orvd node` processes on loopback for the end-to-end tests and the
main-road benchmark: each node has its own data directory, P2P and RPC ports and seal-key
directory, is stopped by its process id, and every wait polls an answer of the node (its
status, its RPC server, a file) against a generous deadline and reports how long it took."""

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

from framework import TempDir, copy_config, free_port, parse_args, use_temporary_root
from rpc_support import double_sha256_hex

# Generous for a loaded 2-core machine under sanitizers; a passing run never waits this long.
PATIENCE = 180
POLL = 0.05
RPC_TOKEN = "main-road-rpc-token-0123456789abcdef"


def log(text):
    print(text, flush=True)


def wait_for(what, check, patience=PATIENCE, quiet=False):
    """Polls `check` until it gives a true value, which it returns; prints the wait."""
    start = time.monotonic()
    last = None
    while True:
        try:
            value = check()
        except (OSError, ValueError, AssertionError) as err:  # not there yet: keep polling
            value, last = None, err
        if value:
            if not quiet:
                log(f"  waited {time.monotonic() - start:6.2f} s for {what}")
            return value
        if time.monotonic() - start > patience:
            raise AssertionError(f"gave up after {patience} s waiting for {what} (last: {last!r})")
        time.sleep(POLL)


def timed(what, action):
    """Runs `action` and prints how long it took."""
    start = time.monotonic()
    value = action()
    log(f"  took   {time.monotonic() - start:6.2f} s for {what}")
    return value


class Timed:
    """Prints how long a step took and keeps the figure for the closing summary."""

    def __init__(self, name, times):
        self.name = name
        self.times = times

    def __enter__(self):
        log(f"== {self.name}")
        self.start = time.monotonic()
        return self

    def __exit__(self, kind, *rest):
        took = time.monotonic() - self.start
        self.times.append((self.name, took, kind is None))
        log(f"== {self.name}: {'done' if kind is None else 'FAILED'} in {took:.2f} s")


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr

    def __repr__(self):
        return f"Run(code={self.code}, out={self.out!r}, err={self.err!r})"


class Node:
    """One `orvd node` with its own directory. Ports are chosen free at start; a node that
    finds a port taken meanwhile is started again on fresh ones (never skipped)."""

    # The shipped configuration a node starts from, and its P2P and RPC binds.
    shipped_config = "regtest.toml"
    shipped_bind = "127.0.0.1:19444"
    shipped_rpc_bind = "127.0.0.1:19443"

    def __init__(self, orvd, source_dir, work, name, bootnodes=(), rpc=False):
        self.orvd_path = orvd
        self.source_dir = source_dir
        self.name = name
        self.dir = os.path.join(work, name)
        self.data_dir = os.path.join(self.dir, "data")
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "xdg"))
        self.bootnodes = list(bootnodes)
        self.rpc = rpc
        self.max_inbound = 16
        self.settings = {}  # further "key = value" lines to replace, by key
        self.port = free_port()
        self.rpc_port = free_port() if rpc else None
        self.proc = None
        self.lines = []
        self.changed = threading.Condition()
        if rpc:
            os.makedirs(self.dir, exist_ok=True)
            self.token_file = os.path.join(self.dir, "rpc-token")
            with open(self.token_file, "w", encoding="utf-8") as f:
                f.write(RPC_TOKEN + "\n")
            os.chmod(self.token_file, 0o600)
        self.write_config()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def write_config(self):
        def edit(text):
            text = re.sub(r'(?m)^data_dir = ".*"$', f'data_dir = "{self.data_dir}"', text)
            text = re.sub(rf'(?m)^bind = "{re.escape(self.shipped_bind)}"$', f'bind = "{self.address}"', text)
            text = re.sub(r'(?m)^advertise_addr = ".*"$', f'advertise_addr = "{self.address}"', text)
            text = re.sub(r'(?m)^bootnodes = \[.*\]$', "bootnodes = " + json.dumps(self.bootnodes), text)
            text = re.sub(r'(?m)^max_inbound_peers = \d+$', f"max_inbound_peers = {self.max_inbound}", text)
            for key, value in self.settings.items():
                text = re.sub(rf'(?m)^{key} = .*$', f"{key} = {value}", text)
            if self.rpc:
                text = re.sub(r'(?m)^(\[rpc\]\n(?:#.*\n)*)enabled = false$', r"\1enabled = true", text)
                text = re.sub(rf'(?m)^bind = "{re.escape(self.shipped_rpc_bind)}"$',
                              f'bind = "127.0.0.1:{self.rpc_port}"', text)
                text = re.sub(r'(?m)^auth_token_file = ".*"$', f'auth_token_file = "{self.token_file}"', text)
            return text

        self.config = copy_config(self.source_dir, self.dir, name=self.shipped_config, edit=edit)

    # --- the process ---

    def start(self, bootnodes=None):
        if bootnodes is not None:
            self.bootnodes = list(bootnodes)
            self.write_config()
        for _ in range(5):
            if self._start_once():
                return self
            # A port was taken between choosing and binding: choose again.
            self.port = free_port()
            if self.rpc:
                self.rpc_port = free_port()
            self.write_config()
        raise AssertionError(f"node {self.name} found no free ports")

    def _start_once(self):
        self.lines = []
        self.proc = subprocess.Popen([self.orvd_path, "--config", self.config, "node"], cwd=self.dir,
                                     env=self.env, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(self.dir, "stderr.txt"), "a"),
                                     text=True)
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()
        listening = f"ORV P2P node listening on {self.address}"
        line = self.wait_line(rf"^(?:{re.escape(listening)}|ORV P2P node running outbound-only)",
                              what=f"{self.name} to listen", allow_exit=True)
        if line == listening:
            return True
        self.stop() if line else self.proc.wait()
        return False

    def _read(self, proc):
        for line in proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_line(self, pattern, what, allow_exit=False):
        """The first output line since start matching `pattern`; None when the process ended
        first and `allow_exit` is set."""
        deadline = time.monotonic() + PATIENCE
        with self.changed:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    if re.search(pattern, line):
                        return line
                seen = len(self.lines)
                if self.proc.poll() is not None:
                    if allow_exit:
                        return None
                    raise AssertionError(f"{self.name} ended ({self.proc.returncode}) before {what}: {self.lines}")
                left = deadline - time.monotonic()
                assert left > 0, f"{self.name}: no line for {what} in {self.lines}"
                self.changed.wait(min(left, 0.5))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """SIGTERM by process id; the node must end cleanly."""
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=PATIENCE)
        assert code == 0, f"{self.name} ended with {code}: {self.stderr_tail()}"

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=PATIENCE)

    def cut_off(self):
        """Stopped and started again where no peer reaches it: no bootnodes, no inbound peers,
        a new port and a book that names nobody."""
        self.stop()
        self.bootnodes, self.max_inbound, self.port = [], 0, free_port()
        self.write_config()
        os.remove(os.path.join(self.data_dir, "peers.json"))
        self.start()

    def stderr_tail(self):
        try:
            with open(os.path.join(self.dir, "stderr.txt"), encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    # --- commands against the node's data directory ---

    def orvd(self, *words, timeout=PATIENCE):
        proc = subprocess.run([self.orvd_path, "--config", self.config] + list(words), cwd=self.dir,
                              env=self.env, capture_output=True, text=True, timeout=timeout)
        return Run(proc)

    def popen(self, *words):
        return subprocess.Popen([self.orvd_path, "--config", self.config] + list(words), cwd=self.dir,
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def ok(self, *words, timeout=PATIENCE):
        r = self.orvd(*words, timeout=timeout)
        assert r.code == 0, f"{self.name}: orvd {' '.join(words)}: {r}"
        return r.out

    def status(self):
        return json.loads(self.ok("status-fast"))

    def tip(self):
        s = self.status()
        return s["height"], s["tip_hash"]

    def address_of_wallet(self):
        return self.ok("wallet-address").strip()

    def mempool_txids(self):
        return set(re.findall(r"[0-9a-f]{64}", self.ok("mempool")))

    def peer_book(self):
        with open(os.path.join(self.data_dir, "peers.json"), encoding="utf-8") as f:
            return json.load(f)

    # --- RPC ---

    def rpc_call(self, method, target, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.rpc_port, timeout=60)
        try:
            headers = {"Authorization": "Bearer " + RPC_TOKEN}
            if body is not None:
                body = json.dumps(body)
                headers["Content-Type"] = "application/json"
            conn.request(method, target, body=body, headers=headers)
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read() or b"null")
        finally:
            conn.close()


def engine_dir(node):
    """The node's chain engine directory."""
    return os.path.join(node.data_dir, "chain-v2")


def current_pointer(node):
    """The node's CURRENT.json, parsed."""
    with open(os.path.join(engine_dir(node), "CURRENT.json"), encoding="utf-8") as f:
        return json.load(f)


def set_section_keys(path, sections):
    """Replaces `key = value` lines of the configuration at `path` inside the sections named
    ({section: {key: value}}); other sections have keys of the same names."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for name, keys in sections.items():
        start = text.index(f"\n[{name}]\n")
        end = text.find("\n[", start + 1)
        end = len(text) if end < 0 else end
        section = text[start:end]
        for key, value in keys.items():
            section, count = re.subn(rf"(?m)^{key} = .*$", f"{key} = {value}", section)
            assert count == 1, (key, section)
        text = text[:start] + section + text[end:]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def same_tip(nodes, tip):
    return all(node.tip() == tip for node in nodes)


def wait_same_tip(nodes, tip, what=None):
    names = ",".join(n.name for n in nodes)
    return wait_for(what or f"{names} at height {tip[0]}", lambda: same_tip(nodes, tip))


def stop_all(nodes):
    for node in nodes:
        if node.running():
            try:
                node.stop()
            except Exception:  # a node that will not stop cleanly is still ended
                node.kill()
                raise


# No transaction has this txid: the hash of a text, not of a transaction's bytes.
UNKNOWN_TXID = hashlib.sha256(b"orvex functional roads: no transaction").hexdigest()


def tx_place(node, txid):
    """Where the node's RPC finds the transaction, "confirmed", "mempool" or "not_found", and
    the answer. A found answer must carry that very transaction (its bytes hash to the txid);
    the route answers 200 for a transaction it does not hold as well."""
    status, body = node.rpc_call("GET", f"/rpc/v1/chain/tx/{txid}")
    assert status == 200, (node.name, txid, status, body)
    place = body.get("status")
    if place in ("confirmed", "mempool"):
        held = double_sha256_hex(bytes.fromhex(body["raw_hex"]))
        assert body["ok"] is True and held == txid, (node.name, txid, held, body)
    else:
        assert body == {"ok": False, "status": "not_found", "txid": txid}, (node.name, body)
    return place, body


def tx_kept(node, txid):
    """Confirmed in the node's chain or waiting in its mempool."""
    return tx_place(node, txid)[0] in ("confirmed", "mempool")


def tx_block(node, txid):
    """The hash of the block of the node's chain that confirms the transaction, else None."""
    place, body = tx_place(node, txid)
    return body["block_hash"] if place == "confirmed" else None


def assert_tx_checks_can_fail(node):
    """The checks above, asked about a transaction nobody made, must say it is nowhere."""
    assert not tx_kept(node, UNKNOWN_TXID), (node.name, "a txid nobody made counts as kept")
    assert tx_block(node, UNKNOWN_TXID) is None, (node.name, "a txid nobody made is confirmed")


def run_road(make_network, steps, shut_down=None):
    """The steps of a road on one network (`make_network(args, work)`, its nodes in `.nodes`),
    each timed; on a failure the nodes' last output; then every node stopped (`shut_down`
    when given), the summary printed and the exit status set."""
    args = parse_args()
    root = use_temporary_root()
    times = []
    failed = False
    with TempDir() as work:
        net = make_network(args, work)
        try:
            for name, step in steps:
                with Timed(name, times):
                    step(net)
        except Exception:
            failed = True
            traceback.print_exc()
            for node in net.nodes:
                log(f"--- {node.name} output: {node.lines[-20:]}\n--- {node.name} stderr: {node.stderr_tail()}")
        finally:
            try:
                (shut_down or (lambda n: stop_all(n.nodes)))(net)
            except Exception:
                failed = True
                traceback.print_exc()
    shutil.rmtree(root, ignore_errors=True)
    log("summary:")
    for name, took, passed in times:
        log(f"  {took:7.2f} s  {'ok  ' if passed else 'FAIL'}  {name}")
    log(f"  {sum(t for _, t, _ in times):7.2f} s  in all")
    sys.exit(1 if failed else 0)
