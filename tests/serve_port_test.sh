#!/usr/bin/env bash
# `tools/run serve` refuses a port that another process listens on, naming that process and how to
# stop it (the installed unit included), and exits non-zero. Runs a copy of the script in a
# temporary checkout without sources or model, so that a run that went past the check would fail
# there rather than build or serve. ctest runs it through tests/support/isolated: port 8000 is this
# namespace's own.
# Usage: serve_port_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
checkout=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder"; rm -rf "$checkout"' EXIT
mkdir "$checkout/tools"
cp "$source_dir/tools/run" "$source_dir/tools/packages.txt" "$checkout/tools/"

python3 -c '
import socket, sys, time
listener = socket.socket(socket.AF_INET6)
listener.bind(("::", 8000))
listener.listen()
print("listening", flush=True)
time.sleep(600)
' >"$checkout/holder.out" &
holder=$!
until grep -q listening "$checkout/holder.out"; do
  kill -0 "$holder" || { echo "FAIL: the holder of port 8000 did not start"; exit 1; }
  sleep 0.05
done

status=0
OSTRIVANE_PORT=8000 "$checkout/tools/run" serve >"$checkout/out" 2>&1 || status=$?
failures=0
if [ "$status" -eq 0 ]; then
  echo "FAIL: tools/run serve exited 0 with the port held"
  failures=$((failures + 1))
fi
for expected in "port 8000 is already held by python3 (process $holder)" \
    "systemctl --user stop ostrivane" "kill $holder" "OSTRIVANE_PORT=8001 tools/run serve"; do
  if ! grep -qF "$expected" "$checkout/out"; then
    echo "FAIL: the message does not say: $expected"
    failures=$((failures + 1))
  fi
done
if [ "$failures" -ne 0 ]; then
  echo "--- what tools/run serve wrote:"
  cat "$checkout/out"
  exit 1
fi
echo "tools/run serve refuses a held port"
