"""Type information for the quvo_client_linux extension module."""

import asyncio
from collections.abc import AsyncIterator, Sequence
from types import GenericAlias, TracebackType
from typing import Any, Literal, Self, TypeAlias, TypeVar, final


__all__ = [
    "ClientCore",
    "SHMClient",
    "init_runtime",
    "ClientError",
    "ClientConnectionError",
    "ClientValueError",
    "ClientRuntimeError",
    "ClientOSError",
]
__version__: str

_T = TypeVar("_T")
_T_co = TypeVar("_T_co", covariant=True)

# (command, status, error_code, description, payload): see ClientCore.recv_event.
_Event: TypeAlias = tuple[str, int, int, str, Any]
_RpcRejection: TypeAlias = tuple[Literal["__quvo_rpc_rejected__"], int, int, str]
_LifecycleNotice: TypeAlias = (
    tuple[Literal["connected"], None]
    | tuple[Literal["disconnected"], str]
    | tuple[Literal["stopped"], None]
)

@final
class Receive(asyncio.Future[_T_co]):  # type: ignore[type-var]  # covariant, as asyncio.Task is
    """What the receives return: an asyncio.Future of the running loop that takes its item from
    the client's queue. Awaited directly, it takes the item when the awaiting task resumes, so a
    wait given up in any way takes nothing; used as a Future otherwise (asyncio.wait, gather,
    shield, callbacks), it completes on its own and holds its item from then on."""

    def throw(
        self,
        typ: type[BaseException] | BaseException,
        val: object = None,
        tb: TracebackType | None = None,
        /,
    ) -> Any:
        """How a task's cancellation reaches a receive it awaits: it is cancelled, takes nothing."""
    def close(self) -> None:
        """Ends an await of the receive, which is cancelled and takes nothing."""

@final
class ReceiveIterator(AsyncIterator[_T]):
    """An async iterator over one of a client's queues (events(), raw(), lifecycle())."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Receive[_T]: ...
    def __class_getitem__(cls, item: Any, /) -> GenericAlias: ...

class ClientError(Exception):
    """The base of every exception raised for one of the client's error kinds; also an instance
    of the built-in type its kind is raised as. Argument conversion errors and send_rpc's
    TimeoutError are plain built-in exceptions."""

    kind: str
    """The kind's name, such as "UrlNoHost", "NotConnected" or "RetriesExhausted"."""

class ClientConnectionError(ClientError, ConnectionError):
    """A ClientError raised as ConnectionError."""

class ClientValueError(ClientError, ValueError):
    """A ClientError raised as ValueError."""

class ClientRuntimeError(ClientError, RuntimeError):
    """A ClientError raised as RuntimeError."""

class ClientOSError(ClientError, OSError):
    """A ClientError raised as OSError."""

def init_runtime(worker_threads: int = 2, max_blocking_threads: int = 16) -> None:
    """Configure the shared runtime before its first use (either count at most 1024)."""

@final
class ClientCore:
    """A long-lived, self-reconnecting client of one game server (see help(ClientCore))."""

    def __new__(
        cls,
        url: str,
        server_header: str | None = None,
        username: str | None = None,
        proxy: str | None = None,
        user_agent: str | None = None,
        origin: str | None = None,
        error_codes: dict[int, str] | None = None,
        user_agents: Sequence[str] | None = None,
        rpc_qsize: int = 20000,
        evt_qsize: int = 20000,
        connection_delay: float = 5.0,
        connection_max_delay: float = 60.0,
        max_retries: int = 50,
        force_ws: bool = False,
        ws_proxy: bool = False,
        ws_proxy_port: int = 8765,
        ws_proxy_token: str | None = None,
        stable_after: float = 60.0,
        ok_error_codes: Sequence[int] | None = None,
        connect_timeout: float = 30.0,
        tls_ca_pem: str | None = None,
    ) -> Self: ...
    @property
    def connected(self) -> bool:
        """True while a session with the server is established."""
    @property
    def transport(self) -> Literal["websocket", "tcp"]:
        """'websocket' or 'tcp', fixed at construction."""
    @property
    def ws_proxy(self) -> bool:
        """True when the client was made with ws_proxy=True."""
    @property
    def ws_proxy_url(self) -> str | None:
        """Full URL including the token, available while run() is active
        (with ws_proxy_port=0 it contains the port actually chosen)."""
    @property
    def ws_proxy_token(self) -> str | None:
        """The local endpoint's token (given or generated); None without ws_proxy."""
    @property
    def dropped_events(self) -> int:
        """Events dropped because the Python consumer was too slow."""
    @property
    def dropped_raw(self) -> int:
        """Raw frames dropped because recv_raw() was not keeping up."""
    def run(self) -> asyncio.Future[None]:
        """Connects and keeps the client connected until shutdown()."""
    def send(self, message: str) -> asyncio.Future[None]: ...
    def send_message(self, parts: Sequence[str]) -> asyncio.Future[None]: ...
    def send_raw_message(self, command: str, data: Sequence[str]) -> asyncio.Future[None]: ...
    def send_json_message(self, command: str, data: Any) -> asyncio.Future[None]: ...
    def send_xml_message(self, t: str, action: str, r: str, data: str) -> asyncio.Future[None]: ...
    def send_rpc(
        self,
        command: str,
        data: Any = None,
        expect: str | None = None,
        sync: bool = True,
        timeout: float = 5.0,
    ) -> asyncio.Future[dict[str, Any] | _RpcRejection | bool | Any]:
        """Sends a %xt% JSON request and waits for the reply of the same (or `expect`) command."""
    def recv_event(self) -> Receive[_Event]:
        """The next (command, status, error_code, description, payload) event."""
    def recv_raw(self) -> Receive[str]:
        """The next inbound message text, as received."""
    def recv_event_batch(self, max_count: int) -> Receive[list[_Event]]:
        """Up to max_count queued events at once; waits only while none is queued."""
    def recv_raw_batch(self, max_count: int) -> Receive[list[str]]:
        """Up to max_count queued raw frames at once; waits only while none is queued."""
    def recv_lifecycle(self) -> Receive[_LifecycleNotice]:
        """The next ('connected', None), ('disconnected', reason) or ('stopped', None)."""
    def events(self) -> ReceiveIterator[_Event]:
        """Async iterator over the events; ends once the client has stopped and none is queued."""
    def raw(self) -> ReceiveIterator[str]:
        """Async iterator over the raw frames; ends once the client has stopped and none is queued."""
    def lifecycle(self) -> ReceiveIterator[_LifecycleNotice]:
        """Async iterator over the lifecycle notices; ends after ("stopped", None)."""
    def stats(self) -> dict[str, Any]:
        """A snapshot of the client's counters (see help(ClientCore.stats))."""
    def set_handler_commands(self, commands: Sequence[str]) -> asyncio.Future[None]: ...
    def disconnect_session(self, failed: bool = False) -> asyncio.Future[None]: ...
    def shutdown(self) -> asyncio.Future[None]: ...
    def set_projection(self, command: str, fields: Sequence[str] | None = None) -> None:
        """Keep only these fields of `command`'s payload: dotted keys, arrays are
        traversed. `fields=None` removes the projection.
        Applies to everything received for that command: RPC replies and events."""
    def __aenter__(self) -> asyncio.Future[Self]:
        """Starts run() in the background and returns the client once it has connected;
        raises why when the run ends first."""
    def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> asyncio.Future[None]:
        """Calls shutdown() and waits for the run to end; raises ConnectionError when the run
        had given up, unless the block raised."""

@final
class SHMClient:
    """A read-only, zero-copy view of a game database published in shared memory."""

    def __new__(cls, shm_name: str) -> Self: ...
    def generation(self) -> asyncio.Future[int]: ...
    def collections(self) -> asyncio.Future[list[str]]: ...
    def index_field(self, collection: str) -> asyncio.Future[str | None]:
        """Field the collection is indexed by, or None."""
    def version(self) -> asyncio.Future[str]: ...
    def query(
        self,
        collection: str,
        where_clause: str | None = None,
        limit: int | None = None,
        offset: int = 0,
        select: Sequence[str] | None = None,
        return_field: str | None = None,
    ) -> asyncio.Future[list[Any]]:
        """The records that match where_clause (operators: $eq $ne $in $gt $gte $lt $lte
        $contains $startswith $endswith), in stored order."""
    def find_one(
        self,
        collection: str,
        where_clause: str | None = None,
        select: Sequence[str] | None = None,
        return_field: str | None = None,
    ) -> asyncio.Future[Any | None]: ...
    def find_by_id(self, collection: str, id: int) -> asyncio.Future[Any | None]:
        """O(log n) lookup through the producer's index. None if not found."""
