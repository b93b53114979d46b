#!/usr/bin/env bash
# Times `user --check` beside `user -l` (the goal: at most 1.5 times its
# time) and `cat` on the realistic account files of bench/make_account_file.py,
# 1,000, 100,000 and 1,000,000 accounts, and on the uniform file of 100,000.
# Both commands run with -q, their output to /dev/null; the check's status 3
# (the files hold DES and MD5 hashes) is expected. Prints the medians and the
# ratio check / list.
#   bench/run_user_check.sh [build-dir]    (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
source bench/user_bench_common.sh
user_bin=$(build_user "$build")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# median_ms for a command whose non-zero status is expected.
failing_median_ms() {
    local json
    json=$(mktemp "$work/times.XXXXXX")
    hyperfine -N -i --runs "$1" --warmup 3 --style none --export-json "$json" "$2" >/dev/null 2>&1
    python3 -c 'import json, sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$json"
}

ratio() {
    python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"
}

printf '%-22s %9s %9s %12s %8s\n' file "cat" "user -l" "user --check" "ratio"
for row in realistic:1000 realistic:100000 uniform:100000 realistic:1000000; do
    kind=${row%%:*} n=${row#*:}
    dir="$work/$kind-$n"
    mkdir -p "$dir"
    python3 bench/make_account_file.py --kind "$kind" "$n" "$dir/passwd"
    runs=$([ "$n" -ge 1000000 ] && echo 10 || echo 30)

    # The check must have read every line, or the times mean nothing.
    lines=$(wc -l <"$dir/passwd")
    status=0
    "$user_bin" -d "$dir" --check >"$work/findings" || status=$?
    if [ "$status" -ne 0 ] && [ "$status" -ne 3 ] || ! tail -n 1 "$work/findings" | grep -q "^$dir/passwd: "; then
        echo "run_user_check.sh: the check failed on $kind $n" >&2
        exit 1
    fi

    cat_ms=$(median_ms "$runs" true "cat $dir/passwd")
    list_ms=$(median_ms "$runs" true "$user_bin -q -d $dir -l")
    check_ms=$(failing_median_ms "$runs" "$user_bin -q -d $dir --check")
    printf '%-22s %9s %9s %12s %8s   (%s lines, %s findings)\n' "$kind $n" "$cat_ms" "$list_ms" "$check_ms" \
        "$(ratio "$check_ms" "$list_ms")" "$lines" "$(($(wc -l <"$work/findings") - 1))"
done

# The settings that cost most to judge, every line distinct (scrypt's
# parameters, Sun MD5's salts ...): one run, for it takes minutes where the
# others take milliseconds, and must never take hours.
dir="$work/rare-100000"
mkdir -p "$dir"
python3 bench/make_account_file.py --kind rare 100000 "$dir/passwd"
start=$(date +%s.%N)
"$user_bin" -q -d "$dir" --check >/dev/null || [ $? -eq 3 ]
printf '%-22s %34s   (one run)\n' "rare 100000" "$(python3 -c 'import sys, time; print("%.0f ms" % ((time.time() - float(sys.argv[1])) * 1000))' "$start")"
