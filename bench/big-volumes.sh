#!/usr/bin/env bash
# Measures what the largest FAT volumes and the longest image journals cost
# and writes a Markdown report to stdout:
#   - the full installation (choice 1, 200 records, 3 diskettes) and the
#     76-entry library (choice 1 library step) into a 32 GiB sparse FAT32
#     image, with clusters of 4 KiB (8.4M clusters) and of 1 KiB (33.5M):
#     the median time and the peak resident memory (GNU time) of N runs,
#     each into a fresh copy of the image;
#   - the longest undo journal the benchmark's choices leave in an image:
#     choice 4 replacing the one-block entry near the start of the library
#     in a 64 MiB FAT16 image (all of the library after it moves, and is
#     saved to the journal first), killed at the image's sync before the
#     commit (strace's fault injection), then the next run, which puts the
#     image back: its time and peak resident memory, and whether the
#     library is the old one again.
#
# usage: bench/big-volumes.sh [--runs N] [--work DIR]
#   --runs N    runs of each measurement (default 5)
#   --work DIR  where inputs and images go (default build-bench/big-work);
#               the images are sparse, about 300 MiB of them written
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=5
work=$root/build-bench/big-work
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --work) work=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: bench/big-volumes.sh [--runs N] [--work DIR]" >&2; exit 2 ;;
  esac
done

./tools/install-deps.sh time strace coreutils dosfstools mtools >&2

build=$root/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 >/dev/null
echo "Making inputs in $work ..." >&2
bench/make-inputs.sh "$build" "$work" >&2
cd "$work"
export MTOOLS_SKIP_CHECK=1
mkfs=$(PATH="$PATH:/usr/sbin:/sbin" command -v mkfs.fat)
q=$build/qelutil
printf '1\ra\rc\rQEL\r\r5\r' >install.keys   # choice 1 into C:\QEL, then quit
printf '4\rb\rc\rQEL\r\ryy\r5\r' >driver.keys # choice 4: the one driver, yes, yes

# measure LABEL PREPARE COMMAND: N runs, each after PREPARE; prints a table
# row of the median seconds and the largest peak resident memory.
measure() {
  local label=$1 prepare=$2 command=$3 i
  : >times.txt && : >memory.txt
  for ((i = 0; i < runs; i++)); do
    sh -c "$prepare"
    /usr/bin/time -f '%e %M' -o one sh -c "exec $command" >/dev/null 2>&1 || true
    cut -d' ' -f1 one >>times.txt
    cut -d' ' -f2 one >>memory.txt
  done
  local median top
  median=$(sort -n times.txt | awk '{ v[NR] = $1 } END { if (NR % 2) m = v[(NR + 1) / 2]; else m = (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f", m }')
  top=$(sort -n memory.txt | tail -1)
  echo "| $label | $median s | $top KiB |"
}

echo "# Big volumes and long image journals"
echo
echo "Machine: $(nproc) cores, $(uname -sr); $runs runs of each."
echo
echo "| case | median time | peak resident memory |"
echo "|---|---:|---:|"
for sectors in 8 2; do
  rm -f fresh.img
  truncate -s 32G fresh.img
  "$mkfs" -F 32 -s "$sectors" fresh.img >/dev/null
  clusters=$(( (32 << 30) / (sectors * 512) ))
  kind="32 GiB FAT32, $((sectors / 2)) KiB clusters (about $((clusters >> 20))M)"
  fresh="rm -f t.img t.img.undo && cp --sparse=always fresh.img t.img"
  measure "full installation, 200 records, into $kind" "$fresh" \
    "$q --drive A=full/A1 --drive A=full/A2 --drive A=full/A3 --drive C=t.img --writable C --start A <install.keys"
  measure "76-entry library (choice 1 library step) into $kind" "$fresh" \
    "$q --drive A=lib/A --drive C=t.img --writable C --start A <install.keys"
  /usr/sbin/fsck.fat -n t.img >/dev/null || echo "(fsck.fat found the image damaged)"
done
rm -f fresh.img t.img t.img.undo

# The longest journal: choice 4 with lib/ONE1, killed at the image's sync.
rm -f before.img t.img t.img.undo
"$mkfs" -C -F 16 before.img 65536 >/dev/null
mmd -i before.img ::QEL
mcopy -i before.img lib/ONE1/FULL.LIB ::QEL/QELLIB.LIB
cp before.img t.img
strace -f -y -e trace=fdatasync -o syncs.txt \
  "$q" --drive A=start/A --drive B=lib/ONE1/B --drive C=t.img --writable C --start A \
  <driver.keys >/dev/null
# The image's own sync is the one before the commit wipes the journal.
at=$(grep -o 'fdatasync([0-9]*<[^>]*>' syncs.txt | grep -n '/t\.img>' | head -1 | cut -d: -f1)
cp before.img t.img
rm -f t.img.undo
strace -f -e trace=fdatasync -e inject=fdatasync:signal=KILL:when="$at" -o /dev/null \
  "$q" --drive A=start/A --drive B=lib/ONE1/B --drive C=t.img --writable C --start A \
  <driver.keys >/dev/null 2>&1 || true
journal=$(stat -c %s t.img.undo)
cp t.img killed.img
cp t.img.undo killed.undo
measure "recovery from an image journal of $journal bytes (choice 4 killed at the commit)" \
  "cp killed.img t.img && cp killed.undo t.img.undo" \
  "$q --drive A=start/A --drive C=t.img --writable C --start A </dev/null"
mcopy -n -i t.img ::QEL/QELLIB.LIB put-back.lib
if cmp -s put-back.lib lib/ONE1/FULL.LIB && [ ! -e t.img.undo ]; then
  echo
  echo "After the recovery the library is the old one and the journal is gone."
else
  echo
  echo "After the recovery the library is NOT the old one, or the journal is left."
fi
