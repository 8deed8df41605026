"""The Library between real processes: on node A's directory a post (of several pages, with
non-ASCII text and control characters), a comment, a vote and an edit are made and mined;
library-list and library-read show them; node B syncs from A and lists the same posts; both
chains validate."""

import json
import os
import re
import subprocess

from framework import TempDir, main
from main_road import Node, log, stop_all, wait_same_tip

# Above the prepared chain's 105 blocks, so that the first block mined here is the last one
# before the Library and the command line sees it switch on.
ACTIVATION = 107
PAGE_BYTES = 16
MINED = re.compile(r"(?m)^mined height=(\d+) hash=([0-9a-f]{64})$")

# Spaces fall on page edges (16-byte pages) and must survive: the body is trimmed once,
# before it is cut into pages, and the reader joins the pages as they are.
BODY = "  Über  den Fluss\tund\nzurück — seite zwei   drei        vier ✓  "
TITLE = " Notes «one»\x1b "
CATEGORY = "misc"


def library_on(text):
    """The [library] section switched on at ACTIVATION with small pages."""
    head, sep, rest = text.partition("[library]\n")
    assert sep, "no [library] section"
    section, sep2, tail = rest.partition("\n[")
    for key, value in (("enabled", "true"), ("activation_height", str(ACTIVATION)),
                       ("max_page_bytes", str(PAGE_BYTES))):
        section, count = re.subn(rf"(?m)^{key} = .*$", f"{key} = {value}", section)
        assert count == 1, key
    return head + sep + section + sep2 + tail


class LibraryNode(Node):
    def write_config(self):
        super().write_config()
        with open(self.config, encoding="utf-8") as f:
            text = f.read()
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(library_on(text))

    def json_of(self, *words):
        return json.loads(self.ok(*words))

    def mine_one(self):
        out = self.ok("mine", "1", timeout=600)
        [(height, block)] = MINED.findall(out)
        return int(height), block


def prepare_chain(args, node, blocks):
    """`blocks` mined blocks paying the wallet's only key, written into the node's directory."""
    fixture = os.path.join(os.path.dirname(os.path.abspath(args.orvd)), "orv-regtest-fixture")
    made = subprocess.run([fixture, node.config, str(blocks)], capture_output=True, text=True,
                          env=node.env, cwd=node.dir, timeout=300)
    assert made.returncode == 0, made.stderr
    return made.stdout.split()[0]


def test_post_comment_vote_edit_sync_and_validate(args):
    with TempDir() as work:
        a = LibraryNode(args.orvd, args.source_dir, work, "a")
        author = prepare_chain(args, a, 105)
        a.start()
        b = None
        try:
            listed = a.json_of("library-list")
            assert listed == {"activation_height": ACTIVATION, "active": False, "posts": []}, listed
            early = a.orvd("library-create", TITLE, CATEGORY, BODY)
            assert early.code == 1 and early.err == f"error: Library activates at block #{ACTIVATION}\n", early
            assert a.mine_one()[0] == 106
            listed = a.json_of("library-list")
            assert listed == {"activation_height": ACTIVATION, "active": True, "posts": []}, listed

            created = a.json_of("library-create", TITLE, CATEGORY, BODY)
            post_id = created["post_id"]
            assert created["txid"] == post_id and re.fullmatch(r"[0-9a-f]{64}", post_id), created
            stored = len(TITLE.strip().encode()) + len(CATEGORY) + len(BODY.strip().encode())
            assert created["protocol_fee_to_miner_atoms"] == 10000 + 100 * stored, created
            assert created["local_mempooltx"] == 1, created
            # Not mined yet: a comment on it is refused by admission and nothing is recorded.
            early = a.orvd("library-comment", post_id, "too early")
            assert early.code == 1 and "Library comment target post not found" in early.err, early
            height, _ = a.mine_one()
            assert height == 107

            comment = a.json_of("library-comment", post_id, "first! \u00e9\x07", "-")
            vote = a.json_of("library-vote", "POST", post_id, " Up ")
            edit = a.json_of("library-edit", "post", post_id, TITLE, "edited", BODY + " (edited)")
            assert comment["comment_id"] == comment["txid"], comment
            refused = a.orvd("library-vote", "post", post_id, "sideways")
            assert refused.code == 1, refused
            assert refused.err == "error: usage: library-vote <post|comment> <target-id> <up|down> [fee]\n", refused
            pool = a.mempool_txids()
            assert {comment["txid"], vote["txid"], edit["txid"]} <= pool, pool
            height, block = a.mine_one()
            assert height == 108

            listed = a.json_of("library-list")
            [post] = listed["posts"]
            assert post["id"] == post_id and post["author"] == author, post
            assert post["title"] == TITLE.strip() and post["category"] == "edited", post
            assert post["body"] == (BODY + " (edited)").strip(), post
            assert (post["upvotes"], post["downvotes"], post["comment_count"]) == (1, 0, 1), post
            assert (post["created_height"], post["edited_height"]) == (107, 108), post
            read = a.json_of("library-read", post_id)
            assert read["post"] == post, read
            [only] = read["comments"]
            assert only["body"] == "first! \u00e9\x07" and only["parent_comment_id"] is None, only
            assert only["id"] == comment["comment_id"] and only["depth"] == 0, only
            # Control characters reach the output escaped, other characters as themselves.
            raw = a.ok("library-read", post_id)
            assert "\\u001b" in raw and "\\u0007" in raw and "\u00e9" in raw and "\x1b" not in raw, raw
            log("  A lists and reads the post, its comment, vote and edit")

            b = LibraryNode(args.orvd, args.source_dir, work, "b", [a.address]).start()
            wait_same_tip([a, b], (height, block), "B to reach A's tip")
            assert b.json_of("library-list") == listed
            assert b.json_of("library-read", post_id) == read
            log("  B lists the same posts after syncing")
        finally:
            stop_all([n for n in (a, b) if n is not None])
        for node in (a, b):
            checked = node.orvd("validate")
            assert checked.code == 0, checked


if __name__ == "__main__":
    main([test_post_comment_vote_edit_sync_and_validate])
