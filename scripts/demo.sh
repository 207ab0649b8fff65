#!/usr/bin/env bash
# The main job: builds the module, starts the bundled demo game server and publishes a sample
# database with the producer, then runs the demo bot against both, with `python -m
# quvo_client_linux watch` beside it watching and steering the game through the bot's local
# proxy. Installs what it needs.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

install_system_packages
VENV="$(primary_venv)"
build_wheel "$VENV" OFF
install_wheel "$VENV"
PRODUCER="$BUILD_DIR/quvo_producer"
DB=quvo_demo_$$
WORK="$(mktemp -d)"
SERVER_PID=""
BOT_PID=""
WATCH_PID=""

cleanup() {
  [[ -n "$WATCH_PID" ]] && kill "$WATCH_PID" 2>/dev/null || true
  [[ -n "$BOT_PID" ]] && kill "$BOT_PID" 2>/dev/null || true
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
"$VENV/bin/python" -u examples/demo_server.py --port 0 --ws --drop-after 4 > "$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q "demo game server on" "$WORK/server.log" 2>/dev/null && break
  sleep 0.1
done
# The WebSocket side (compressed, as a browser's game server would answer); the plain-TCP URL
# it prints too works the same with the bot.
URL="$(grep -oE 'ws://[^ ]+' "$WORK/server.log" | head -1)"
[[ -n "$URL" ]] || { cat "$WORK/server.log"; exit 1; }

log "running the demo bot against $URL, and a watch on the bot's local proxy"
"$VENV/bin/python" examples/bot.py --url "$URL" --db "$DB" --seconds 6 --proxy-url-file "$WORK/proxy_url" &
BOT_PID=$!
for _ in $(seq 200); do
  [[ -s "$WORK/proxy_url" ]] && break
  sleep 0.05
done
[[ -s "$WORK/proxy_url" ]] || { echo "the bot never opened its local proxy" >&2; exit 1; }
# The watch prints what the game server sends the bot (cut short here: the world updates are
# 25 kB each) and, once it has seen two messages, sends a line of its own through the bot's
# connection. It ends when the bot shuts down and closes its local proxy.
HELLO='%xt%zone%chat%-1%{"text":"hello from the watch"}%'
: > "$WORK/watch.log"
"$VENV/bin/python" -m quvo_client_linux watch "$(cat "$WORK/proxy_url")" \
  < <(for _ in $(seq 200); do (($(wc -l < "$WORK/watch.log") >= 2)) && break; sleep 0.05; done
      echo "$HELLO") \
  > >(tee "$WORK/watch.log" | sed -u -E -e 's/^([^ ]+) /\1  watch      /' -e 's/^(.{120}).+/\1.../') &
WATCH_PID=$!
wait "$BOT_PID"
BOT_PID=""
wait "$WATCH_PID"
WATCH_PID=""
log "what the game server received from the watch, through the bot's connection"
grep -F "hello from the watch" "$WORK/server.log" || { echo "the line the watch sent never arrived" >&2; exit 1; }
