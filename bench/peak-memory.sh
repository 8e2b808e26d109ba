#!/usr/bin/env bash
# Runs a command (which must exec the utility) and prints the peak resident
# memory in KiB of the utility's own process and, beside it, of the
# qemu-nbd it starts, as "OURS (qemu-nbd N)": each process's VmHWM, read
# about every millisecond while it lives (the high-water mark only grows,
# so the last reading is its peak to within the last moment of its life).
#
# usage: bench/peak-memory.sh COMMAND [ARG]...
set -uo pipefail
"$@" &
top=$!
ours=0
server=0
# The VmHWM of a process, or nothing once it is gone.
hwm() {
  local key value rest
  while read -r key value rest; do
    [ "$key" = "VmHWM:" ] && echo "$value" && return
  done <"/proc/$1/status" 2>/dev/null
}
while kill -0 "$top" 2>/dev/null; do
  kb=$(hwm "$top")
  [ -n "$kb" ] && [ "$kb" -gt "$ours" ] && ours=$kb
  children=$(cat "/proc/$top/task/$top/children" 2>/dev/null)
  for child in $children; do
    kb=$(hwm "$child")
    [ -n "$kb" ] && [ "$kb" -gt "$server" ] && server=$kb
  done
  sleep 0.001
done
wait "$top"
echo "$ours (qemu-nbd $server)"
