# Sums an strace log (strace -f -y -s 0 -e trace=read,write,pread64,
# pwrite64,fsync,fdatasync) per file: blocks read and written (bytes / 512),
# calls, and fsyncs. Only files whose name ends in one of the extensions in
# the variable "ext" (a regular expression, e.g. "LIB|JNL|DRV|DAT") count
# for reads and writes; fsyncs count for every file and directory. Prints
# one line per file, named by its directory and its name: NAME READ_BLOCKS
# READ_CALLS WRITE_BLOCKS WRITE_CALLS FSYNCS.
{
  line = $0
  sub(/^[0-9]+ +/, "", line)
  call = line
  sub(/\(.*/, "", call)
  if (call !~ /^(read|write|pread64|pwrite64|fsync|fdatasync)$/) next
  if (match(line, /<[^>]*>/) == 0) next
  path = substr(line, RSTART + 1, RLENGTH - 2)
  n = split(path, parts, "/")
  name = parts[n]
  is_sync = call == "fsync" || call == "fdatasync"
  # A commit also syncs directories, which have no extension.
  if (!is_sync && name !~ ("\\.(" ext ")$")) next
  if (n > 1) name = parts[n - 1] "/" name
  result = line
  sub(/.*= /, "", result)
  bytes = result + 0
  seen[name] = 1
  if (is_sync) { syncs[name]++; next }
  if (bytes <= 0) next
  if (call ~ /read/) { rb[name] += bytes; rc[name]++ } else { wb[name] += bytes; wc[name]++ }
}
END {
  for (name in seen) {
    printf "%s %.1f %d %.1f %d %d\n", name, rb[name] / 512, rc[name], wb[name] / 512, wc[name], syncs[name]
  }
}
