#!/usr/bin/env bash
# Builds the utility and starts it in this terminal on the demo distribution:
#   drive A  the three distribution diskettes (the drive finds the one whose
#            label the installation asks for; F12 changes diskettes by hand)
#   drive B  an update diskette: a further library (menu choice 3) and two
#            driver files (menu choice 4)
#   drive C  an empty hard disk, under build/demo/C
# With --images as the first argument, the diskettes are 1.44M FAT12 images
# (build/demo/*.img, made with mkfs.fat and mtools) instead of directories,
# and drive C is a writable 32 MiB hard-disk image with a partition table
# (build/demo/hd.img: sfdisk, then mkfs.fat on its FAT16 partition at 1 MiB).
# Further arguments go to the utility.
set -euo pipefail
cd "$(dirname "$0")"

images=0
if [ "${1:-}" = "--images" ]; then
  images=1
  shift
fi

./tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

demo=build/demo
demo/build-distribution.sh build "$demo"

echo "Type 1, A, C and QEL, each followed by Enter, to install the product; then"
echo "3, B, C, QEL to update its library and 4, B, C, QEL to install a driver (the"
echo "screens say what follows). 5 quits. Press Enter to start."
if [ -t 0 ]; then read -r; fi

if [ "$images" -eq 1 ]; then
  # mkfs.fat lives in /usr/sbin, which is not on every user's PATH.
  mkfs=$(PATH="$PATH:/usr/sbin:/sbin" command -v mkfs.fat || true)
  if [ -z "$mkfs" ] || ! command -v mcopy >/dev/null; then
    echo "demo.sh --images needs mkfs.fat and mcopy (Debian packages dosfstools and mtools)" >&2
    exit 1
  fi
  for disk in disk1 disk2 disk3 update; do
    image="$demo/$disk.img"
    "$mkfs" -C -n "$(head -n 1 "$demo/$disk/.volume-label")" "$image" 1440 >/dev/null
    for file in "$demo/$disk"/*; do
      MTOOLS_SKIP_CHECK=1 mcopy -m -i "$image" "$file" "::$(basename "$file")"
    done
  done
  sfdisk=$(PATH="$PATH:/usr/sbin:/sbin" command -v sfdisk || true)
  if [ -z "$sfdisk" ]; then
    echo "demo.sh --images needs sfdisk (Debian package fdisk)" >&2
    exit 1
  fi
  hd="$demo/hd.img"
  rm -f "$hd" "$hd.undo"
  truncate -s 32M "$hd"
  echo 'start=2048, type=6' | "$sfdisk" -q "$hd"
  "$mkfs" --offset 2048 -F 16 -n "HARD DISK" "$hd" $((31 * 1024)) >/dev/null
  status=0
  build/qelutil --drive A="$demo/disk1.img" --drive A="$demo/disk2.img" \
    --drive A="$demo/disk3.img" --drive B="$demo/update.img" --drive C="$hd" --writable C \
    --start A "$@" || status=$?
  echo "The hard disk is $hd; look at it with: mdir -i $hd@@1M ::QEL"
  exit "$status"
fi

exec build/qelutil --drive A="$demo/disk1" --drive A="$demo/disk2" --drive A="$demo/disk3" \
  --drive B="$demo/update" --drive C="$demo/C" --start A "$@"
