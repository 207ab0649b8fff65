#!/usr/bin/env bash
# wss:// side by side: small events per second (bench/client_compare.py --tls) and the time to
# "connected" through an HTTPS proxy (bench/connect_time.py --tls), ClientCore against the
# `websockets` client over Python's ssl. ClientCore trusts only its compiled-in roots and nothing
# at run time can add one, so this builds a second wheel (build/bench-tls) whose roots are a CA
# made here (build/bench-pki) and installs it into a venv of its own (.venv-bench-tls). The
# release wheel and the project's venvs are not touched. Arguments go to client_compare.py.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
cd "$ROOT"

PKI="$ROOT/build/bench-pki"
if [[ ! -f "$PKI/server.pem" ]]; then
  log "making the benchmark CA and a certificate for localhost and 127.0.0.1"
  mkdir -p "$PKI/roots"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$PKI/ca.key" -out "$PKI/ca.crt" -days 3650 -subj "/CN=quvo bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$PKI/server.key" -out "$PKI/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n' \
    > "$PKI/server.ext"
  openssl x509 -req -in "$PKI/server.csr" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" -CAcreateserial -days 3650 \
    -extfile "$PKI/server.ext" -out "$PKI/server.crt" 2>/dev/null
  cat "$PKI/server.crt" "$PKI/server.key" > "$PKI/server.pem"
  cp "$PKI/ca.crt" "$PKI/roots/bench-ca.crt"
fi

VENV="$ROOT/.venv-bench-tls"
if [[ ! -x "$VENV/bin/python" ]]; then
  "$(find_python 3.12)" -m venv "$VENV"
fi
install_requirements "$VENV" build
install_requirements "$VENV" test
log "building the benchmark wheel (roots: the benchmark CA only)"
rm -rf "$ROOT/build/bench-tls-dist"
"$VENV/bin/python" -m pip wheel -q --no-build-isolation --no-deps -w "$ROOT/build/bench-tls-dist" "$ROOT" \
  -C build-dir="$ROOT/build/bench-tls" -C cmake.define.QUVO_BUILD_TESTS=OFF \
  -C cmake.define.QUVO_ROOTS="$PKI/roots" -C "cmake.define.QUVO_ROOTS_VERSION=quvo bench CA" >&2
pip_install "$VENV" --force-reinstall --no-deps "$(ls "$ROOT"/build/bench-tls-dist/quvo_client_linux-*.whl | head -1)"
pip_install "$VENV" python-socks

log "wss events per second"
"$VENV/bin/python" bench/client_compare.py --baseline websockets --transport ws --tls "$PKI" "$@"
log "time to connected, with an HTTPS proxy"
"$VENV/bin/python" bench/connect_time.py --tls "$PKI"
