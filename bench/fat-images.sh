#!/usr/bin/env bash
# Measures the FAT image reader against mtools on the same images and writes
# a Markdown report to stdout:
#   - copying one file out of a FAT16 image (4, 8, 16 and 32 MiB) through
#     the platform's drives (bench/image_copy.cc), against `mcopy` of that
#     file: medians of hyperfine runs, the two commands taken in turns, round
#     after round, so that neither gets the quieter moments;
#   - the utility's choice 1 installing one 32767-block file from a FAT16
#     image, against `mcopy` of that file;
#   - a full 1.44M diskette installed by choice 1: the bytes read from the
#     image (strace) per byte of the files on it;
#   - peak resident memory (GNU time) of a copy out of FAT32 volumes of
#     64 MiB and 2 GiB (sparse image files).
#
# usage: bench/fat-images.sh [--rounds N] [--work DIR]
#   --rounds N  rounds of the copy comparisons (default 5, 3 runs of each
#               command a round)
#   --work DIR  where the images go (default build-bench/fat-work)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

rounds=5
work=$root/build-bench/fat-work
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --work) work=$(realpath -m "$2"); shift 2 ;;
    *) echo "usage: bench/fat-images.sh [--rounds N] [--work DIR]" >&2; exit 2 ;;
  esac
done

./tools/install-deps.sh hyperfine time strace coreutils >&2

build=$root/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 >/dev/null
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")
# shellcheck disable=SC2086
"$cxx" -std=c++20 $flags -I"$root" bench/image_copy.cc "$build/libqel_platform.a" -lutil \
  -o "$build/image_copy"

export MTOOLS_SKIP_CHECK=1
rm -rf "$work"
mkdir -p "$work/out"
cd "$work"
q=$build/qelutil
copy=$build/image_copy

random_file() {  # random_file PATH BYTES
  head -c "$2" /dev/urandom >"$1"
}
# median_ms: the median of the seconds on standard input, in ms.
median_ms() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) m = v[(NR + 1) / 2]; else m = (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m * 1000 }'
}
# compare NAME CMD_A CMD_B [PREPARE]: rounds of hyperfine, both commands
# each round; prints "median_a median_b" in ms.
compare() {
  local name=$1 a=$2 b=$3 prepare=${4:-true} i
  : >"a.$name" && : >"b.$name"
  for ((i = 0; i < rounds; i++)); do
    hyperfine --runs 3 --warmup 1 --prepare "$prepare" --export-csv "round.csv" \
      "$a" "$b" >/dev/null 2>&1
    sed -n 2p round.csv | cut -d, -f4 >>"a.$name"  # the median column
    sed -n 3p round.csv | cut -d, -f4 >>"b.$name"
  done
  echo "$(median_ms <"a.$name") $(median_ms <"b.$name")"
}

echo "# FAT image reader"
echo
echo "Machine: $(nproc) cores, $(uname -sr); $rounds rounds of 3 runs each command."
echo

# 1. One file out of a FAT16 image, by size.
mkfs.fat -C -F 16 fat16.img 81920 >/dev/null
for mib in 4 8 16 32; do
  random_file "BIG$mib.DAT" $((mib << 20))
  mcopy -m -i fat16.img "BIG$mib.DAT" "::BIG$mib.DAT"
done
echo "## One file out of a FAT16 image (80 MiB, 2 KiB clusters)"
echo
echo "| file | reader (ms) | mcopy (ms) | ratio | reader ms per MiB |"
echo "|---|---|---|---|---|"
for mib in 4 8 16 32; do
  read -r ours theirs < <(compare "c$mib" "$copy fat16.img BIG$mib.DAT out/BIG$mib.DAT" \
    "mcopy -n -m -i fat16.img ::BIG$mib.DAT out/BIG$mib.MC")
  cmp "out/BIG$mib.DAT" "BIG$mib.DAT"
  cmp "out/BIG$mib.MC" "BIG$mib.DAT"
  awk -v m="$mib" -v a="$ours" -v b="$theirs" \
    'BEGIN { printf "| %d MiB | %s | %s | %.2f | %.2f |\n", m, a, b, a / b, a / m }'
done
echo

# 2. The utility's choice 1 from a FAT16 image: one file of the largest
# size a copy can express (32767 blocks).
mkdir -p inputs
"$build/qelmsg" build "$root/demo/messages.txt" inputs/QELMSG.MSG >/dev/null
printf 'diskette "BENCH COPY"\nfile BIG.DAT\n' >inputs/install.txt
"$build/qelscript" build inputs/install.txt inputs/INSTALL.SCR >/dev/null
random_file inputs/BIG.DAT $((32767 * 512))
mkfs.fat -C -F 16 -n "BENCH COPY" copy.img 40960 >/dev/null
mcopy -m -i copy.img inputs/QELMSG.MSG inputs/INSTALL.SCR inputs/BIG.DAT ::
printf '1\ra\rc\rQEL\r\r5\r' >keys
read -r ours theirs < <(compare install \
  "$q --drive A=$work/copy.img --drive C=$work/out --start A <$work/keys >/dev/null" \
  "mcopy -n -m -i $work/copy.img ::BIG.DAT $work/out/BIG.MC" \
  "rm -rf $work/out && mkdir -p $work/out")
# The same installation from a host directory: what the copy costs when
# no image is read.
mkdir -p dir/A
cp inputs/QELMSG.MSG inputs/INSTALL.SCR inputs/BIG.DAT dir/A/
echo "BENCH COPY" >dir/A/.volume-label
read -r ours_image ours_dir < <(compare install_dir \
  "$q --drive A=$work/copy.img --drive C=$work/out --start A <$work/keys >/dev/null" \
  "$q --drive A=$work/dir/A --drive C=$work/out --start A <$work/keys >/dev/null" \
  "rm -rf $work/out && mkdir -p $work/out")
# The last run of the comparison was mcopy's: install once more to check.
rm -rf out && mkdir -p out
"$q" --drive "A=$work/copy.img" --drive "C=$work/out" --start A <keys >/dev/null
cmp out/QEL/BIG.DAT inputs/BIG.DAT
echo "## Choice 1 installing one 32767-block file from a FAT16 image"
echo
echo "The utility's copy writes its target through a temporary file that it syncs"
echo "and renames; mcopy does neither. The second pair sets the image against the"
echo "same installation from a host directory."
echo
echo "| qelutil from the image (ms) | mcopy of the file (ms) | ratio | qelutil from the image (ms) | qelutil from a directory (ms) | ratio |"
echo "|---|---|---|---|---|---|"
awk -v a="$ours" -v b="$theirs" -v c="$ours_image" -v d="$ours_dir" \
  'BEGIN { printf "| %s | %s | %.2f | %s | %s | %.2f |\n", a, b, a / b, c, d, c / d }'
echo

# 3. A full 1.44M diskette: the bytes read from the image per byte of the
# files on it (the utility's own message file and script included).
mkfs.fat -C -n "BENCH FULL" full.img 1440 >/dev/null
{
  echo 'diskette "BENCH FULL"'
  for i in $(seq 1 13); do echo "file F$i.DAT"; done
} >inputs/full.txt
"$build/qelscript" build inputs/full.txt inputs/FULL.SCR >/dev/null
cp inputs/FULL.SCR inputs/INSTALL.SCR
mcopy -m -i full.img inputs/QELMSG.MSG inputs/INSTALL.SCR ::
for i in $(seq 1 13); do
  random_file "inputs/F$i.DAT" $((100 * 1024 + i * 311))
  mcopy -m -i full.img "inputs/F$i.DAT" "::F$i.DAT"
done
files_bytes=$(for f in QELMSG.MSG INSTALL.SCR $(seq -f 'F%g.DAT' 1 13); do
  stat -c %s "inputs/$f"
done | awk '{ s += $1 } END { print s }')
free_bytes=$(mdir -i full.img :: | sed -n 's/ *\([0-9 ]*\) bytes free/\1/p' | tr -d ' ')
rm -rf out && mkdir -p out
strace -f -y -e trace=read,pread64 -o trace.txt \
  "$q" --drive "A=$work/full.img" --drive "C=$work/out" --start A <keys >/dev/null
for i in $(seq 1 13); do cmp "out/QEL/F$i.DAT" "inputs/F$i.DAT"; done
read -r calls image_bytes < <(awk -v img="$work/full.img" '
  index($0, "<" img ">") && $NF ~ /^[0-9]+$/ { n++; s += $NF }
  END { print n + 0, s + 0 }' trace.txt)
echo "## A full 1.44M diskette installed by choice 1"
echo
echo "| files on it | bytes of the files | left free | reads of the image | bytes read | per byte of the files |"
echo "|---|---|---|---|---|---|"
awk -v f="$files_bytes" -v r="$image_bytes" -v n="$calls" -v free="$free_bytes" \
  'BEGIN { printf "| 15 | %d | %d | %d | %d | %.3f |\n", f, free, n, r, r / f }'
echo

# 4. Peak resident memory of a copy out of FAT32 volumes (sparse files).
echo "## Peak resident memory of a copy out of a FAT32 volume"
echo
echo "| volume | peak RSS (KiB) |"
echo "|---|---|"
random_file inputs/MID.DAT $((16 << 20))
for kib in 65536 2097152; do
  rm -f f32.img
  mkfs.fat -C -F 32 f32.img "$kib" >/dev/null
  mmd -i f32.img ::SUB
  mcopy -m -i f32.img inputs/MID.DAT ::SUB/MID.DAT
  /usr/bin/time -f %M -o rss.txt "$copy" f32.img 'SUB\MID.DAT' out/MID.DAT
  cmp out/MID.DAT inputs/MID.DAT
  echo "| $((kib / 1024)) MiB | $(cat rss.txt) |"
done
