#!/usr/bin/env bash
# Measures the utility against the plain tools that move the same bytes, on
# the largest inputs the formats allow, and writes a Markdown report to
# stdout: times (medians of runs timed by hyperfine, the commands of a case
# interleaved A B A B), ratios (medians of the ratios within each round),
# peak resident memory (GNU time) and the block counts and fsyncs of the
# library operations (strace).
#
# usage: bench/run.sh [--runs N] [--work DIR] [--only REGEX] [--baseline DIR]
#   --runs N        runs per command (default 10; the copy takes 3 times as
#                   many, start-up 10 times)
#   --work DIR      where inputs and outputs go (default build-bench/work);
#                   put it on tmpfs (/dev/shm/...) to leave the disk out
#   --only REGEX    only the cases whose names match the extended regular
#                   expression (grep -E), e.g. 'unrelated|linear'
#   --baseline DIR  a build directory of another version (its qelutil):
#                   every row of the utility is also run with that build,
#                   in the same rounds (the two in turns, their order
#                   swapped every round), and a last table gives the median
#                   of the paired ratios this build / that one
#
# Installs hyperfine, time and strace with apt-get when they are missing and
# builds a Release build of its own in build-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=10
work=$root/build-bench/work
only=
baseline=
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --work) work=$(realpath -m "$2"); shift 2 ;;
    --only) only=$2; shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    *) echo "usage: bench/run.sh [--runs N] [--work DIR] [--only REGEX] [--baseline DIR]" >&2; exit 2 ;;
  esac
done

# What the benchmarks need besides the build's own tools.
./tools/install-deps.sh hyperfine time strace coreutils dosfstools mtools qemu-utils libdsk-utils \
  p7zip-full libarchive-tools >&2

build=$root/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 >/dev/null
# The empty program is compiled and linked as the utility is: the same
# compiler, flags and standard library.
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
flags=$(sed -n 's/^CMAKE_CXX_FLAGS_RELEASE:[A-Z]*=//p' "$build/CMakeCache.txt")
# shellcheck disable=SC2086
"$cxx" -std=c++20 $flags bench/empty_main.cc -o "$build/empty_main"
# shellcheck disable=SC2086
"$cxx" -std=c++20 $flags -DWITH_STANDARD_LIBRARY bench/empty_main.cc -o "$build/empty_iostream"

echo "Making inputs in $work ..." >&2
bench/make-inputs.sh "$build" "$work" >&2
cd "$work"
mkdir -p keys results
printf '1\ra\rc\rQEL\r\r5\r' >keys/install   # choice 1 into C:\QEL, then quit
printf '3\rb\rc\rQEL\r\rn\r5\r' >keys/update  # choice 3 from B, no further diskette
printf '4\rb\rc\rQEL\r\ryy\r5\r' >keys/driver # choice 4: the one driver, yes, yes

q=$build/qelutil
out=$work/out
fresh="rm -rf $out && mkdir -p $out"
# shellcheck disable=SC2034  # used through indirection below
{
  installed_empty="$fresh/QEL && cp $work/lib/EMPTY.LIB $out/QEL/QELLIB.LIB"
  installed_full="$fresh/QEL && cp $work/lib/FULL.LIB $out/QEL/QELLIB.LIB"
}
# Choice 4 moves entries 21 to 76 (23279 blocks) down from block 8626 to
# block 8195, then appends the driver's 1293 blocks.
move="dd if=$out/QEL/QELLIB.LIB of=$out/QEL/QELLIB.LIB bs=10240 conv=notrunc status=none"
move="$move iflag=skip_bytes,count_bytes oflag=seek_bytes skip=$((8626 * 512))"
move="$move seek=$((8195 * 512)) count=$((23279 * 512))"
append="dd if=$work/lib/B/NEW.DRV of=$out/QEL/QELLIB.LIB bs=10240 conv=notrunc status=none"
append="$append iflag=skip_bytes oflag=seek_bytes skip=$((6 * 512)) seek=$((31474 * 512))"
# What the journal adds, done by dd: the original bytes of every block the
# choice overwrites (8195 to the end) go to a file that is synced first,
# the move and the append are synced, and the file is removed.
undo="dd if=$out/QEL/QELLIB.LIB of=$out/QEL/UNDO bs=10240 conv=fsync status=none"
undo="$undo iflag=skip_bytes skip=$((8195 * 512))"

# Each case: its name, the runs, then rows of "label|prepare|command".
# The first row is the utility; the row labelled with a leading "=" is the
# reference its ratio is taken against, and one with a leading "~" the
# durable reference: the library changes of choices 3 and 4 make their
# result durable (the journal, then the library, are synced), so they are
# judged against a dd that syncs too; so is a copy of choice 1, which
# syncs the installed file before it takes its name. The first library step of an
# installation fills a library it has just made, unprotected and unsynced,
# as a plain copy does.
cases=()
declare -A rows
add_case() {  # add_case NAME RUNS ROW...
  local name=$1 n=$2
  shift 2
  if [ -n "$only" ] && ! grep -Eq -- "$only" <<<"$name"; then return; fi
  cases+=("$name")
  rows[$name.runs]=$n
  local i=0 label prepare command
  for row in "$@"; do
    rows[$name.$i]=$row
    i=$((i + 1))
    # With a baseline, each row of the utility has a twin run by the
    # baseline's build, right after it.
    IFS='|' read -r label prepare command <<<"$row"
    if [ -n "$baseline" ] && [[ $command == "$q "* ]]; then
      rows[$name.$i]="baseline: ${label#[=~]}|$prepare|$baseline/qelutil ${command#"$q "}"
      i=$((i + 1))
    fi
  done
  rows[$name.count]=$i
}

add_case "copy one 32767-block file (choice 1)" $((runs * 3)) \
  "qelutil|$fresh|$q --drive A=$work/copy/A --drive C=$out --start A <keys/install >/dev/null" \
  "=dd bs=10240|$fresh|dd if=$work/copy/A/BIG.DAT of=$out/BIG.DAT bs=10240 status=none" \
  "~dd bs=10240 conv=fsync|$fresh|dd if=$work/copy/A/BIG.DAT of=$out/BIG.DAT bs=10240 conv=fsync status=none" \
  "cp --preserve=timestamps|$fresh|cp --preserve=timestamps $work/copy/A/BIG.DAT $out/BIG.DAT"

full_cp="mkdir $out/QEL"
for d in 1 2 3; do
  full_cp="$full_cp && cp --preserve=timestamps $work/full/A$d/F*.DAT $out/QEL/"
done
add_case "full installation, 200 records, 3 diskettes (choice 1)" "$runs" \
  "qelutil|$fresh|$q --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C=$out --start A <keys/install >/dev/null" \
  "=cp per file (shell script)|$fresh|sh $work/full/copy.sh $work/full $out/QEL" \
  "cp per diskette|$fresh|$full_cp"

# The same installation as a dry run, which keeps what it writes apart from
# the media (in a temporary file with no name), against the real run: its
# peak memory is held to 8 MiB whatever the files installed.
add_case "dry run of the full installation, 200 records (choice 1, --dry-run)" "$runs" \
  "qelutil --dry-run|$fresh|$q --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C=$out --start A --dry-run <keys/install >/dev/null" \
  "=qelutil (the real run)|$fresh|$q --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C=$out --start A <keys/install >/dev/null"

# The same installation into a writable 64 MiB FAT16 image, against mcopy
# putting the same files into the same kind of image (and against mcopy
# followed by a sync, as the utility makes the installation durable before it
# reports it done).
mkfs=$(PATH="$PATH:/usr/sbin:/sbin" command -v mkfs.fat)
img=$work/target.img
fresh_image="rm -f $img $img.undo && $mkfs -C -F 16 $img 65536 >/dev/null"
full_mcopy="env MTOOLS_SKIP_CHECK=1 mcopy -D o -m -i $img $work/full/A1/* $work/full/A2/* $work/full/A3/* ::QEL/"
add_case "full installation into a FAT16 image (choice 1, --writable)" "$runs" \
  "qelutil|$fresh_image|$q --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C=$img --writable C --start A <keys/install >/dev/null" \
  "=mcopy -m|$fresh_image && MTOOLS_SKIP_CHECK=1 mmd -i $img ::QEL|$full_mcopy" \
  "~mcopy -m, then sync|$fresh_image && MTOOLS_SKIP_CHECK=1 mmd -i $img ::QEL|$full_mcopy && sync $img"
# The same into a sparse 2 GiB FAT32 image (523260 clusters of 4 KiB): what
# grows with the clusters of the volume (the free count, the claim count).
fresh_big="rm -f $img $img.undo && truncate -s 2G $img && $mkfs -F 32 $img >/dev/null"
add_case "full installation into a 2 GiB FAT32 image (choice 1, --writable)" "$runs" \
  "qelutil|$fresh_big|$q --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C=$img --writable C --start A <keys/install >/dev/null" \
  "=mcopy -m|$fresh_big && MTOOLS_SKIP_CHECK=1 mmd -i $img ::QEL|$full_mcopy" \
  "~mcopy -m, then sync|$fresh_big && MTOOLS_SKIP_CHECK=1 mmd -i $img ::QEL|$full_mcopy && sync $img"

# The same installation into the same 64 MiB FAT16 volume kept in a qcow2, a
# dynamic VHD and a VMDK (made by qemu-img convert from the raw image),
# served by qemu-nbd, against the raw image: at most 1.5 times as long. The
# time qemu-nbd takes to start is measured apart, as a run to the menu and
# out with the container mapped against one with the raw image. Beside them,
# what QEMU itself takes to put the same bytes into the same new container
# (qemu-io: one write where the volume's data begins, and a flush): the
# engine's own floor.
installed_bytes=$(du -cb $work/full/A1/F*.DAT $work/full/A2/F*.DAT $work/full/A3/F*.DAT | tail -1 | cut -f1)
for format in qcow2 vpc vmdk; do
  box=$work/target.$format
  fresh_box="rm -f $box $box.undo $img && $mkfs -C -F 16 $img 65536 >/dev/null && qemu-img convert -f raw -O $format $img $box"
  case $format in
    qcow2) kind="a qcow2" ;;
    vpc) kind="a dynamic VHD" ;;
    vmdk) kind="a VMDK" ;;
  esac
  add_case "full installation into a FAT16 volume in $kind (choice 1, --writable)" "$runs" \
    "qelutil|$fresh_box|$q --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C=$box --writable C --start A <keys/install >/dev/null" \
    "=qelutil into the raw image|$fresh_image|$q --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C=$img --writable C --start A <keys/install >/dev/null" \
    "qemu-io alone: the same bytes into the same container|$fresh_box|qemu-io -f $format -t writeback -c 'write -q 151552 $installed_bytes' -c flush $box"
done
qbox=$work/menu.qcow2
rm -f "$work/menu.img" "$qbox"
$mkfs -C -F 16 "$work/menu.img" 65536 >/dev/null
qemu-img convert -f raw -O qcow2 "$work/menu.img" "$qbox"
add_case "qemu-nbd's start: to the menu and out with a qcow2 as drive C" $((runs * 3)) \
  "qelutil|true|$q --drive A=$work/start/A --drive C=$qbox --writable C --start A </dev/null >/dev/null" \
  "=the raw image as drive C|true|$q --drive A=$work/start/A --drive C=$work/menu.img --writable C --start A </dev/null >/dev/null"

# Files installed out of a FAT16 and a FAT32 image into a directory (4 MiB
# in one file, 64 MiB in four), against mcopy of the same files followed
# by a sync of the copies (the utility makes each copy durable before it
# takes its name): at most 1.25 times as long, whatever the size.
for fat in 16 32; do
  for mib in 4 64; do
    if [ "$mib" = 4 ]; then names="::SMALL.DAT"; else names="::BIG1.DAT ::BIG2.DAT ::BIG3.DAT ::BIG4.DAT"; fi
    from=$work/images/F$fat-$mib.img
    add_case "$mib MiB installed out of a FAT$fat image into a directory (choice 1)" "$runs" \
      "qelutil|$fresh|$q --drive A=$from --drive C=$out --start A <keys/install >/dev/null" \
      "=mcopy, then sync of the copies|$fresh|env MTOOLS_SKIP_CHECK=1 mcopy -n -m -i $from $names $out/ && sync $out/*"
  done
done

add_case "merge 76 entries into a new library (choice 1 library step)" "$runs" \
  "qelutil|$fresh|$q --drive A=$work/lib/A --drive C=$out --start A <keys/install >/dev/null" \
  "=dd bs=10240|$fresh|dd if=$work/lib/A/QELLIB.LIB of=$out/QELLIB.LIB bs=10240 status=none" \
  "~dd bs=10240 conv=fsync|$fresh|dd if=$work/lib/A/QELLIB.LIB of=$out/QELLIB.LIB bs=10240 conv=fsync status=none"

add_case "merge 76 entries into an empty library (choice 3)" "$runs" \
  "qelutil|$installed_empty|$q --drive A=$work/start/A --drive B=$work/lib/B --drive C=$out --start A <keys/update >/dev/null" \
  "=dd bs=10240|$installed_empty|dd if=$work/lib/B/QELLIB.LIB of=$out/QEL/QELLIB.LIB bs=10240 status=none" \
  "~dd bs=10240 conv=fsync|$installed_empty|dd if=$work/lib/B/QELLIB.LIB of=$out/QEL/QELLIB.LIB bs=10240 conv=fsync status=none"

add_case "driver into a 76-entry library: remove 3, compact, merge 3 (choice 4)" "$runs" \
  "qelutil|$installed_full|$q --drive A=$work/start/A --drive B=$work/lib/B --drive C=$out --start A <keys/driver >/dev/null" \
  "=dd bs=10240, same bytes in place|$installed_full|$move && $append" \
  "~dd bs=10240, same bytes, one fsync at the end|$installed_full|$move && ${append/conv=notrunc/conv=notrunc,fsync}" \
  "dd bs=10240 conv=fsync, same bytes|$installed_full|${move/conv=notrunc/conv=notrunc,fsync} && ${append/conv=notrunc/conv=notrunc,fsync}" \
  "dd: the overwritten bytes saved and synced first, then as above|$installed_full|$undo && ${move/conv=notrunc/conv=notrunc,fsync} && ${append/conv=notrunc/conv=notrunc,fsync} && rm $out/QEL/UNDO"

# The same choice 4 with the library in a writable 64 MiB FAT16 image,
# against the same choice into a directory.
image_full="rm -f $img $img.undo && $mkfs -C -F 16 $img 65536 >/dev/null && env MTOOLS_SKIP_CHECK=1 mmd -i $img ::QEL"
image_full="$image_full && env MTOOLS_SKIP_CHECK=1 mcopy -m -i $img $work/lib/FULL.LIB ::QEL/QELLIB.LIB"
add_case "driver into a 76-entry library in a FAT16 image (choice 4, --writable)" "$runs" \
  "qelutil|$image_full|$q --drive A=$work/start/A --drive B=$work/lib/B --drive C=$img --writable C --start A <keys/driver >/dev/null" \
  "=qelutil, the library in a directory|$installed_full|$q --drive A=$work/start/A --drive B=$work/lib/B --drive C=$out --start A <keys/driver >/dev/null"

# One-entry drivers near the start (lib/ONE<N>): the compaction moves
# entries 3 to 76 (31899 blocks) down from block 437 + N to block 437, then
# the driver's entry of N blocks goes at block 32336. Judged against dd
# making the same moves and the append with one fsync.
for n in 1 8 64 431; do
  one_move="dd if=$out/QEL/QELLIB.LIB of=$out/QEL/QELLIB.LIB bs=10240 conv=notrunc status=none"
  one_move="$one_move iflag=skip_bytes,count_bytes oflag=seek_bytes skip=$(((437 + n) * 512))"
  one_move="$one_move seek=$((437 * 512)) count=$((31899 * 512))"
  one_append="dd if=$work/lib/ONE$n/B/ONE.DRV of=$out/QEL/QELLIB.LIB bs=10240 conv=notrunc,fsync"
  one_append="$one_append status=none iflag=skip_bytes oflag=seek_bytes skip=$((6 * 512)) seek=$((32336 * 512))"
  installed_one="$fresh/QEL && cp $work/lib/ONE$n/FULL.LIB $out/QEL/QELLIB.LIB"
  add_case "driver replacing one entry of $n blocks near the start (choice 4)" "$runs" \
    "qelutil|$installed_one|$q --drive A=$work/start/A --drive B=$work/lib/ONE$n/B --drive C=$out --start A <keys/driver >/dev/null" \
    "=dd bs=10240, same bytes in place|$installed_one|${one_move} && ${one_append/,fsync/}" \
    "~dd bs=10240, same bytes, one fsync at the end|$installed_one|$one_move && $one_append"
done

# The same 50-record installation with 20000 (and 40000) unrelated files
# beside it on the diskette and in the target directory, against empty
# ones: a lookup must not cost in proportion to the directory. Only what
# the installation made is removed before each run, so the unrelated
# files stay as they are (and as the page cache holds them).
dirs_row() {  # dirs_row LABEL RECORDSxUNRELATED
  local d=$work/dirs/$2
  echo "$1|rm -f $d/C/QEL/R*.DAT|$q --drive A=$d/A --drive C=$d/C --start A <keys/install >/dev/null"
}
add_case "50-record installation beside 20000 unrelated files (choice 1)" "$runs" \
  "$(dirs_row qelutil 50x20000)" "$(dirs_row "=qelutil, empty directories" 50x0)" \
  "$(dirs_row "qelutil, 40000 unrelated files" 50x40000)"
add_case "50-record installation beside 100000 unrelated files (choice 1)" "$runs" \
  "$(dirs_row qelutil 50x100000)" "$(dirs_row "=qelutil, empty directories" 50x0)"

# Installations of 50, 100 and 200 records (a diskette record and 49, 99
# or 199 files of 2000 bytes): linear in its records, the 200-record one
# takes at most 199/49 times the 50-record one (less, by the fixed cost of
# a run: start-up, the message file, the script). The same beside 20000
# unrelated files.
add_case "200-record installation, linear in its records (choice 1)" "$runs" \
  "$(dirs_row "qelutil, 200 records" 200x0)" "$(dirs_row "=qelutil, 50 records" 50x0)" \
  "$(dirs_row "qelutil, 100 records" 100x0)"
add_case "200-record installation beside 20000 unrelated files, linear in its records (choice 1)" \
  "$runs" "$(dirs_row "qelutil, 200 records" 200x20000)" \
  "$(dirs_row "=qelutil, 50 records" 50x20000)"

# The same three 1.44M diskettes installed from ImageDisk images and from
# one .7z of the raw images, against the raw images; what listing the
# archive takes with 7z and bsdtar, which the .7z may add; and what
# decoding all of it takes (bsdtar -xO), which a solid .7z costs at least.
d=$work/disks
raw_drives="--drive A=$d/DISK1.IMG --drive A=$d/DISK2.IMG --drive A=$d/DISK3.IMG"
imd_drives="--drive A=$d/DISK1.IMD --drive A=$d/DISK2.IMD --drive A=$d/DISK3.IMD"
add_case "three 1.44M diskettes from ImageDisk images and from a .7z (choice 1)" "$runs" \
  "qelutil, ImageDisk images|$fresh|$q $imd_drives --drive C=$out --start A <keys/install >/dev/null" \
  "=qelutil, raw images|$fresh|$q $raw_drives --drive C=$out --start A <keys/install >/dev/null" \
  "qelutil, one .7z of the raw images|$fresh|$q --drive A=$d/disks.7z --drive C=$out --start A <keys/install >/dev/null" \
  "7z l|true|7z l $d/disks.7z >/dev/null" \
  "bsdtar -tf|true|bsdtar -tf $d/disks.7z >/dev/null" \
  "bsdtar -xOf|true|bsdtar -xOf $d/disks.7z >/dev/null"

# Run without a shell (hyperfine -N): a shell's own start-up, which
# hyperfine would subtract, is larger than what is measured. Standard input
# is then empty, which the utility reads as Esc at the menu: the same way
# out as choice 5.
add_case "start-up to the menu and out (Esc)" $((runs * 10)) \
  "qelutil|true|$q --drive A=$work/start/A --start A" \
  "=empty program|true|$build/empty_main" \
  "empty program that loads the C++ library (iostream)|true|$build/empty_iostream"

# The shell script peer of the full installation: one cp per record.
{
  echo '# The copies of the 200-record script, one cp per file.'
  echo 'set -e'
  # shellcheck disable=SC2016  # the script's own arguments
  echo 'mkdir "$2"'
  d=0
  while read -r kind name; do
    case $kind in
      diskette) d=$((d + 1)) ;;
      file) echo "cp --preserve=timestamps \"\$1/A$d/$name\" \"\$2/\"" ;;
    esac
  done <full/install.txt
} >full/copy.sh

ms() { awk -v s="$1" 'BEGIN { printf "%.2f", s * 1000 }'; }

# Runs one case with hyperfine, interleaved: one run of every row, then the
# next run of every row (A B A B ...), so that a machine that slows down or
# speeds up part way weighs on every row alike. Each run is prepared just
# before it, and what the preparation wrote is synced first, so that the
# timed command does not pay for flushing its inputs. Two rounds of warm-up
# come first. Leaves each round's seconds in results/N.runs (one line per
# round, one column per row), and the medians and deviations in
# results/N.times, one "median stddev" line per row.
time_case() {  # time_case INDEX NAME
  local index=$1 name=$2 round i t line
  local shell=() sync="&& sync -f $work"
  # Run without a shell (hyperfine -N), whose prepare takes no "&&".
  [[ $name == start-up* ]] && shell=(-N) && sync=""
  : >"results/$index.runs"
  local count=${rows[$name.count]} order=() times=() k
  for ((round = 0; round < rows[$name.runs] + 2; round++)); do
    # With a baseline the rows go in the opposite order every other round,
    # so that neither build always runs right after the other.
    order=()
    for ((k = 0; k < count; k++)); do
      if [ -n "$baseline" ] && ((round % 2)); then order+=($((count - 1 - k))); else order+=("$k"); fi
    done
    times=()
    for i in "${order[@]}"; do
      IFS='|' read -r label prepare command <<<"${rows[$name.$i]}"
      hyperfine "${shell[@]}" --style none --runs 1 --prepare "$prepare $sync" \
        --export-json "results/$index.one.json" "$command" >/dev/null 2>&1
      t=$(tr -d '\n ' <"results/$index.one.json" | grep -o '"mean":[0-9.e+-]*' | head -1)
      times[i]=${t#*:}
    done
    line=""
    for ((k = 0; k < count; k++)); do line="$line ${times[k]}"; done
    ((round >= 2)) && echo "${line# }" >>"results/$index.runs"
  done
  : >"results/$index.times"
  for ((i = 1; i <= rows[$name.count]; i++)); do
    cut -d' ' -f"$i" "results/$index.runs" | sort -g | awk '{ v[NR] = $1; s += $1; s2 += $1 * $1 }
      END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            print m, (NR > 1 ? sqrt((s2 - s * s / NR) / (NR - 1)) : 0) }' >>"results/$index.times"
  done
}

# The median over the rounds of a case of the ratio of row a's time to row
# b's in the same round (rows counted from 0).
paired_ratio() {  # paired_ratio INDEX A B
  awk -v a="$(($2 + 1))" -v b="$(($3 + 1))" '{ print $a / $b }' "results/$1.runs" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median and the quartiles over the rounds of a case of the ratio of
# row a's time to row b's in the same round: "median q1 q3".
paired_quartiles() {  # paired_quartiles INDEX A B
  awk -v a="$(($2 + 1))" -v b="$(($3 + 1))" '{ print $a / $b }' "results/$1.runs" | sort -g |
    awk 'function at(p,  x, i) { x = 1 + p * (NR - 1); i = int(x); return v[i] + (x - i) * (v[i + 1] - v[i]) }
      { v[NR] = $1 } END { v[NR + 1] = v[NR]; printf "%.3f %.3f %.3f\n", at(0.5), at(0.25), at(0.75) }'
}

# Peak resident memory in KiB of one run of each row (after its prepare).
# GNU time reports the largest process of the run, which is qemu-nbd's where
# a container is served: there the utility's own peak and qemu-nbd's are
# read apart from their VmHWM (bench/peak-memory.sh), as "ours (qemu-nbd N)".
memory_case() {  # memory_case INDEX NAME
  local index=$1 name=$2 i
  : >"results/$index.mem"
  for ((i = 0; i < rows[$name.count]; i++)); do
    IFS='|' read -r label prepare command <<<"${rows[$name.$i]}"
    sh -c "$prepare"
    if [[ $command == "$q "* && ($command == *.qcow2* || $command == *.vpc* || $command == *.vmdk*) ]]; then
      sh -c "$prepare"
      "$root/bench/peak-memory.sh" sh -c "exec $command" </dev/null >>"results/$index.mem"
    else
      /usr/bin/time -f '%M' -o "results/$index.m" sh -c "exec $command" </dev/null >/dev/null
      cat "results/$index.m" >>"results/$index.mem"
    fi
  done
}

# Blocks moved per file by the utility's row, from strace.
io_case() {  # io_case INDEX NAME
  local index=$1 name=$2
  IFS='|' read -r label prepare command <<<"${rows[$name.0]}"
  sh -c "$prepare"
  strace -f -y -s 0 -e trace=read,write,pread64,pwrite64,fsync,fdatasync \
    -o "results/$index.strace" sh -c "exec $command" </dev/null >/dev/null
  awk -v ext='LIB|JNL|DRV|DAT|MSG|SCR|qel-journal|qel-new|qel-copy|img|undo' -f "$root/bench/io-counts.awk" "results/$index.strace" |
    sort >"results/$index.io"
}

for index in "${!cases[@]}"; do
  name=${cases[$index]}
  echo "== $name" >&2
  time_case "$index" "$name"
  memory_case "$index" "$name"
  case $name in
    merge* | driver*) io_case "$index" "$name" ;;
  esac
  echo "== $name: done" >&2
done

# The report.
kernel=$(uname -r)
cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
fs=$(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }')
echo "## Benchmarks"
echo
echo "Machine: $(nproc) CPUs ($cpu), Linux $kernel; inputs and outputs on $fs" \
  "($work). $runs runs per command, the copy $((runs * 3)), start-up $((runs * 10)); times are medians."
echo
echo "| case | command | median ms | σ ms | × dd | × dd+fsync | peak RSS KiB | target |"
echo "|---|---|---:|---:|---:|---:|---:|---|"
for index in "${!cases[@]}"; do
  name=${cases[$index]}
  ref=0
  durable=-1
  for ((i = 0; i < rows[$name.count]; i++)); do
    [[ ${rows[$name.$i]} == =* ]] && ref=$i
    [[ ${rows[$name.$i]} == ~* ]] && durable=$i
  done
  ref_median=$(sed -n "$((ref + 1))p" "results/$index.times" | cut -d' ' -f1)
  for ((i = 0; i < rows[$name.count]; i++)); do
    IFS='|' read -r label _ _ <<<"${rows[$name.$i]}"
    read -r median stddev < <(sed -n "$((i + 1))p" "results/$index.times")
    rss=$(sed -n "$((i + 1))p" "results/$index.mem")
    ratio=$(paired_ratio "$index" "$i" "$ref")
    durable_ratio=""
    [ "$durable" -ge 0 ] && durable_ratio=$(paired_ratio "$index" "$i" "$durable")
    target=""
    if [ "$i" -eq 0 ]; then
      memory=$(awk -v m="${rss%% *}" 'BEGIN { printf "RSS < 8 MiB: %s", m < 8192 ? "met" : "MISSED" }')
      case $name in
        *"FAT16 volume in"*)
          target=$(awk -v r="$ratio" 'BEGIN {
            printf "≤ 1.5 × the raw image: %s", r <= 1.5 ? "met" : "MISSED" }') ;;
        qemu-nbd*)
          target=$(awk -v a="$median" -v b="$ref_median" 'BEGIN {
            printf "qemu-nbd started, served and ended: %+.1f ms", (a - b) * 1000 }') ;;
        start-up*)
          target=$(awk -v a="$median" -v b="$ref_median" 'BEGIN {
            d = (a - b) * 1000
            printf "%+.2f ms (≤ 2 ms: %s)", d, d <= 2 ? "met" : "MISSED" }') ;;
        *"installed out of a FAT"*)
          target=$(awk -v r="$ratio" 'BEGIN {
            printf "≤ 1.25 × mcopy then sync: %s", r <= 1.25 ? "met" : "MISSED" }') ;;
        *"library in a FAT16 image"*)
          target=$(awk -v r="$ratio" 'BEGIN {
            printf "≤ 1.5 × the same into a directory: %s", r <= 1.5 ? "met" : "MISSED" }') ;;
        *"FAT16 image"* | *"FAT32 image (choice 1"*)
          target=$(awk -v r="$ratio" -v d="$durable_ratio" 'BEGIN {
            printf "≤ 1.5 × mcopy: %s (%.2f × mcopy then sync)", r <= 1.5 ? "met" : "MISSED", d }') ;;
        "dry run"*)
          target=$(awk -v r="$ratio" 'BEGIN { printf "%.2f × the real run", r }') ;;
        full*) target="(peer: a shell script of cp)" ;;
        three*)
          # The .7z row may add what listing the archive takes (the
          # slower of 7z l and bsdtar -tf).
          r7=$(paired_ratio "$index" 2 1)
          tl=$(sed -n 4p "results/$index.times" | cut -d' ' -f1)
          tb=$(sed -n 5p "results/$index.times" | cut -d' ' -f1)
          target=$(awk -v r="$ratio" -v r7="$r7" -v b="$ref_median" -v l="$tl" -v m="$tb" 'BEGIN {
            if (m > l) l = m
            s = r7 - l / b
            printf "≤ 1.25 × raw: ImageDisk %s; .7z less the listing %.2f: %s",
              r <= 1.25 ? "met" : "MISSED", s, s <= 1.25 ? "met" : "MISSED" }') ;;
        50-record*)
          target=$(awk -v r="$ratio" 'BEGIN {
            printf "≤ 1.5 × empty directories: %s", r <= 1.5 ? "met" : "MISSED" }') ;;
        *linear*)
          # A run's cost is a fixed part and a part per file record: 199
          # files against 49, at most that ratio where it is linear.
          target=$(awk -v r="$ratio" 'BEGIN {
            printf "≤ 199/49 = 4.06 × 50 records (linear): %s", r <= 199 / 49 ? "met" : "MISSED" }')
          # With a 100-record row: the time a record adds from 50 to 100
          # records and from 100 to 200, equal where it is linear.
          if [ "${rows[$name.count]}" -ge 3 ]; then
            t100=$(sed -n 3p "results/$index.times" | cut -d' ' -f1)
            target="$target; $(awk -v a="$median" -v b="$t100" -v c="$ref_median" 'BEGIN {
              printf "ms a record: %.3f (50 to 100), %.3f (100 to 200)",
                (b - c) * 1000 / 50, (a - b) * 1000 / 100 }')"
          fi ;;
        *)
          # Judged against the durable dd where the operation is durable.
          judged=$ratio
          [ -n "$durable_ratio" ] && judged=$durable_ratio
          limit=1.25
          [[ $name == *"(choice 3)" ]] && limit=1.1
          [[ $name == "driver into a 76-entry library: remove 3, compact, merge 3 (choice 4)" ]] && limit=1.15
          target=$(awk -v r="$judged" -v d="$durable_ratio" -v l="$limit" 'BEGIN {
            printf "≤ %s × dd%s: %s", l, d != "" ? "+fsync" : "", r <= l ? "met" : "MISSED" }') ;;
      esac
      target="$target; $memory"
    fi
    echo "| ${name} | ${label#[=~]} | $(ms "$median") | $(ms "$stddev") | $ratio | $durable_ratio | $rss | $target |"
  done
done
echo
# A 2 GiB FAT32 volume in a qcow2 with 1 MiB of data in use: what the
# installation reads of the container's disk, besides what it installs, is
# the sum of the NBD replies the utility receives (strace of its socket).
big=$work/big.qcow2
rm -f "$work/big.img" "$big" "$big.undo"
truncate -s 2G "$work/big.img"
$mkfs -F 32 "$work/big.img" >/dev/null
head -c 1048576 /dev/urandom >"$work/used.bin"
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/big.img" "$work/used.bin" ::USED.BIN
qemu-img convert -f raw -O qcow2 "$work/big.img" "$big"
rm -f "$work/big.img"
strace -e trace=recvfrom,recvmsg,read -e signal=none -o results/big.strace \
  "$q" --drive A=$work/full/A1 --drive A=$work/full/A2 --drive A=$work/full/A3 --drive C="$big" \
  --writable C --start A <keys/install >/dev/null
nbd_fd=$(grep -m1 -o 'recvfrom([0-9]*, "NBDMAGIC' results/big.strace | grep -o '[0-9]*' | head -1)
big_read=$(awk -v fd="$nbd_fd" -F'[(,]' '$1 ~ /recvfrom$/ && $2 == fd { n = $NF; sub(/.*= /, "", n); s += n } END { print s + 0 }' results/big.strace)
installed=$(du -cb $work/full/A1/F*.DAT $work/full/A2/F*.DAT $work/full/A3/F*.DAT | tail -1 | cut -f1)
echo
echo "A 2 GiB FAT32 volume in a qcow2, 1 MiB of it in use: the full installation"
echo "($installed bytes) read $big_read bytes of the container's disk through qemu-nbd"
echo "(NBD replies, headers included): $(awk -v b="$big_read" 'BEGIN { printf "%.2f MiB", b / 1048576 }')" \
  "($(awk -v b="$big_read" 'BEGIN { print b <= 2 * 1048576 ? "≤ 2 MiB: met" : "≤ 2 MiB: MISSED" }'))."
echo

echo "Blocks of 512 bytes read and written by the utility per file (strace; the"
echo "library's reads include its header, 4 blocks, at each look at it):"
echo
echo "| case | file | blocks read | reads | blocks written | writes | fsyncs |"
echo "|---|---|---:|---:|---:|---:|---:|"
for index in "${!cases[@]}"; do
  name=${cases[$index]}
  [ -f "results/$index.io" ] || continue
  while read -r file rb rc wb wc fs; do
    echo "| $name | $file | $rb | $rc | $wb | $wc | $fs |"
  done <"results/$index.io"
done

if [ -n "$baseline" ]; then
  echo
  echo "Against the baseline build ($baseline): each row of the utility and its"
  echo "twin run by the baseline in the same rounds, their order swapped every round;"
  echo "the ratio is the median over the rounds of this build's time / the baseline's,"
  echo "the spread the interquartile range of those ratios."
  echo
  echo "| case | row | this build ms | baseline ms | median ratio | IQR of the ratios |"
  echo "|---|---|---:|---:|---:|---|"
  for index in "${!cases[@]}"; do
    name=${cases[$index]}
    for ((i = 1; i < rows[$name.count]; i++)); do
      IFS='|' read -r label _ _ <<<"${rows[$name.$i]}"
      [[ $label == "baseline: "* ]] || continue
      ours=$(sed -n "${i}p" "results/$index.times" | cut -d' ' -f1)
      theirs=$(sed -n "$((i + 1))p" "results/$index.times" | cut -d' ' -f1)
      read -r median q1 q3 < <(paired_quartiles "$index" $((i - 1)) "$i")
      echo "| $name | ${label#baseline: } | $(ms "$ours") | $(ms "$theirs") | **$median** | $q1–$q3 |"
    done
  done
fi
