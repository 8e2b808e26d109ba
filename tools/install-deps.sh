#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one
# is missing. dosfstools (mkfs.fat) and mtools make the diskette images of
# the image tests and of ./demo.sh --images; fdisk (sfdisk) the partition
# tables of hard-disk images, syslinux-common the boot code of their MBR. Further packages given as
# arguments (the benchmarks' and the fuzzers' tools) are installed the same
# way. libxxhash-dev gives the library journal its hashes; man-db and
# groff-base render the man pages for their test, dpkg-dev
# (dpkg-shlibdeps) the Debian package its dependencies, and lintian checks
# that package; bash-completion is there for the completions' test, which
# runs them with the package loaded and without it. zlib1g-dev gives the
# CRC32 of GPT headers; libnbd-dev the header that the container images'
# client is built against, and qemu-utils (qemu-nbd, qemu-img, qemu-io)
# serves, makes and checks them; zip and xz-utils make the archives that the
# refusals at start are tested on. libdsk4-dev gives the header of the
# archived diskettes' reader (loaded at its first use), libarchive-dev the
# archives' readers, linked in from its static archive with liblzma-dev's
# and libzstd-dev's (libbz2-dev the header of the bzip2 decoder, loaded at
# its first use), nettle-dev the hashes of --verify; libdsk-utils (dsktrans),
# p7zip-full (7z) and libarchive-tools (bsdtar) make the tests' archived
# diskettes and archives.
# With --build-only first, only what building the programs needs (./demo.sh),
# and the further packages given.
set -euo pipefail
build=(g++ cmake make libxxhash-dev zlib1g-dev libnbd-dev libdsk4-dev libarchive-dev liblzma-dev
       libzstd-dev libbz2-dev nettle-dev)
tests=(libgtest-dev libgmock-dev dosfstools mtools fdisk syslinux-common man-db groff-base dpkg-dev
       lintian bash-completion qemu-utils zip xz-utils libdsk-utils p7zip-full libarchive-tools)
if [ "${1:-}" = "--build-only" ]; then
  shift
  packages=("${build[@]}" "$@")
else
  packages=("${build[@]}" "${tests[@]}" "$@")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
