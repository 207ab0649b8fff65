#!/usr/bin/env bash
# Runs every test: the C++ suites (ctest) and the Python suite in CPython 3.12 and 3.13
# against one abi3 wheel. Installs what it needs itself.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

install_system_packages
PRIMARY="$(primary_venv)"
build_wheel "$PRIMARY" ON

status=0
passed=0
failed=0
summary=()

log "C++ tests"
if ctest --test-dir "$BUILD_DIR" --output-on-failure -j2 --timeout 300 > "$ROOT/build/ctest.log" 2>&1; then :; else status=1; fi
grep -E "\*\*\*|Failed|tests passed|Total Test time" "$ROOT/build/ctest.log" | tail -n 40
cpp_line="$(grep -E '^[0-9]+% tests passed' "$ROOT/build/ctest.log" | tail -1 || true)"
[[ -n "$cpp_line" ]] || status=1
cpp_total="$(sed -nE 's/.*out of ([0-9]+).*/\1/p' <<<"$cpp_line")"
cpp_failed="$(sed -nE 's/.* ([0-9]+) tests failed.*/\1/p' <<<"$cpp_line")"
passed=$((passed + ${cpp_total:-0} - ${cpp_failed:-0}))
failed=$((failed + ${cpp_failed:-0}))
summary+=("C++: ${cpp_line:-no result}")

for v in 3.12 3.13; do
  venv="$(make_venv "$v" 2>/dev/null || true)"
  if [[ -z "$venv" ]]; then
    summary+=("Python $v: not available on this machine")
    continue
  fi
  pip_install "$venv" pytest pytest-asyncio pytest-timeout websockets trustme pproxy flatbuffers mypy
  install_wheel "$venv"
  log "Python tests on $v"
  report="$ROOT/build/pytest-$v.txt"
  if (cd "$ROOT" && "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/python 2>&1 | tee "$report"); then :; else status=1; fi
  line="$(grep -E '(passed|failed|error)' "$report" | tail -1 || true)"
  p="$(grep -oE '[0-9]+ passed' <<<"$line" | grep -oE '[0-9]+' || echo 0)"
  f="$( (grep -oE '[0-9]+ (failed|errors?)' <<<"$line" || true) | awk '{s += $1} END {print s + 0}')"
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  summary+=("Python $v: $line")
done

log "summary"
printf '  %s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
exit $status
