"""Tip long polls beside other requests on `orvd rpc-api` and on the RPC server of `orvd node`:
with more long polls waiting than the machine has cores, a status request is still answered at
once, and none of the long polls answers before its wait is over."""

import os
import select
import socket

from framework import TempDir, main
from rpc_support import PATIENCE, TOKEN, Regtest, RpcApi, RpcNode


def polls_leave_the_server_free(server):
    tip = server.get("/rpc/v1/status")["tip_hash"]
    waiting = []
    try:
        for _ in range((os.cpu_count() or 1) + 2):
            poll = socket.create_connection(("127.0.0.1", server.port), timeout=PATIENCE)
            poll.sendall((f"GET /rpc/v1/events/tip?after={tip}&wait_ms=30000 HTTP/1.1\r\n"
                          f"R-IVI-VIR-Urevi: {TOKEN}\r\n\r\n").encode())
            waiting.append(poll)
        status = server.get("/rpc/v1/status")
        assert status["tip_hash"] == tip, status
        answered = select.select(waiting, [], [], 0)[0]
        assert not answered, f"{len(answered)} long polls answered before their wait was over"
    finally:
        for poll in waiting:
            poll.close()


def edits():
    # Room for every long poll within one address's share of the slots.
    return {"max_connections": str(4 * ((os.cpu_count() or 1) + 4))}


def test_standalone_server_answers_beside_long_polls(args):
    with TempDir() as work:
        with RpcApi(args, Regtest(args, work, rpc_edits=edits())) as server:
            polls_leave_the_server_free(server)


def test_node_server_answers_beside_long_polls(args):
    with TempDir() as work:
        with RpcNode(args, Regtest(args, work, rpc_edits=edits())) as node:
            polls_leave_the_server_free(node)


if __name__ == "__main__":
    main([test_standalone_server_answers_beside_long_polls,
          test_node_server_answers_beside_long_polls])
