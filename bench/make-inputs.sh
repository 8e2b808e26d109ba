#!/usr/bin/env bash
# Builds the benchmark inputs with the packagers' tools, at the largest sizes
# the formats allow:
#   copy/A     one diskette with a file of 32767 blocks and a script that
#              installs it
#   full/A     three diskettes and a script of 200 records (3 diskette
#              records, 197 files of mixed sizes)
#   lib/A      a diskette whose library has 76 entries in 32767 blocks, and
#              a script whose one record merges it (the first library step
#              of an installation)
#   lib/B      the same library as an update diskette (choice 3) and a
#              driver file that replaces three of its entries (choice 4)
#   lib/ONE<N>  for N = 1, 8, 64, 431: a library whose second entry has N
#              blocks (ONE<N>/FULL.LIB, as choice 4 finds it installed) and
#              a diskette ONE<N>/B with a driver that replaces that entry
#   lib/EMPTY.LIB   an empty library of 6 blocks, the target of choice 3
#   lib/FULL.LIB    the 76-entry library as choice 4 finds it installed
#   start/A    a diskette with only the message file
#   dirs/RxU   an installation of R records whose diskette and target
#              directory hold U unrelated files besides (see the end)
#   images/F<T>-<M>.img  a FAT<T> image (T = 16 or 32) holding M MiB of
#              files to install (M = 4: one file of 8192 blocks; M = 64:
#              four of 32767 blocks), its script and the message file
# usage: bench/make-inputs.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1
work=$2
src=$(cd "$(dirname "$0")/.." && pwd)

qelmsg=$build/qelmsg
qelscript=$build/qelscript
qellib=$build/qellib

blocks=32767
data_blocks=$((blocks - 6))  # the header takes blocks 0 to 5
entries=76

# Random bytes, so that no layer can win by finding zeros or repeats.
random_file() {  # random_file PATH BYTES
  head -c "$2" /dev/urandom >"$1"
}

diskette() {  # diskette DIR LABEL
  mkdir -p "$1"
  printf '%s\n' "$2" >"$1/.volume-label"
  "$qelmsg" build "$src/demo/messages.txt" "$1/QELMSG.MSG"
}

rm -rf "$work"
mkdir -p "$work"

# One file of the largest size a file copy can express.
diskette "$work/copy/A" "BENCH COPY"
random_file "$work/copy/A/BIG.DAT" $((blocks * 512))
printf 'diskette "BENCH COPY"\nfile BIG.DAT\n' >"$work/copy/install.txt"
"$qelscript" build "$work/copy/install.txt" "$work/copy/A/INSTALL.SCR"

mkdir -p "$work/full"
# 200 records: a diskette record heads each third of the 197 files. Sizes
# run from 0 to about 250 KiB, with remainders, about 24 MiB in all.
{
  for disk in 1 2 3; do
    diskette "$work/full/A$disk" "BENCH $disk"
    echo "diskette \"BENCH $disk\""
    for ((i = (disk - 1) * 66; i < disk * 66 && i < 197; i++)); do
      name=$(printf 'F%07d.DAT' "$i")
      random_file "$work/full/A$disk/$name" $(((i * 37 % 500) * 512 + (i * 13 % 512)))
      echo "file $name"
    done
  done
} >"$work/full/install.txt"
"$qelscript" build "$work/full/install.txt" "$work/full/A1/INSTALL.SCR"

# The library: 75 entries of 431 blocks and one of 436 fill blocks 6 to
# 32766 exactly.
mkdir -p "$work/lib/parts"
lib=$work/lib/FULL.LIB
"$qellib" create "$lib" --label QELLIB --banner "QEL PRODUCT LIBRARY" >/dev/null
for ((i = 1; i <= entries; i++)); do
  size=431
  ((i == entries)) && size=$((data_blocks - 75 * 431))
  part=$work/lib/parts/E$i
  random_file "$part" $((size * 512))
  "$qellib" add "$lib" "ENTRY$i" "$part" >/dev/null
done
"$qellib" create "$work/lib/EMPTY.LIB" --label QELLIB --banner "QEL PRODUCT LIBRARY" >/dev/null

diskette "$work/lib/A" "BENCH LIB"
cp "$lib" "$work/lib/A/QELLIB.LIB"
printf 'diskette "BENCH LIB"\nfile QELLIB.LIB\n' >"$work/lib/install.txt"
"$qelscript" build "$work/lib/install.txt" "$work/lib/A/INSTALL.SCR"

# The driver replaces entries 20, 40 and 60 with new data of the same size:
# their removal leaves three gaps, and the compaction moves the 54 entries
# after the first of them down (23279 blocks). An earlier first gap would
# make choice 4 refuse: its room test counts a journal of everything from
# the first block moved to the end, and free space reads at most 32767
# blocks (here the estimate is 27126 blocks).
diskette "$work/lib/B" "BENCH DRV"
cp "$lib" "$work/lib/B/QELLIB.LIB"
"$qellib" create "$work/lib/B/NEW.DRV" --label QELLIB --banner "QEL PRODUCT LIBRARY" \
  --blocks 6 >/dev/null
for i in 20 40 60; do
  random_file "$work/lib/parts/D$i" $((431 * 512))
  "$qellib" add "$work/lib/B/NEW.DRV" "ENTRY$i" "$work/lib/parts/D$i" >/dev/null
done
rm -rf "$work/lib/parts"

# One-entry drivers near the start: the library's second entry has N
# blocks and the driver replaces it, so that the compaction moves the 74
# entries after it (31899 blocks) down by N blocks; the shift is what the
# journal's cost depends on.
for n in 1 8 64 431; do
  one=$work/lib/ONE$n
  mkdir -p "$one/parts"
  "$qellib" create "$one/FULL.LIB" --label QELLIB --banner "QEL PRODUCT LIBRARY" >/dev/null
  for ((i = 1; i <= entries; i++)); do
    size=431
    ((i == 2)) && size=$n
    ((i == entries)) && size=$((data_blocks - 75 * 431))
    random_file "$one/parts/E" $((size * 512))
    "$qellib" add "$one/FULL.LIB" "ENTRY$i" "$one/parts/E" >/dev/null
  done
  diskette "$one/B" "BENCH DRV"
  "$qellib" create "$one/B/ONE.DRV" --label QELLIB --banner "QEL PRODUCT LIBRARY" \
    --blocks 6 >/dev/null
  random_file "$one/parts/D" $((n * 512))
  "$qellib" add "$one/B/ONE.DRV" "ENTRY2" "$one/parts/D" >/dev/null
  rm -rf "$one/parts"
done

diskette "$work/start/A" "BENCH START"

# Big directories and installations of more records: dirs/RxU holds a
# diskette A whose script has R records (a diskette record and R - 1 files
# of 2000 bytes) and a target directory C/QEL, each of which also holds U
# unrelated files: 50 records beside 0, 20000, 40000
# or 100000, 100 records beside none, and 200 beside none or 20000.
for set in 50x0 50x20000 50x40000 50x100000 100x0 200x0 200x20000; do
  records=${set%x*}
  n=${set#*x}
  d=$work/dirs/$set
  for ((i = 1; i < records; i++)); do
    printf 'file R%07d.DAT\n' "$i"
  done | { echo 'diskette "BENCH DIRS"'; cat; } >"$work/install-dirs-$records.txt"
  diskette "$d/A" "BENCH DIRS"
  mkdir -p "$d/C/QEL"
  for ((i = 1; i < records; i++)); do
    random_file "$d/A/$(printf 'R%07d.DAT' "$i")" 2000
  done
  "$qelscript" build "$work/install-dirs-$records.txt" "$d/A/INSTALL.SCR"
  if ((n > 0)); then
    (cd "$d/A" && seq -f 'U%07g.TXT' 1 "$n" | xargs touch)
    (cd "$d/C/QEL" && seq -f 'U%07g.TXT' 1 "$n" | xargs touch)
  fi
done

# Three 1.44M diskettes as raw images (disks/DISK<N>.IMG, made by mkfs.fat
# and mcopy), as ImageDisk images of them (dsktrans) and as a .7z of the
# raw images: nine files of about 140 KiB a diskette, random.
disks=$work/disks
mkdir -p "$disks/files"
{
  for disk in 1 2 3; do
    echo "diskette \"BENCH $disk\""
    for i in 1 2 3 4 5 6 7 8 9; do echo "file D${disk}F$i.DAT"; done
  done
} >"$disks/install.txt"
"$qelscript" build "$disks/install.txt" "$disks/files/INSTALL.SCR"
"$qelmsg" build "$src/demo/messages.txt" "$disks/files/QELMSG.MSG"
mkfs=$(PATH="$PATH:/usr/sbin:/sbin" command -v mkfs.fat)
for disk in 1 2 3; do
  img=$disks/DISK$disk.IMG
  "$mkfs" -C -n "BENCH $disk" "$img" 1440 >/dev/null
  if [ "$disk" = 1 ]; then
    MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$disks/files/QELMSG.MSG" "$disks/files/INSTALL.SCR" ::
  fi
  for i in 1 2 3 4 5 6 7 8 9; do
    random_file "$disks/files/D${disk}F$i.DAT" $((140 * 1024 + i * 37))
    MTOOLS_SKIP_CHECK=1 mcopy -i "$img" "$disks/files/D${disk}F$i.DAT" ::
  done
  dsktrans -otype imd "$img" "$disks/DISK$disk.IMD" >/dev/null 2>&1
done
(cd "$disks" && 7z a -bd disks.7z DISK1.IMG DISK2.IMG DISK3.IMG >/dev/null)

# Images to install from into a directory: M MiB of random files on a
# FAT16 volume (80 MiB, 2 KiB clusters) and on a FAT32 one (512 MiB, 4 KiB
# clusters), with the message file and a script that installs them all.
images=$work/images
mkdir -p "$images/files"
"$qelmsg" build "$src/demo/messages.txt" "$images/files/QELMSG.MSG"
for mib in 4 64; do
  if [ "$mib" = 4 ]; then names="SMALL.DAT"; else names="BIG1.DAT BIG2.DAT BIG3.DAT BIG4.DAT"; fi
  {
    echo 'diskette "BENCH IMAGE"'
    for name in $names; do echo "file $name"; done
  } >"$images/install-$mib.txt"
  "$qelscript" build "$images/install-$mib.txt" "$images/files/INSTALL-$mib.SCR"
  for name in $names; do
    [ "$name" = SMALL.DAT ] && blocks_of=8192 || blocks_of=32767
    [ -f "$images/files/$name" ] || random_file "$images/files/$name" $((blocks_of * 512))
  done
  for fat in 16 32; do
    img=$images/F$fat-$mib.img
    rm -f "$img"
    if [ "$fat" = 16 ]; then
      "$mkfs" -C -F 16 -n "BENCH IMAGE" "$img" 81920 >/dev/null
    else
      "$mkfs" -C -F 32 -n "BENCH IMAGE" "$img" 524288 >/dev/null
    fi
    cp "$images/files/INSTALL-$mib.SCR" "$images/INSTALL.SCR"
    MTOOLS_SKIP_CHECK=1 mcopy -m -i "$img" "$images/files/QELMSG.MSG" "$images/INSTALL.SCR" ::
    for name in $names; do MTOOLS_SKIP_CHECK=1 mcopy -m -i "$img" "$images/files/$name" ::; done
    rm -f "$images/INSTALL.SCR"
  done
done
