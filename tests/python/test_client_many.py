"""Many clients in one process: each runs its own session and RPCs against one server process,
and all of them stop cleanly."""

import asyncio

from client_harness import WAIT
from gamepeer import server_process
from quvo_client_linux import ClientCore

CLIENTS, CALLS = 50, 20


async def test_fifty_clients_with_concurrent_rpcs(transport):
    # The game peer in its own process, answering every request with its payload.
    with server_process("--echo", "--transports", transport) as urls:
        await many_clients(urls[transport])


async def many_clients(url: str):
    clients = [ClientCore(url, server_header=f"h{i}", connection_delay=0.01, max_retries=3) for i in range(CLIENTS)]
    runs = [asyncio.ensure_future(c.run()) for c in clients]
    try:
        for c in clients:
            assert await asyncio.wait_for(c.recv_lifecycle(), WAIT) == ("connected", None)

        async def calls(i: int, c: ClientCore):
            return await asyncio.gather(*(c.send_rpc(f"c{j}", {"client": i, "call": j}) for j in range(CALLS)))

        results = await asyncio.wait_for(asyncio.gather(*(calls(i, c) for i, c in enumerate(clients))), 30)
        for i, per_client in enumerate(results):
            assert per_client == [{"call": j, "client": i} for j in range(CALLS)]

        await asyncio.gather(*(c.shutdown() for c in clients))
        assert await asyncio.wait_for(asyncio.gather(*runs), WAIT) == [None] * CLIENTS
        for c in clients:
            assert not c.connected
            notices = [await asyncio.wait_for(c.recv_lifecycle(), WAIT) for _ in range(2)]
            assert notices == [("disconnected", "connection closed"), ("stopped", None)]
    finally:
        for t in runs:
            t.cancel()
