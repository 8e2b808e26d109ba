#!/usr/bin/env bash
# Builds the utility and starts it in this terminal on the demo distribution:
#   drive A  the three distribution diskettes (the drive finds the one whose
#            label the installation asks for; F12 changes diskettes by hand)
#   drive B  an update diskette: a further library (menu choice 3) and two
#            driver files (menu choice 4)
#   drive C  a hard disk, under build/demo/C
#
#   ./demo.sh [--images] [--fresh] [UTILITY OPTION]...
#
# --images: the diskettes are 1.44M FAT12 images (build/demo/*.img, made
# with mkfs.fat and mtools) instead of directories, and drive C is a
# writable 32 MiB hard-disk image with a partition table (build/demo/hd.img:
# sfdisk, then mkfs.fat on its FAT16 partition at 1 MiB).
# --fresh: drive C starts empty; without it, what an earlier demo installed
# there stays.
# Further arguments go to the utility (--log FILE, say). The drive map is
# also written to build/demo/demo.rsp (build/demo/images.rsp), so that
# build/qelutil @build/demo/demo.rsp runs the same demo again.
set -euo pipefail
cd "$(dirname "$0")"

images=0
fresh=0
while [ $# -gt 0 ]; do
  case $1 in
    --images) images=1 ;;
    --fresh) fresh=1 ;;
    -h | --help)
      sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *) break ;;
  esac
  shift
done

# Only what the build needs (and the image tools for --images): the tests'
# libraries are for ./test.sh.
if [ "$images" -eq 1 ]; then
  ./tools/install-deps.sh --build-only dosfstools mtools fdisk
else
  ./tools/install-deps.sh --build-only
fi
echo "Building the utility in build/ ..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"

demo=build/demo
# The distribution is made afresh; the hard disk keeps what an earlier demo
# installed unless --fresh is given.
kept=
if [ "$fresh" -eq 0 ] && [ -d "$demo/C" ]; then
  kept=$(mktemp -d build/demo-C.XXXXXX)
  mv "$demo/C" "$kept/C"
fi
demo/build-distribution.sh build "$demo"
if [ -n "$kept" ]; then
  rm -rf "$demo/C"
  mv "$kept/C" "$demo/C"
  rmdir "$kept"
  # With --images drive C is the hard-disk image, of which more below.
  if [ "$images" -eq 0 ]; then
    echo "Drive C keeps what an earlier demo installed ($demo/C; ./demo.sh --fresh empties it)."
  fi
fi

cat > "$demo/demo.rsp" <<RSP
# The demo's drive map: build/qelutil @$demo/demo.rsp (from the top of the sources)
--drive A=$demo/disk1
--drive A=$demo/disk2
--drive A=$demo/disk3
--drive B=$demo/update
--drive C=$demo/C
--start A
RSP

cat <<'TEXT'
Type 1, A, C and QEL, each followed by Enter, to install the product; then
3, B, C, QEL to update its library and 4, B, C, QEL to install a driver (the
screens say what follows). Esc, or choice 5 at the menu, is the way out.
The source drive of a choice stays the one chosen last; F12 or a new choice
puts the next diskette in. At a drive prompt the cursor keys are read as
letters, as on the original system. Press Enter to start.
TEXT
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
    rm -f "$image"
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
  if [ "$fresh" -eq 1 ] || [ ! -f "$hd" ]; then
    rm -f "$hd" "$hd.undo"
    truncate -s 32M "$hd"
    echo 'start=2048, type=6' | "$sfdisk" -q "$hd"
    "$mkfs" --offset 2048 -F 16 -n "HARD DISK" "$hd" $((31 * 1024)) >/dev/null
  else
    echo "Drive C keeps what an earlier demo installed ($hd; ./demo.sh --images --fresh empties it)."
  fi
  cat > "$demo/images.rsp" <<RSP
# The demo's drive map with images: build/qelutil @$demo/images.rsp
--drive A=$demo/disk1.img
--drive A=$demo/disk2.img
--drive A=$demo/disk3.img
--drive B=$demo/update.img
--drive C=$hd
--writable C
--start A
RSP
  status=0
  build/qelutil @"$demo/images.rsp" "$@" || status=$?
  echo "The hard disk is $hd; look at it with: mdir -i $hd@@1M ::QEL"
  exit "$status"
fi

exec build/qelutil @"$demo/demo.rsp" "$@"
