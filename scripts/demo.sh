#!/usr/bin/env bash
# The main job: builds the module, starts the bundled demo game server and publishes a sample
# database with the producer, then runs the demo bot against both, with a second program watching
# and steering the game through the bot's local proxy. Installs what it needs.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

install_system_packages
VENV="$(primary_venv)"
build_wheel "$VENV" OFF
install_wheel "$VENV"
pip_install "$VENV" "websockets>=14"  # the watcher's WebSocket client
PRODUCER="$BUILD_DIR/quvo_producer"
DB=quvo_demo_$$
WORK="$(mktemp -d)"
SERVER_PID=""
WATCHER_PID=""

cleanup() {
  [[ -n "$WATCHER_PID" ]] && kill "$WATCHER_PID" 2>/dev/null || true
  [[ -n "$SERVER_PID" ]] && kill "$SERVER_PID" 2>/dev/null || true
  "$PRODUCER" --name "$DB" --remove >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

log "publishing a sample game database as '$DB'"
"$VENV/bin/python" tools/producer/sample_db.py "$WORK" --records 5000 >&2
args=()
for f in "$WORK"/*.json; do
  c="$(basename "$f" .json)"
  args+=(--collection "$c=$f")
  [[ "$c" == buildings || "$c" == units ]] && args+=(--index "$c=id")
done
"$PRODUCER" --name "$DB" --generation 1 --game-version demo-1.0 "${args[@]}"

log "starting the demo game server"
"$VENV/bin/python" -u examples/demo_server.py --port 0 --drop-after 4 > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q "demo game server on" "$WORK/server.log" 2>/dev/null && break
  sleep 0.1
done
URL="$(sed -nE 's/.*demo game server on (tcp:[^ ]+).*/\1/p' "$WORK/server.log" | head -1)"
[[ -n "$URL" ]] || { cat "$WORK/server.log"; exit 1; }

log "running the demo bot against $URL, and a local watcher on the bot's local proxy"
"$VENV/bin/python" examples/watcher.py --url-file "$WORK/proxy_url" --seconds 5 &
WATCHER_PID=$!
"$VENV/bin/python" examples/bot.py --url "$URL" --db "$DB" --seconds 6 --proxy-url-file "$WORK/proxy_url"
wait "$WATCHER_PID"
WATCHER_PID=""
log "what the game server received from the watcher, through the bot's connection"
grep -F "hello from the watcher" "$WORK/server.log" || { echo "the injected message never arrived" >&2; exit 1; }
