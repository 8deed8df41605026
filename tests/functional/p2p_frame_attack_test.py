"""`orvd node` under the frame flood one host can send it: eight connections, each from a
loopback address of its own, send a well-formed message of the largest frame the node takes,
all at once. The node must decode them within its memory bound and meanwhile adopt the block
an honest peer mines. The node's peak resident memory, printed against the bytes of the eight
frames, must stay within PEAK_RSS_BOUND times them."""

import socket
import threading

from framework import TempDir, main, peak_rss_bytes, sanitized
from main_road import Node, wait_for

ATTACKERS = 8
FRAME_BYTES = 33554432  # the regtest config's max_message_bytes, the line feed included
# The node's peak resident memory may be at most this many times the bytes of the frames. A
# sanitizer's quarantine and shadow memory are no part of the node's, so there the figure is
# only printed.
PEAK_RSS_BOUND = 4


def largest_frame():
    """A tx message of exactly FRAME_BYTES bytes: one input whose script is a list of small
    numbers, the costliest shape a decoder can be sent."""
    head = ('{"type":"tx","tx":{"version":1,"inputs":[{"previous_output":{"txid":"' + "00" * 32 +
            '","vout":0},"signature_script":[').encode()
    tail = b'],"sequence":0}],"outputs":[],"locktime":0}}\n'
    room = FRAME_BYTES - len(head) - len(tail)
    # "7,7,...,7" has an odd length; a two-digit first element makes it even.
    body = (b"7" if room % 2 else b"17") + b",7" * ((room - 1) // 2 if room % 2 else (room - 2) // 2)
    frame = head + body + tail
    assert len(frame) == FRAME_BYTES, len(frame)
    return frame


class Attacker:
    """One connection that sends the frame and then a ping, and reads everything the node
    says; done once the node answered the ping (the frame was taken) or hung up."""

    def __init__(self, address, source, frame, nonce):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=60, source_address=(source, 0))
        self.nonce = nonce
        self.done = threading.Event()
        self.answered = False
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._send, args=(frame,), daemon=True).start()

    def _send(self, frame):
        try:
            self.sock.sendall(frame)
            self.sock.sendall(b'{"type":"ping","nonce":%d}\n' % self.nonce)
        except OSError:
            self.done.set()

    def _read(self):
        pong = b'"nonce":%d' % self.nonce
        seen = b""
        try:
            while True:
                data = self.sock.recv(1 << 16)
                if not data:
                    break
                seen = (seen + data)[-4096:]
                if b'"pong"' in seen and pong in seen:
                    self.answered = True
                    break
        except OSError:
            pass
        self.done.set()

    def close(self):
        self.sock.close()


def test_frame_flood_keeps_memory_bounded_and_an_honest_block_adopted(args):
    with TempDir() as work:
        a = Node(args.orvd, args.source_dir, work, "a").start()
        b = Node(args.orvd, args.source_dir, work, "b", bootnodes=[a.address]).start()
        try:
            wait_for("B to know A's tip", lambda: b.tip() == a.tip())
            before = peak_rss_bytes(a.proc.pid)
            frame = largest_frame()
            attackers = [Attacker(a.address, f"127.0.0.{10 + i}", frame, 1000 + i) for i in range(ATTACKERS)]
            # The honest peer mines while the frames are still arriving and being decoded.
            mined = b.orvd("mine", "1", timeout=600)
            assert mined.code == 0, mined
            tip = b.tip()
            wait_for("A to adopt B's block", lambda: a.tip() == tip)
            for attacker in attackers:
                assert attacker.done.wait(180), "the node neither took a frame nor hung up"
                attacker.close()
            assert a.running(), a.stderr_tail()
            peak = peak_rss_bytes(a.proc.pid)
            sent = ATTACKERS * FRAME_BYTES
            print(f"figure: peak RSS {peak / 2**20:.0f} MiB with {ATTACKERS} frames of "
                  f"{FRAME_BYTES / 2**20:.0f} MiB ({sent / 2**20:.0f} MiB), {peak / sent:.2f}x their "
                  f"bytes; {before / 2**20:.0f} MiB before; {sum(x.answered for x in attackers)} "
                  f"of {ATTACKERS} frames answered")
            if not sanitized(args.orvd):
                assert peak <= PEAK_RSS_BOUND * sent, f"peak RSS above {PEAK_RSS_BOUND}x the frames"
            # The honest peer is still served after the flood.
            assert b.tip() == a.tip()
        finally:
            b.stop()
            a.stop()


if __name__ == "__main__":
    main([test_frame_flood_keeps_memory_bounded_and_an_honest_block_adopted])
