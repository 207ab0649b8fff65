"""Many clients in one process: each runs its own session and RPCs against one server, and
all of them stop cleanly."""

import asyncio

from client_harness import WAIT, tcp_url
from quvo_client_linux import ClientCore

CLIENTS, CALLS = 50, 20


async def echo_handler(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
    # Answers every "%xt%{header}%{cmd}%1%{json}%" with "%xt%{cmd}%1%0%{json}%".
    try:
        while True:
            text = (await reader.readuntil(b"\0"))[:-1].decode()
            fields = text.split("%", 5)
            if fields[1] == "xt" and len(fields) == 6:
                writer.write(f"%xt%{fields[3]}%1%0%{fields[5]}\0".encode())
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def test_fifty_clients_with_concurrent_rpcs():
    server = await asyncio.start_server(echo_handler, "127.0.0.1", 0)
    url = tcp_url(server.sockets[0].getsockname()[1])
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
        server.close()
        await server.wait_closed()
