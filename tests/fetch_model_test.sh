#!/usr/bin/env bash
# tools/fetch-model leaves both models readable by every user: folders 0755, files 0644, even under
# a umask of 077, and it repairs model folders that were left 0700. Runs a copy of the script in a
# temporary checkout, so it copies the files that tools/run already downloaded into the cache.
# As root, it also reads every file as the user nobody, as another user running the build would.
# Usage: fetch_model_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
checkout=$(mktemp -d)
trap 'rm -rf "$checkout"' EXIT
chmod 0755 "$checkout"
mkdir "$checkout/tools"
cp "$source_dir/tools/fetch-model" "$checkout/tools/"
models=("$checkout/models/all-MiniLM-L6-v2" "$checkout/models/ms-marco-MiniLM-L6-v2")
failures=0

expect_mode() {  # expect_mode MODE PATH
  local mode
  mode=$(stat -c %a "$2")
  if [ "$mode" != "$1" ]; then
    echo "FAIL: $2 has mode $mode, not $1"
    failures=$((failures + 1))
  fi
}

expect_shared() {  # expect_shared WHEN
  echo "--- $1"
  expect_mode 755 "$checkout/models"
  local model file
  for model in "${models[@]}"; do
    expect_mode 755 "$model"
    for file in config.json vocab.txt model.safetensors; do
      expect_mode 644 "$model/$file"
      if [ "$(id -u)" -eq 0 ] && ! setpriv --reuid=nobody --regid=nogroup --clear-groups \
          head -c 1 "$model/$file" >/dev/null; then
        echo "FAIL: nobody cannot read $model/$file"
        failures=$((failures + 1))
      fi
    done
  done
}

(umask 077 && "$checkout/tools/fetch-model" >/dev/null)
expect_shared "extracted under umask 077"

chmod 0700 "$checkout/models" "${models[@]}"
for model in "${models[@]}"; do chmod 0600 "$model"/*; done
(umask 077 && "$checkout/tools/fetch-model" >/dev/null)
expect_shared "a model folder left 0700"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "both models are readable by every user"
