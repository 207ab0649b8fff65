#!/usr/bin/env bash
# Runs every test: the C++ suites (ctest) and the Python suite in CPython 3.12 and 3.13 against
# one abi3 wheel. Installs what it needs itself. Prints the failures, a line per runner and the
# total; each runner's own output and JUnit report stay in build/test-results/.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$ROOT"

install_system_packages tests
PRIMARY="$(primary_venv)"
build_wheel "$PRIMARY" ON
RESULTS="$ROOT/build/test-results"
rm -rf "$RESULTS"
mkdir -p "$RESULTS"
runs=()  # "runner name|JUnit file|exit code" (no file: the runner is not available here)

# What the tests write aside goes into one directory of this run (TMPDIR, which the C++ tests,
# Python's tempfile and pytest's tmp_path follow), removed however the run ends. Shared-memory
# segments are named after the process that made them (quvo_test_<pid>_..., quvo_py_<pid>_...):
# one whose process is gone was left by a crash or a kill, and goes too; a concurrent run's
# segments belong to live processes and stay.
SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/quvo-tests.XXXXXX")"
remove_leftovers() {
  rm -rf "$SCRATCH"
  local segment pid
  for segment in /dev/shm/quvo_test_* /dev/shm/quvo_py_*; do
    [[ -e "$segment" ]] || continue
    pid="${segment#/dev/shm/quvo_*_}"
    pid="${pid%%_*}"
    if [[ "$pid" =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null; then
      rm -f "$segment"
    fi
  done
}
trap remove_leftovers EXIT

log "C++ tests"
rc=0
TMPDIR="$SCRATCH" ctest --test-dir "$BUILD_DIR" -j2 --timeout 300 --output-junit "$RESULTS/ctest.xml" \
  > "$RESULTS/ctest.log" 2>&1 || rc=$?
runs+=("C++|$RESULTS/ctest.xml|$rc")

for v in 3.12 3.13; do
  venv="$(make_venv "$v" 2>/dev/null || true)"
  if [[ -z "$venv" ]]; then
    runs+=("Python $v||0")
    continue
  fi
  install_requirements "$venv" test
  install_wheel "$venv"
  log "Python tests on $v"
  rc=0
  TMPDIR="$SCRATCH" "$venv/bin/python" -m pytest -q -p no:cacheprovider --junitxml="$RESULTS/pytest-$v.xml" \
    tests/python > "$RESULTS/pytest-$v.log" 2>&1 || rc=$?
  runs+=("Python $v|$RESULTS/pytest-$v.xml|$rc")
done

log "summary"
"$PRIMARY/bin/python" - "${runs[@]}" <<'PY'
import sys
import xml.etree.ElementTree as ET

passed = failed = 0
lines = []
for run in sys.argv[1:]:
    name, path, rc = run.split("|")
    if not path:
        lines.append(f"{name}: not available on this machine")
        continue
    note = "no test in its report"
    try:
        cases = list(ET.parse(path).getroot().iter("testcase"))
    except (OSError, ET.ParseError) as e:
        cases, note = [], f"no report ({e})"
    p = f = s = 0
    for case in cases:
        tags = {child.tag: child for child in case}
        bad = tags.get("failure", tags.get("error"))
        if bad is not None or case.get("status") == "fail":
            f += 1
            # pytest puts the traceback into the failure, ctest the test's output beside it.
            texts = [bad.text, bad.get("message")] if bad is not None else []
            texts.append(tags["system-out"].text if "system-out" in tags else None)
            detail = next((t for t in texts if t and t.strip() not in ("", "Failed")), "")
            print(f"FAILED {name}: {case.get('classname')}::{case.get('name')}")
            print("\n".join("    " + line for line in detail.strip().splitlines()[-25:]))
        elif "skipped" in tags or case.get("status") in ("notrun", "disabled"):
            s += 1
        else:
            p += 1
    if not cases or (rc != "0" and not f):
        f += 1  # a runner that crashed or reported nothing has failed, whatever it counted
        note = f"exited with {rc} without a failed test" if cases else note
        print(f"FAILED {name}: {note}")
    passed += p
    failed += f
    lines.append(f"{name}: {p} passed, {f} failed, {s} skipped")
print("\n".join("  " + line for line in lines))
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
PY
