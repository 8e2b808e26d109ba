#!/usr/bin/env bash
# Builds the utility and starts it in this terminal on the demo distribution:
#   drive A  the three distribution diskettes (the drive finds the one whose
#            label the installation asks for; F12 changes diskettes by hand)
#   drive B  an update diskette: a further library (menu choice 3) and two
#            driver files (menu choice 4)
#   drive C  an empty hard disk, under build/demo/C
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

demo=build/demo
demo/build-distribution.sh build "$demo"

echo "Type 1, A, C and QEL, each followed by Enter, to install the product; then"
echo "3, B, C, QEL to update its library and 4, B, C, QEL to install a driver (the"
echo "screens say what follows). 5 quits. Press Enter to start."
if [ -t 0 ]; then read -r; fi

exec build/qelutil --drive A="$demo/disk1" --drive A="$demo/disk2" --drive A="$demo/disk3" \
  --drive B="$demo/update" --drive C="$demo/C" --start A "$@"
