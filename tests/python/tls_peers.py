"""TLS servers on 127.0.0.1 with `trustme` certificates, for the handshakes the built-in roots
must refuse (a game server or an HTTPS proxy alike)."""

import contextlib
import socket
import ssl
import threading

import trustme

from gamepeer import WAIT


@contextlib.contextmanager
def tls_server(context: ssl.SSLContext | None):
    """A TLS server on 127.0.0.1 (or, without a context, one that closes right after the
    ClientHello arrives). Blocking sockets in a thread: an asyncio TLS server drops the alert
    that tells the client why its handshake failed."""
    listener = socket.create_server(("127.0.0.1", 0))

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn, contextlib.suppress(OSError):
                conn.settimeout(WAIT)
                if context is None:
                    # All of the ClientHello: closing with unread bytes would reset, not end, the stream.
                    conn.recv(65536)
                else:
                    context.wrap_socket(conn, server_side=True).close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()
        thread.join(WAIT)


def server_context(ca: trustme.CA, *, version: ssl.TLSVersion | None = None) -> ssl.SSLContext:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ca.issue_cert("localhost", "127.0.0.1").configure_cert(ctx)
    if version is not None:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ctx.maximum_version = version
    return ctx


# What each failing server makes the client say after "TLS handshake with {party} failed: ".
HANDSHAKE_FAILURES = {
    "unknown issuer": "certificate verify failed: unable to get local issuer certificate",
    "eof": "tls handshake eof",
    "tls 1.1 only": "tlsv1 alert protocol version",
}


def failing_context(kind: str) -> ssl.SSLContext | None:
    """The server side of one of HANDSHAKE_FAILURES (None: the server that hangs up)."""
    ca = trustme.CA()
    if kind == "unknown issuer":
        return server_context(ca)
    if kind == "tls 1.1 only":
        import pytest
        try:
            return server_context(ca, version=ssl.TLSVersion.TLSv1_1)
        except (ValueError, ssl.SSLError):
            pytest.skip("this Python's OpenSSL cannot serve TLS 1.1")
    return None
