#!/usr/bin/env bash
# Builds the demo distribution from the sources in demo/ with the packagers'
# tools of an existing build:
#   demo/build-distribution.sh BUILD_DIR OUT_DIR
# OUT_DIR (made afresh) then holds disk1, disk2 and disk3 (the three
# distribution diskettes), update (a diskette with a further library for
# menu choice 3 and two driver files for menu choice 4) and an empty C.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$1
out=$2
src=$(cd "$(dirname "$0")" && pwd)

rm -rf "$out"
mkdir -p "$out/C"
for disk in disk1 disk2 disk3 update; do
  cp -r "$src/$disk" "$out/$disk"
done
"$build/qelmsg" build "$src/messages.txt" "$out/disk1/QELMSG.MSG"
"$build/qelscript" build "$src/install.txt" "$out/disk1/INSTALL.SCR"

# Libraries: the banner is message 101 of the message file, so that the
# update diskette's library counts as the same edition.
library() {  # library FILE ENTRY=SOURCE...
  local file=$1
  shift
  "$build/qellib" create "$file" --label QELLIB --banner "QEL PRODUCT LIBRARY" >/dev/null
  for entry in "$@"; do
    "$build/qellib" add "$file" "${entry%%=*}" "$src/library/${entry#*=}" >/dev/null
  done
  "$build/qellib" check "$file" >/dev/null
}
library "$out/disk2/QELLIB.LIB" FONTS=FONTS.TXT GRAPHICS=GRAPHICS.TXT PRINTER=PRINTER.TXT \
  SCREEN=SCREEN.TXT
library "$out/disk3/QELLIB.LIB" EXTRAS=EXTRAS.TXT
library "$out/update/QELLIB.LIB" CHARTS=CHARTS.TXT
library "$out/update/LASER.DRV" PRINTER=PRINTER.LSR
library "$out/update/VGA.DRV" SCREEN=SCREEN.VGA

# The distribution as a whole, as a packager checks it before shipping.
"$build/qeldist" check "$out/disk1" "$out/disk2" "$out/disk3" "$out/update" >/dev/null
