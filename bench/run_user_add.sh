#!/usr/bin/env bash
# Times `user -a` (the password on standard input, no terminal) on account
# files of 1,000, 10,000 and 100,000 accounts, beside `htpasswd -b -d` adding
# a DES entry to a file of the same size. Prints the medians and the ratio.
#   bench/run_user_add.sh [build-dir]    (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
source bench/user_bench_common.sh
user_bin=$(build_user "$build")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pw\npw\n' >"$work/typed"

# N accounts with DES hashes. The first 5,000 hold the numbers from 100 up,
# so the new account's number is searched past them; the rest lie above the
# range that add hands out.
make_files() {
    local n=$1 dir=$2
    mkdir -p "$dir"
    awk -v n="$n" -v user="$dir/passwd.pristine" -v ht="$dir/htpasswd.pristine" 'BEGIN {
        print "root:*:0:0:root:/root:/bin/sh" > user
        for (i = 0; i < n; i++) {
            uid = i < 5000 ? 100 + i : 20000 + i
            printf "u%d:abl0JrMf6tlhw:%d:%d:User %d:/home/u%d:/bin/sh\n", i, uid, uid, i, i > user
            printf "u%d:abl0JrMf6tlhw\n", i > ht
        }
    }'
}

printf '%-9s %14s %16s %8s\n' accounts "user -a (ms)" "htpasswd (ms)" ratio
for n in 1000 10000 100000; do
    dir="$work/$n"
    make_files "$n" "$dir"
    runs=$([ "$n" -ge 100000 ] && echo 20 || echo 40)
    # Each run starts from the pristine file, so every run adds to N accounts.
    # Both run under setsid, without a terminal, through the same shell.
    hyperfine --runs "$runs" --warmup 3 --style none \
        --prepare "cp $dir/passwd.pristine $dir/passwd && cp $dir/htpasswd.pristine $dir/htpasswd" \
        --export-json "$dir/times.json" \
        "setsid -w $user_bin -q -d $dir -a newuser <$work/typed >/dev/null 2>&1" \
        "setsid -w htpasswd -b -d $dir/htpasswd newuser pw >/dev/null 2>&1" >/dev/null
    # Both must really have added the account, or the times mean nothing.
    cp "$dir/passwd.pristine" "$dir/passwd"
    cp "$dir/htpasswd.pristine" "$dir/htpasswd"
    setsid -w "$user_bin" -q -d "$dir" -a newuser <"$work/typed" >/dev/null 2>&1
    setsid -w htpasswd -b -d "$dir/htpasswd" newuser pw >/dev/null 2>&1
    if ! grep -q '^newuser:' "$dir/passwd" || ! grep -q '^newuser:' "$dir/htpasswd"; then
        echo "run_user_add.sh: an add failed on $n accounts" >&2
        exit 1
    fi
    python3 - "$n" "$dir/times.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[2]))["results"]
user, peer = (r["median"] * 1000 for r in results)
print("%-9s %14.2f %16.2f %8.2f" % (sys.argv[1], user, peer, user / peer))
PY
done
