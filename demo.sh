#!/usr/bin/env bash
# Builds the utility and starts it in this terminal on the demo distribution:
# drive A holds the three distribution diskettes (the drive finds the one
# whose label the installation asks for; F12 changes diskettes by hand),
# drive C is an empty hard disk under build/demo/C.
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/C"
for disk in disk1 disk2 disk3; do
  cp -r "demo/$disk" "$demo/$disk"
done
build/qelmsg build demo/messages.txt "$demo/disk1/QELMSG.MSG"
build/qelscript build demo/install.txt "$demo/disk1/INSTALL.SCR"

exec build/qelutil --drive A="$demo/disk1" --drive A="$demo/disk2" --drive A="$demo/disk3" \
  --drive C="$demo/C" --start A "$@"
