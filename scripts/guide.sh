#!/usr/bin/env bash
# Runs the shell blocks of docs/guide.md (those fenced with ```sh) in order, in WORK_DIR, with the
# programs of BIN_DIR first on PATH. The pictures land in WORK_DIR/pictures; to remake the guide's
# figures, copy them into docs/pictures:
#   bash scripts/guide.sh build/bin /tmp/guide && cp /tmp/guide/pictures/*.png docs/pictures/
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage : scripts/guide.sh BIN_DIR WORK_DIR" >&2
  exit 1
fi
bin=$(cd "$1" && pwd)
guide="$(cd "$(dirname "$0")/.." && pwd)/docs/guide.md"
mkdir -p "$2/pictures"
cd "$2"
commands=$(awk '/^```sh$/ { on = 1; next } /^```$/ { on = 0 } on' "$guide")
PATH="$bin:$PATH" bash -euo pipefail -c "$commands"
