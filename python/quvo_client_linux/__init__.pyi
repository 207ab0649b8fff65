"""Type information for the quvo_client_linux extension module."""

import asyncio
from collections.abc import Sequence
from typing import Any, Literal, TypeAlias

__all__ = ["ClientCore", "SHMClient", "init_runtime"]
__version__: str

JSONValue: TypeAlias = (
    None | bool | int | float | str | list["JSONValue"] | dict[str, "JSONValue"]
)
Event: TypeAlias = tuple[str, int, int, str, Any]
RpcRejection: TypeAlias = tuple[Literal["__quvo_rpc_rejected__"], int, int, str]
LifecycleNotice: TypeAlias = (
    tuple[Literal["connected"], None]
    | tuple[Literal["disconnected"], str]
    | tuple[Literal["stopped"], None]
)

def init_runtime(worker_threads: int = 2, max_blocking_threads: int = 16) -> None:
    """Configure the shared runtime before its first use (either count at most 1024)."""

class ClientCore:
    def __init__(
        self,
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
    ) -> None: ...
    @property
    def connected(self) -> bool: ...
    @property
    def transport(self) -> Literal["websocket", "tcp"]: ...
    @property
    def ws_proxy(self) -> bool: ...
    @property
    def ws_proxy_url(self) -> str | None:
        """Full URL including the token, available while run() is active
        (with ws_proxy_port=0 it contains the port actually chosen)."""
    @property
    def ws_proxy_token(self) -> str | None: ...
    @property
    def dropped_events(self) -> int:
        """Events dropped because the Python consumer was too slow."""
    @property
    def dropped_raw(self) -> int:
        """Raw frames dropped because recv_raw() was not keeping up."""
    def run(self) -> asyncio.Future[None]: ...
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
    ) -> asyncio.Future[dict[str, Any] | RpcRejection | bool | Any]: ...
    def recv_event(self) -> asyncio.Future[Event]: ...
    def recv_raw(self) -> asyncio.Future[str]: ...
    def recv_event_batch(self, max_count: int) -> asyncio.Future[list[Event]]:
        """Up to max_count queued events at once; waits only while none is queued."""
    def recv_raw_batch(self, max_count: int) -> asyncio.Future[list[str]]:
        """Up to max_count queued raw frames at once; waits only while none is queued."""
    def recv_lifecycle(self) -> asyncio.Future[LifecycleNotice]: ...
    def set_handler_commands(self, commands: Sequence[str]) -> asyncio.Future[None]: ...
    def disconnect_session(self, failed: bool = False) -> asyncio.Future[None]: ...
    def shutdown(self) -> asyncio.Future[None]: ...
    def set_projection(self, command: str, fields: Sequence[str] | None = None) -> None:
        """Keep only these fields of `command`'s payload: dotted keys, arrays are
        traversed (see extract). `fields=None` removes the projection.
        Applies to everything received for that command: RPC replies and events."""

class SHMClient:
    def __init__(self, shm_name: str) -> None: ...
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
        """await client.query("buildings", '{"group":"Tower"}', 100)

        `limit=None` now means ALL matches (it used to silently mean 100)."""
    def find_one(
        self,
        collection: str,
        where_clause: str | None = None,
        select: Sequence[str] | None = None,
        return_field: str | None = None,
    ) -> asyncio.Future[Any | None]: ...
    def find_by_id(self, collection: str, id: int) -> asyncio.Future[Any | None]:
        """O(log n) lookup through the producer's index. None if not found."""
