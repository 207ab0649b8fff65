"""Time from starting a connection to "connected", ClientCore against a client on the
`websockets` package, side by side in one run: directly, through a local SOCKS5 proxy and
through a local HTTP proxy (pproxy processes), to one game-server process's WebSocket side.

Usage:
    python bench/connect_time.py [--connects 200] [--rounds 3] [--tls PKI_DIR]

With `--tls` the game server speaks wss:// (PKI_DIR/server.pem) and an HTTPS proxy joins the
routes (pproxy over TLS with the same certificate); both clients trust PKI_DIR/ca.crt, ClientCore
through `tls_ca_pem` (bench/wss_compare.sh makes the PKI).

ClientCore is timed from `run()` to its ("connected", None) notice (URL and proxy parsing,
name lookup, the proxy's handshake, the upgrade, and the notice reaching asyncio); the
`websockets` client from `connect(..., proxy=...)` to its return (its SOCKS support needs the
python-socks package). The two clients' connects alternate, so both meet the same background
load; the median of each round's median is shown; lower is better, the goal is a ratio <= 1.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import re
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from gamepeer import server_process  # noqa: E402


@contextlib.contextmanager
def pproxy(listen: str, certfile: str | None = None):
    tls = ["--ssl", certfile] if certfile else []
    proc = subprocess.Popen([sys.executable, "-u", "-m", "pproxy", "-l", f"{listen}://127.0.0.1:0", *tls],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        for _ in range(50):
            m = re.search(r"127\.0\.0\.1:(\d+)", proc.stdout.readline())
            if m:
                yield int(m.group(1))
                break
        else:
            raise RuntimeError("pproxy did not start")
    finally:
        proc.terminate()
        proc.wait(10)


async def core_once(url: str, proxy: str | None) -> float:
    from quvo_client_linux import ClientCore

    client = ClientCore(url, proxy=proxy, max_retries=1, tls_ca_pem=TRUSTED_PEM)
    t0 = time.perf_counter()
    run = asyncio.ensure_future(client.run())
    kind, reason = await asyncio.wait_for(client.recv_lifecycle(), 10)
    elapsed = time.perf_counter() - t0
    if kind != "connected":
        raise RuntimeError(f"could not connect: {reason}")
    await client.shutdown()
    await asyncio.wait_for(run, 10)
    return elapsed


TRUSTING = None  # the `websockets` client's ssl context with --tls
TRUSTED_PEM = None  # ClientCore's tls_ca_pem with --tls


async def websockets_once(url: str, proxy: str | None) -> float:
    import websockets.speedups  # noqa: F401
    from websockets.asyncio.client import connect

    options = {}
    if url.startswith("wss:"):
        options["ssl"] = TRUSTING
    if proxy and proxy.startswith("https:"):
        options["proxy_ssl"] = TRUSTING
    t0 = time.perf_counter()
    ws = await connect(url, compression="deflate", ping_interval=None, proxy=proxy, **options)
    elapsed = time.perf_counter() - t0
    await ws.close()
    return elapsed


async def paired_ms(url: str, proxy: str | None, n: int) -> dict[str, float]:
    """Median ms of each client, their connects interleaved so that both meet the same load."""
    clients = {"websockets": websockets_once, "core": core_once}
    samples: dict[str, list[float]] = {k: [] for k in clients}
    for once in clients.values():
        await once(url, proxy)  # warm-up: imports, the runtime, the first lookup
    for i in range(n):
        for kind in clients if i % 2 == 0 else list(clients)[::-1]:
            samples[kind].append(await clients[kind](url, proxy))
    return {k: statistics.median(v) * 1000 for k, v in samples.items()}


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--connects", type=int, default=200)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--tls", metavar="PKI_DIR")
    args = p.parse_args(argv)
    clients = ["websockets", "core"]
    server_args = ["--transports", "ws"]
    certfile = None
    if args.tls:
        import ssl

        global TRUSTING, TRUSTED_PEM
        TRUSTING = ssl.create_default_context(cafile=str(Path(args.tls) / "ca.crt"))
        TRUSTED_PEM = (Path(args.tls) / "ca.crt").read_text()
        certfile = str(Path(args.tls) / "server.pem")
        server_args += ["--certfile", certfile]
    with contextlib.ExitStack() as stack:
        urls = stack.enter_context(server_process(*server_args))
        socks = stack.enter_context(pproxy("socks5"))
        http = stack.enter_context(pproxy("http"))
        # A name for the proxy to resolve (and, over TLS, for the certificate to name).
        url = urls["ws"].replace("ws://127.0.0.1", "wss://localhost" if args.tls else "ws://localhost")
        routes = {"direct": None, "socks5": f"socks5://127.0.0.1:{socks}", "http": f"http://127.0.0.1:{http}"}
        if args.tls:
            routes["https"] = f"https://127.0.0.1:{stack.enter_context(pproxy('http+ssl', certfile))}"
        figures: dict[tuple[str, str], list[float]] = {}
        for r in range(args.rounds):
            for route, proxy in routes.items():
                for kind, ms in asyncio.run(paired_ms(url, proxy, args.connects)).items():
                    figures.setdefault((route, kind), []).append(ms)
                    print(f"round {r + 1} {route:>7} {kind:>10}: {ms:.3f} ms", file=sys.stderr)
    print(f"to {url}")
    print(f"{'ms to connected':<18}{'websockets':>12}{'core':>10}{'ratio':>8}")
    for route in routes:
        base, core = (statistics.median(figures[(route, k)]) for k in clients)
        print(f"{route:<18}{base:>12.3f}{core:>10.3f}{core / base:>8.2f}  goal <=1{'' if core <= base else '  missed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
