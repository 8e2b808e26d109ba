#!/usr/bin/env bash
# Builds the fuzz harnesses with clang and libFuzzer and runs each for the
# given time, in parallel (at most 5 at once), with its dictionary:
#   fuzz/run.sh [SECONDS] [HARNESS...]
# SECONDS defaults to 60; the harnesses are message_file, install_script,
# library, library_format, key_decoder, fat_image and fat_writer (all by default). Each run grows its
# corpus in build-fuzz/corpus/HARNESS (seeded from the test fixtures on the
# first run) and leaves its log in build-fuzz/logs/HARNESS.log; a crash,
# hang or leak leaves its input as build-fuzz/artifacts/HARNESS/crash-*
# (or timeout-*, leak-*, oom-*), to be replayed with
#   build-fuzz/fuzz_HARNESS build-fuzz/artifacts/HARNESS/crash-...
# The script ends with status 1 when any harness found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
[ $# -gt 0 ] && shift
harnesses=("$@")
[ ${#harnesses[@]} -gt 0 ] || harnesses=(message_file install_script library library_format key_decoder fat_image fat_writer archived_media)

# What the build and the tests need (the shared fixtures use GoogleTest;
# g++ builds the packagers' tools that make the demo seeds), then clang with
# libFuzzer's runtime and the FAT tools the image seeds are made with
# (mkfs.fat, mtools, sfdisk), from Debian when missing.
./tools/install-deps.sh clang libclang-rt-14-dev libdsk-utils p7zip-full zip

build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S fuzz -B "$build" >/dev/null
cmake --build "$build" -j 4 >/dev/null

# The drives of the harnesses' machines live in temporary directories; in
# memory they cost the least.
work=$(mktemp -d "${TMPDIR:-/tmp}/qelfuzz-XXXXXX")
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
trap 'rm -rf "$work"' EXIT

seed_images() {  # seed_images DIR: small FAT12 diskettes, FAT32, a partition table
  local dir=$1 img
  mkdir -p "$dir"
  printf 'first file\r\n' >"$work/one.txt"
  head -c 3000 /dev/zero | tr '\0' 'x' >"$work/two.dat"
  img=$dir/plain.img
  rm -f "$img"
  mkfs.fat -C "$img" 64 -n "DISK 1" >/dev/null
  mcopy -i "$img" "$work/one.txt" ::ONE.TXT
  mcopy -i "$img" "$work/two.dat" ::TWO.DAT
  mmd -i "$img" ::SUB ::SUB/DEEP
  mcopy -i "$img" "$work/one.txt" ::SUB/INNER.TXT
  mcopy -i "$img" "$work/two.dat" ::SUB/DEEP/LAST.DAT
  img=$dir/long_names.img
  rm -f "$img"
  mkfs.fat -C "$img" 64 -n "DISK 2" >/dev/null
  mcopy -i "$img" "$work/one.txt" "::A long file name.text"
  mcopy -i "$img" "$work/one.txt" ::KEEP.TXT
  mdel -i "$img" "::A long file name.text"
  mattrib -i "$img" +h +r ::KEEP.TXT
  # FAT32, and a partition table with a FAT12 volume at sector 2 (mtools
  # would check their geometry as a floppy's).
  export MTOOLS_SKIP_CHECK=1
  img=$dir/fat32.img
  rm -f "$img"
  # An empty one: mtools take a FAT32 volume this small for FAT16 and
  # cannot fill it (make_seeds has a filled one).
  mkfs.fat -C -F 32 -s 1 -f 1 -n "DISK 3" "$img" 200 >/dev/null 2>&1
  img=$dir/partitioned.img
  rm -f "$img"
  truncate -s 200K "$img"
  printf 'label: dos\nstart=2, type=1\n' | sfdisk -q "$img" >/dev/null 2>&1
  mkfs.fat --offset 2 -n "DISK 4" "$img" 199 >/dev/null 2>&1
  mcopy -i "$img@@1024" "$work/one.txt" ::ONE.TXT
  mcopy -i "$img@@1024" "$work/two.dat" ::TWO.DAT
  return 0
}

mkdir -p "$build/corpus" "$build/logs"
if [ ! -f "$build/corpus/.seeded" ]; then
  "$build/make_seeds" "$build/corpus"
  seed_images "$build/corpus/fat_image"
  # The demo distribution's message file, script and libraries.
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
  cmake --build build -j 4 --target qelmsg qelscript qellib >/dev/null
  build/qelmsg build demo/messages.txt "$build/corpus/message_file/demo" >/dev/null
  build/qelscript build demo/install.txt "$build/corpus/install_script/demo" >/dev/null
  lib=$work/demo.lib
  drv=$work/demo.drv
  build/qellib create "$lib" --label QELLIB --banner "QEL PRODUCT LIBRARY" >/dev/null
  build/qellib add "$lib" FONTS demo/library/FONTS.TXT >/dev/null
  build/qellib add "$lib" PRINTER demo/library/PRINTER.TXT >/dev/null
  build/qellib create "$drv" --label QELLIB --banner "QEL PRODUCT LIBRARY" >/dev/null
  build/qellib add "$drv" PRINTER demo/library/PRINTER.LSR >/dev/null
  { cat "$lib"; printf '@@QEL@@'; cat "$drv"; printf '@@QEL@@@@QEL@@\xff'; } \
    >"$build/corpus/library/demo_driver"
  # The archived media: a diskette as dsktrans writes it in each format,
  # and in archives.
  am=$build/corpus/archived_media
  mkdir -p "$am"
  img=$build/corpus/fat_image/plain.img
  for t in imd tele qm; do dsktrans -otype $t "$img" "$am/plain.$t" >/dev/null 2>&1 || true; done
  (cd "$build/corpus/fat_image" && 7z a -bd "$am/plain.7z" plain.img >/dev/null &&
    zip -q "$am/plain.zip" plain.img long_names.img && gzip -c plain.img >"$am/plain.img.gz")
  touch "$build/corpus/.seeded"
fi

max_len() {
  case $1 in
    message_file) echo 9000 ;;    # the table and some keys
    install_script) echo 4000 ;;  # 200 records and some keys
    library) echo 65536 ;;        # two libraries of a few entries and a journal
    library_format) echo 16384 ;; # two libraries' first blocks and directories
    key_decoder) echo 2048 ;;     # the harness's own limit on an input
    fat_image) echo 270000 ;;     # the seed images; a real diskette is larger
    fat_writer) echo 512 ;;       # a volume's sizes and 40 steps
    archived_media) echo 300000 ;; # the seed images and archives
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for h in "${harnesses[@]}"; do
  [ -x "$build/fuzz_$h" ] || { echo "no harness $h" >&2; exit 2; }
  mkdir -p "$build/artifacts/$h" "$build/corpus/$h"
  dict=()
  [ -f "fuzz/$h.dict" ] && dict=(-dict="fuzz/$h.dict")
  echo "fuzzing $h for ${seconds}s"
  "$build/fuzz_$h" "$build/corpus/$h" "${dict[@]}" -max_total_time="$seconds" \
    -max_len="$(max_len "$h")" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$h/" >"$build/logs/$h.log" 2>&1 &
  pids+=($!)
  # At most five at once.
  while [ "$(jobs -rp | wc -l)" -ge 5 ]; do sleep 1; done
done

status=0
echo
echo "| harness | seconds | executions | corpus | cov | ft | findings |"
echo "|---|---|---|---|---|---|---|"
for i in "${!pids[@]}"; do
  h=${harnesses[$i]}
  log=$build/logs/$h.log
  finding=none
  if ! wait "${pids[$i]}"; then
    status=1
    finding="see $log and $build/artifacts/$h/"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[KMG]*b\).*/\1/p' <<<"$last")
  echo "| $h | $seconds | ${runs:-?} | ${corp:-?} | ${cov:-?} | ${ft:-?} | $finding |"
done
for h in "${harnesses[@]}"; do
  grep -E 'ERROR|SUMMARY|runtime error|fuzz:' "$build/logs/$h.log" | head -5 | sed "s/^/$h: /" || true
done
exit $status
