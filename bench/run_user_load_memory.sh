#!/usr/bin/env bash
# Measures the peak memory (maximum resident set size, from /usr/bin/time)
# of `user -l` on account files of about 10 MiB with different contents:
# ordinary account lines, the same after a blank first line, one long line,
# one long line after a blank or a short first line, blank lines only, and
# short lines that each make an account of their own. Prints the peak in MiB and as a
# multiple of the file's size.
#   bench/run_user_load_memory.sh [build-dir] [user-binary]
#   (default: build-bench, and the user built there)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
if [ -n "${2:-}" ]; then
    user_bin=$(realpath "$2")
else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target user >/dev/null
    user_bin=$(realpath "$build/account_tool/user")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=$((10 * 1024 * 1024))

ordinary() {
    awk -v size="$size" 'BEGIN {
        for (i = 0; total < size; i++) {
            line = sprintf("user%06d:abl0JrMf6tlhw:%d:%d:User number %d:/home/user%06d:/bin/bash", i, 1000 + i, 1000 + i, i, i)
            print line
            total += length(line) + 1
        }
    }'
}
long_line() { head -c "$size" /dev/zero | tr '\0' x; }
short_lines() {
    awk -v size="$size" 'BEGIN {
        for (i = 1; total < size; i++) {
            line = sprintf("%x::%d", i, i)
            print line
            total += length(line) + 1
        }
    }'
}

measure() {
    local name=$1
    mkdir -p "$work/$name"
    cat > "$work/$name/passwd"
    local bytes kib
    bytes=$(stat -c %s "$work/$name/passwd")
    kib=$(/usr/bin/time -f %M "$user_bin" -q -d "$work/$name" -l 2>&1 >/dev/null | tail -1)
    awk -v name="$name" -v kib="$kib" -v bytes="$bytes" \
        'BEGIN { printf "%-34s %7.1f MiB file  %7.1f MiB peak  %5.1f x\n", name, bytes / 1048576, kib / 1024, kib * 1024 / bytes }'
}

ordinary | measure "ordinary lines"
{ echo; ordinary; } | measure "blank line, then ordinary lines"
long_line | measure "one long line"
{ echo; long_line; } | measure "blank line, then one long line"
{ echo a; long_line; } | measure "short line, then one long line"
head -c "$size" /dev/zero | tr '\0' '\n' | measure "blank lines only"
short_lines | measure "short lines, one account each"
