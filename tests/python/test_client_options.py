"""ClientCore construction: conversions, the four checks, derived values and properties."""

import math
import re

import pytest
import trustme

from quvo_client_linux import ClientCore

URL = "wss://game.example/ws"
TCP_URL = "tcp://x7q-game.example:2001"


def test_defaults():
    c = ClientCore(URL)
    assert (c.transport, c.ws_proxy, c.ws_proxy_token, c.ws_proxy_url) == ("websocket", False, None, None)
    assert (c.connected, c.dropped_events, c.dropped_raw) == (False, 0, 0)


@pytest.mark.parametrize(
    "url, force_ws, transport",
    [(TCP_URL, False, "tcp"), (TCP_URL, True, "websocket"), (URL, False, "websocket"),
     ("tcp://X7Q-upper:1", False, "websocket")],
)
def test_transport_kind(url, force_ws, transport):
    assert ClientCore(url, force_ws=force_ws).transport == transport


@pytest.mark.parametrize(
    "kwargs, exc, param",
    [
        ({"url": b"x"}, TypeError, "url"),
        ({"server_header": 1}, TypeError, "server_header"),
        ({"force_ws": 1}, TypeError, "force_ws"),
        ({"ws_proxy": None}, TypeError, "ws_proxy"),
        ({"ws_proxy_port": 65536}, OverflowError, "ws_proxy_port"),
        ({"ws_proxy_port": -1}, OverflowError, "ws_proxy_port"),
        ({"rpc_qsize": -1}, OverflowError, "rpc_qsize"),
        ({"rpc_qsize": 1.0}, TypeError, "rpc_qsize"),
        ({"max_retries": None}, TypeError, "max_retries"),
        ({"evt_qsize": 2**64}, OverflowError, "evt_qsize"),
        ({"connection_delay": "5"}, TypeError, "connection_delay"),
        ({"connection_delay": None}, TypeError, "connection_delay"),
        ({"stable_after": 10**400}, OverflowError, "stable_after"),
        ({"error_codes": [(1, "x")]}, TypeError, "error_codes"),
        ({"error_codes": {"1": "x"}}, TypeError, "error_codes"),
        ({"error_codes": {2**31: "x"}}, OverflowError, "error_codes"),
        ({"error_codes": {1: 2}}, TypeError, "error_codes"),
        ({"user_agents": "agent"}, TypeError, "user_agents"),
        ({"user_agents": ["a", 1]}, TypeError, "user_agents"),
        ({"ok_error_codes": "0"}, TypeError, "ok_error_codes"),
        ({"ok_error_codes": [2**31]}, OverflowError, "ok_error_codes"),
        ({"ok_error_codes": [1.5]}, TypeError, "ok_error_codes"),
        ({"connect_timeout": None}, TypeError, "connect_timeout"),
        ({"connect_timeout": "30"}, TypeError, "connect_timeout"),
        ({"tls_ca_pem": b"-----BEGIN CERTIFICATE-----"}, TypeError, "tls_ca_pem"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(kwargs, exc, param):
    kwargs = {"url": URL, **kwargs}
    with pytest.raises(exc) as info:
        ClientCore(**kwargs)
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert type(info.value) is exc  # a conversion error is the built-in type alone


def test_first_failing_conversion_wins():
    with pytest.raises(TypeError) as info:
        ClientCore(URL, server_header=1, force_ws=1)
    assert info.value.__notes__ == ["while processing 'server_header'"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing required argument 'url'"),
        ((URL,) * 22, {}, "takes at most 21 arguments"),
        ((URL,), {"bogus": 1}, "unexpected keyword argument 'bogus'"),
        ((URL,), {"url": URL}, "given by name ('url') and position (1)"),
    ],
)
def test_argument_matching(args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        ClientCore(*args, **kwargs)


def test_all_parameters_by_position():
    c = ClientCore(TCP_URL, "hdr", "user", None, "UA", "https://o.example", {1: "one"}, ["a"], 5, 6,
                   0.5, 1.5, 0, False, True, 0, "tok", 0.0, [0], 2.5, None)
    assert (c.transport, c.ws_proxy_token) == ("tcp", "tok")


RULE_DELAY = "connection delays must be > 0"
RULE_QSIZE = "rpc_qsize and evt_qsize must be >= 1"
RULE_STABLE = "stable_after must be a finite number >= 0"
RULE_TOKEN = "ws_proxy_token must be non-empty and URL-safe (A-Z a-z 0-9 - _ . ~)"
RULE_TIMEOUT = "connect_timeout must be > 0"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"rpc_qsize": 0, "connection_delay": 0}, RULE_QSIZE),
        ({"evt_qsize": 0}, RULE_QSIZE),
        ({"connection_delay": 0}, RULE_DELAY),
        ({"connection_delay": -1.0}, RULE_DELAY),
        ({"connection_max_delay": math.nan}, RULE_DELAY),
        ({"connection_delay": 0, "connect_timeout": 0}, RULE_DELAY),
        ({"connect_timeout": 0}, RULE_TIMEOUT),
        ({"connect_timeout": -1}, RULE_TIMEOUT),
        ({"connect_timeout": math.nan, "stable_after": -1}, RULE_TIMEOUT),
        ({"stable_after": math.inf}, RULE_STABLE),
        ({"stable_after": -1}, RULE_STABLE),
        ({"stable_after": math.nan}, RULE_STABLE),
        ({"ws_proxy_token": ""}, RULE_TOKEN),
        ({"ws_proxy_token": "a b"}, RULE_TOKEN),
        ({"ws_proxy_token": "tökén"}, RULE_TOKEN),
        ({"ws_proxy_token": "a/b", "ws_proxy": True}, RULE_TOKEN),
        ({"evt_qsize": 2**61}, "evt_qsize must be <= 2305843009213693951"),
    ],
)
def test_checks_in_order(kwargs, message):
    with pytest.raises(ValueError) as info:
        ClientCore(URL, **kwargs)
    assert info.value.args == (message,)
    assert info.value.kind == "InvalidOption"


@pytest.mark.parametrize(
    "kwargs",
    [
        {"connection_delay": 1e-9},
        {"stable_after": -0.0},
        {"stable_after": 0},
        {"ws_proxy_token": "Az09-_.~"},
        {"ok_error_codes": []},
        {"max_retries": 0},
        {"error_codes": {1: "one", -5: "neg"}},
        {"connection_delay": 3, "connection_max_delay": True},  # integers and bools are real numbers
        {"evt_qsize": 2**61 - 1},
        {"connect_timeout": 1e-3},
        {"connect_timeout": math.inf},
    ],
)
def test_accepted_values(kwargs):
    ClientCore(URL, **kwargs)


def test_token_generated_only_with_local_endpoint():
    a, b = ClientCore(URL, ws_proxy=True), ClientCore(URL, ws_proxy=True)
    for c in (a, b):
        assert c.ws_proxy is True
        assert re.fullmatch(r"[0-9a-f]{32}", c.ws_proxy_token)
    assert a.ws_proxy_token != b.ws_proxy_token
    assert ClientCore(URL, ws_proxy_token="given").ws_proxy_token is None
    assert ClientCore(URL, ws_proxy=True, ws_proxy_token="given").ws_proxy_token == "given"


@pytest.mark.parametrize(
    "prop", ["connected", "transport", "ws_proxy", "ws_proxy_url", "ws_proxy_token", "dropped_events", "dropped_raw"]
)
def test_properties_are_read_only(prop):
    c = ClientCore(URL)
    with pytest.raises(AttributeError):
        setattr(c, prop, 1)


def test_property_docstrings():
    assert ClientCore.dropped_events.__doc__ == "Events dropped because the Python consumer was too slow."
    assert ClientCore.dropped_raw.__doc__ == "Raw frames dropped because recv_raw() was not keeping up."
    assert ClientCore.ws_proxy_url.__doc__ == (
        "Full URL including the token, available while run() is active\n"
        "(with ws_proxy_port=0 it contains the port actually chosen)."
    )


def test_tls_ca_pem_is_checked_at_construction_and_never_shown():
    ca = trustme.CA()
    cert = ca.cert_pem.bytes().decode()
    key = ca.private_key_pem.bytes().decode()
    corrupt = cert.replace(cert.splitlines()[3], "*" * 64)
    for text, message in [
        ("", "tls_ca_pem: no PEM certificate found$"),
        ("/etc/ssl/certs/ca-certificates.crt", "tls_ca_pem: no PEM certificate found$"),  # text, not a file
        (key, "tls_ca_pem: PEM block 1 is a '(EC )?PRIVATE KEY', not a certificate$"),
        (cert + key, "tls_ca_pem: PEM block 2 is a '(EC )?PRIVATE KEY', not a certificate$"),
        (corrupt, "tls_ca_pem: PEM block 1 cannot be read: "),
    ]:
        with pytest.raises(ValueError) as info:
            ClientCore(URL, tls_ca_pem=text)
        assert re.match(message, info.value.args[0]) and info.value.kind == "InvalidOption", info.value
    plain = repr(ClientCore(URL))
    assert repr(ClientCore(URL, tls_ca_pem=cert)) == plain
    assert repr(ClientCore(URL, tls_ca_pem="# a bundle's comment\n" + cert + trustme.CA().cert_pem.bytes().decode()))\
        == plain
