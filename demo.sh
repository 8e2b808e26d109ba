#!/usr/bin/env bash
# Builds the utility and starts it in this terminal on the demo distribution:
# drive A holds the distribution diskettes, drive C the hard disk.
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/A" "$demo/C"
build/qelmsg build demo/messages.txt "$demo/A/QELMSG.MSG"

exec build/qelutil --drive A="$demo/A" --drive C="$demo/C" --start A "$@"
