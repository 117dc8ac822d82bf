#!/usr/bin/env bash
# Fills the sample game's RomFS with files made at demo time from source:
# shader files (NVN containers and raw Maxwell code) and recorded NVN command
# buffers, written by the mksample-romfs tool of the build.
# Usage: samples/build-romfs.sh <build-dir> <romfs-dir>
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <build-dir> <romfs-dir>" >&2
  exit 2
fi
tool="$1/mksample-romfs"
[ -x "$tool" ] || { echo "build-romfs: $tool is missing; build the project first (make build)" >&2; exit 1; }
"$tool" "$2"
