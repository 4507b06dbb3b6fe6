#!/usr/bin/env bash
# tools/user-install puts the programs, the model and a systemd user unit into a temporary home,
# first into the default folders and then with XDG_DATA_HOME and XDG_CONFIG_HOME elsewhere; the
# unit passes `systemd-analyze --user verify`; the installed service, started as the unit starts
# it, finds its model; uninstall takes everything out but the store. Both run twice. No user
# manager runs for these homes, so nothing is enabled or started by systemd. The service listens
# on port 8000, so ctest runs this through tests/support/isolated.
# Usage: user_install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$1
build_dir=$2
if ip -o link show | grep -qv ': lo:'; then
  echo "refusing to start the service outside a network namespace of its own" >&2
  exit 2
fi
tmp=$(mktemp -d)
service=
trap '[ -z "$service" ] || kill "$service" 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir "$tmp/run"
failures=0

fail() {
  echo "FAIL ($layout): $*"
  failures=$((failures + 1))
}

# user_install HOME DATA_HOME CONFIG_HOME ARGUMENT...: XDG_DATA_HOME and XDG_CONFIG_HOME unset where
# given empty.
user_install() {
  local home=$1 data=$2 config=$3 settings=()
  shift 3
  settings+=(HOME="$home" XDG_RUNTIME_DIR="$tmp/run")
  [ -z "$data" ] || settings+=(XDG_DATA_HOME="$data")
  [ -z "$config" ] || settings+=(XDG_CONFIG_HOME="$config")
  env -u SUDO_USER -u XDG_DATA_HOME -u XDG_CONFIG_HOME "${settings[@]}" \
    "$source_dir/tools/user-install" "$@" >"$tmp/out" 2>&1 || fail "user-install $* failed: $(cat "$tmp/out")"
}

# Starts the installed service with the unit's command and environment, as systemd would with
# HOME alone, and checks that it loaded the model and named its page; then stops it.
start_as_unit() {
  local home=$1 unit=$2 command environment
  command=$(sed -n 's/^ExecStart="\(.*\)"$/\1/p' "$unit")
  environment=$(sed -n 's/^Environment="\(.*\)"$/\1/p' "$unit")
  env -i HOME="$home" PATH=/usr/bin:/bin "$environment" "$command" >"$tmp/service.out" 2>"$tmp/service.err" &
  service=$!
  until grep -q '^Open http://localhost:8000/app$' "$tmp/service.err"; do
    if ! kill -0 "$service" 2>/dev/null; then
      fail "the installed service ended: $(cat "$tmp/service.out" "$tmp/service.err")"
      service=
      return
    fi
    sleep 0.1
  done
  kill -TERM "$service"
  wait "$service" || fail "the installed service did not stop cleanly"
  service=
  if grep -q 'CRITICAL ERROR' "$tmp/service.out"; then
    fail "the installed service did not find its model: $(cat "$tmp/service.out")"
  fi
}

# check_layout NAME HOME DATA_HOME CONFIG_HOME: installs, checks, uninstalls; DATA_HOME and
# CONFIG_HOME are the XDG variables (empty: unset) and name where the files are expected.
check_layout() {
  layout=$1
  local home=$2 data=$3 config=$4 path
  local data_dir=${data:-$home/.local/share} unit_dir=${config:-$home/.config}/systemd/user
  local model="$data_dir/ostrivane/models/all-MiniLM-L6-v2" unit="$unit_dir/ostrivane.service"
  local store="$home/Library/Application Support/Parvell/chroma_db"
  local programs=("$home/.local/bin/ostrivane" "$home/.local/bin/ostrivane-import"
                  "$home/.local/bin/ostrivane-mcp")
  mkdir -p "$home"

  user_install "$home" "$data" "$config" install "$build_dir"
  user_install "$home" "$data" "$config" install "$build_dir"
  grep -qF 'systemctl --user enable --now ostrivane' "$tmp/out" ||
    fail "install does not say how to start the service without a user manager"
  for path in "${programs[@]}"; do
    [ -f "$path" ] && [ -x "$path" ] || fail "$path is not an executable file"
  done
  for path in config.json vocab.txt model.safetensors; do
    cmp -s "$source_dir/models/all-MiniLM-L6-v2/$path" "$model/$path" || fail "$model/$path differs"
  done
  [ -f "$unit" ] || fail "no unit at $unit"
  if ! env -u XDG_CONFIG_HOME HOME="$home" XDG_RUNTIME_DIR="$tmp/run" ${config:+"XDG_CONFIG_HOME=$config"} \
      systemd-analyze --user verify "$unit" >"$tmp/verify" 2>&1 || [ -s "$tmp/verify" ]; then
    fail "systemd-analyze --user verify: $(cat "$tmp/verify")"
  fi

  start_as_unit "$home" "$unit"
  [ -f "$store/store.sqlite3" ] || fail "the installed service made no store in $store"

  user_install "$home" "$data" "$config" uninstall
  grep -qF "Kept the store with your conversations: $store" "$tmp/out" ||
    fail "uninstall does not name the store it keeps: $(cat "$tmp/out")"
  user_install "$home" "$data" "$config" uninstall
  for path in "${programs[@]}" "$model" "$unit"; do
    [ ! -e "$path" ] || fail "uninstall left $path"
  done
  [ -f "$store/store.sqlite3" ] || fail "no store after uninstall"
}

check_layout "default folders" "$tmp/a home" "" ""
check_layout "XDG folders" "$tmp/b home" "$tmp/b data" "$tmp/b config"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "install and uninstall leave the expected files, a valid unit and the store"
