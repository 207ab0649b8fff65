#!/usr/bin/env bash
# wss:// side by side: small events per second (bench/client_compare.py --tls) and the time to
# "connected" through an HTTPS proxy (bench/connect_time.py --tls), ClientCore against the
# `websockets` client over Python's ssl. Both trust a CA made here (build/bench-pki), ClientCore
# through `tls_ca_pem`, with the wheel the set-up installed (built first if there is none).
# Arguments go to client_compare.py.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
cd "$ROOT"

PKI="$ROOT/build/bench-pki"
if [[ ! -f "$PKI/server.pem" ]]; then
  log "making the benchmark CA and a certificate for localhost and 127.0.0.1"
  mkdir -p "$PKI"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$PKI/ca.key" -out "$PKI/ca.crt" -days 3650 -subj "/CN=quvo bench CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req "${ec[@]}" -keyout "$PKI/server.key" -out "$PKI/server.csr" -subj "/CN=localhost" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n' \
    > "$PKI/server.ext"
  openssl x509 -req -in "$PKI/server.csr" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" -CAcreateserial -days 3650 \
    -extfile "$PKI/server.ext" -out "$PKI/server.crt" 2>/dev/null
  cat "$PKI/server.crt" "$PKI/server.key" > "$PKI/server.pem"
fi

VENV="$(primary_venv)"
if ! "$VENV/bin/python" -c "import quvo_client_linux" 2>/dev/null; then
  build_wheel "$VENV" OFF
  install_wheel "$VENV"
fi
install_requirements "$VENV" bench
pip_install "$VENV" python-socks

log "wss events per second"
"$VENV/bin/python" bench/client_compare.py --baseline websockets --transport ws --tls "$PKI" "$@"
log "time to connected, with an HTTPS proxy"
"$VENV/bin/python" bench/connect_time.py --tls "$PKI"
