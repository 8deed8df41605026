"""`orvd explorer-api` as a block explorer's page sees it: a real headless Chromium opens a
page served from another origin, which fetches the summary, a block and an address from the
API (one of them with a header that makes the browser send a CORS preflight first) and
writes what it got into the page. The dumped page must show the values the API gives."""

import http.server
import json
import os
import re
import shutil
import subprocess
import tempfile
import sys
import threading
import urllib.request

from framework import (TempDir, free_port, main, output_lines, regtest_data_dir,
                       run_regtest_fixture)

# ctest reports this exit code as a skipped test.
SKIPPED = 77
PATIENCE = 60
BLOCKS = 3

PAGE = """<!doctype html>
<html><head><title>waiting</title></head>
<body><pre id="out"></pre>
<script>
const api = "http://127.0.0.1:%(port)d";
async function get(path, headers) {
  try {
    const answer = await fetch(api + path, {headers: headers || {}});
    return {status: answer.status, body: await answer.json()};
  } catch (e) {
    return {status: 0, body: {browser_error: String(e)}};
  }
}
(async () => {
  const results = {
    summary: await get("/api/v1/summary"),
    // A header outside the simple ones: the browser asks with OPTIONS before this GET.
    block: await get("/api/v1/block/1", {"Content-Type": "application/json"}),
    address: await get("/api/v1/address/%(address)s?limit=2"),
    service: await get("/api/v1/"),
  };
  document.getElementById("out").textContent = JSON.stringify(results);
  document.title = "done";
})();
</script></body></html>
"""


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def api_get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=PATIENCE) as r:
        return r.status, json.loads(r.read().decode("utf-8"))


class QuietPageHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve_page(directory):
    """A static file server on a port of its own: the page's origin differs from the API's."""
    handler = lambda *a, **k: QuietPageHandler(*a, directory=directory, **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def dump_page(browser, url, work):
    """The DOM of `url` once the page's fetches have run, as headless Chromium dumps it."""
    # Chromium keeps a socket in its profile, and a socket path has ~108 bytes at most: a deep
    # build tree would exceed that, so the profile sits in a short directory of its own.
    profile = tempfile.mkdtemp(prefix="orv-chromium-", dir="/tmp")
    try:
        proc = subprocess.run(
            [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", f"--user-data-dir={profile}", "--virtual-time-budget=30000",
             "--dump-dom", url],
            capture_output=True, text=True, timeout=120)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    return proc.stdout, proc.stderr


def page_results(dom):
    if "<title>done</title>" not in dom:
        return None
    found = re.search(r'<pre id="out">(.*?)</pre>', dom, re.S)
    if not found:
        return None
    text = found.group(1).replace("&quot;", '"').replace("&lt;", "<").replace(
        "&gt;", ">").replace("&amp;", "&")
    return json.loads(text)


def test_browser_reads_summary_block_and_address(args):
    browser = chromium()
    if browser is None:
        print("SKIP explorer_browser_test: no chromium on this machine "
              "(the Debian package `chromium`, installed by scripts/setup.sh --tests)")
        sys.exit(SKIPPED)
    with TempDir() as work:
        path, _, env = regtest_data_dir(args.source_dir, work, p2p=False)
        owner, _ = run_regtest_fixture(args.orvd, path, env, BLOCKS)
        port = free_port()
        explorer = subprocess.Popen([args.orvd, "--config", path, "explorer-api",
                                     f"127.0.0.1:{port}"], cwd=work, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        page_server = None
        try:
            lines = output_lines(explorer.stdout)
            first = lines.get(timeout=PATIENCE)
            assert first == f"ORV Explorer API listening on http://127.0.0.1:{port}", first
            assert lines.get(timeout=PATIENCE) == "Network=regtest"

            page_dir = os.path.join(work, "page")
            os.makedirs(page_dir)
            with open(os.path.join(page_dir, "index.html"), "w", encoding="utf-8") as f:
                f.write(PAGE % {"port": port, "address": owner})
            page_server = serve_page(page_dir)
            page_port = page_server.server_address[1]
            assert page_port != port

            url = f"http://127.0.0.1:{page_port}/index.html"
            results, dom, err = None, "", ""
            # A cold browser start on a loaded machine may dump before the fetches finished;
            # the page says when it is done.
            for _ in range(3):
                dom, err = dump_page(browser, url, work)
                results = page_results(dom)
                if results is not None:
                    break
            assert results is not None, (dom[-2000:], err[-2000:])

            for name, got in results.items():
                assert "browser_error" not in got["body"], (name, got, err[-2000:])

            status, service = api_get(port, "/api/v1/")
            assert results["service"] == {"status": 200, "body": service}, results["service"]

            status, summary = api_get(port, "/api/v1/summary")
            assert status == 200, summary
            assert results["summary"]["status"] == 200, results["summary"]
            shown = results["summary"]["body"]
            assert shown["height"] == BLOCKS == summary["height"], shown
            assert shown["bestblockhash"] == summary["bestblockhash"], shown

            status, block = api_get(port, "/api/v1/block/1")
            assert results["block"] == {"status": 200, "body": block}, results["block"]
            assert block["height"] == 1 and block["tx_count"] == 1, block

            status, address = api_get(port, f"/api/v1/address/{owner}?limit=2")
            assert results["address"] == {"status": 200, "body": address}, results["address"]
            assert address["address"] == owner, address
            # Every block's coinbase paid the owner the same subsidy.
            subsidy = address["history"][0]["value_atoms"]
            assert address["received_atoms"] == BLOCKS * subsidy > 0, address
            assert len(address["history"]) == 2 and address["history_total"] == BLOCKS, address
        finally:
            if page_server:
                page_server.shutdown()
            explorer.kill()
            explorer.wait(timeout=PATIENCE)


if __name__ == "__main__":
    main([test_browser_reads_summary_block_and_address])
