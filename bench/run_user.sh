#!/usr/bin/env bash
# Times `user -l` and `user -r NAME` on account files of 1,000, 10,000 and
# 100,000 accounts, beside `cat FILE >/dev/null` and `cp FILE COPY` (the
# floor: reading and writing that many bytes) and `htpasswd -D` (Debian's
# apache2-utils, removing a DES entry) on a copy of the same file. Prints the
# medians, how each time grows from 10,000 to 100,000 accounts, and the ratio
# user -r / htpasswd -D. Then runs bench/run_user_add.sh (user -a beside
# htpasswd -b -d) with the same build.
#   bench/run_user.sh [build-dir]    (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
source bench/user_bench_common.sh
user_bin=$(build_user "$build")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT


declare -A ms
printf '%-9s %9s %9s %9s %9s %12s %10s\n' accounts "cat" "cp" "user -l" "user -r" "htpasswd -D" "ratio -r"
for n in 1000 10000 100000; do
    dir="$work/$n"
    mkdir -p "$dir"
    make_file "$n" "$dir/pristine"
    cp "$dir/pristine" "$dir/passwd"
    cp "$dir/pristine" "$dir/htpasswd"
    victim=$(printf 'user%06d' $((n / 2)))
    runs=$([ "$n" -ge 100000 ] && echo 20 || echo 40)
    restore_user="cp $dir/pristine $dir/passwd"
    restore_peer="cp $dir/pristine $dir/htpasswd"

    ms[cat,$n]=$(median_ms "$runs" true "cat $dir/pristine")
    ms[cp,$n]=$(median_ms "$runs" "rm -f $dir/copy" "cp $dir/pristine $dir/copy")
    ms[list,$n]=$(median_ms "$runs" true "$user_bin -q -d $dir -l")
    ms[remove,$n]=$(median_ms "$runs" "$restore_user" "$user_bin -q -d $dir -r $victim")
    ms[peer,$n]=$(median_ms "$runs" "$restore_peer" "htpasswd -D $dir/htpasswd $victim")

    # Both removals must really have happened, or the times mean nothing.
    $restore_user && $restore_peer
    "$user_bin" -q -d "$dir" -r "$victim"
    htpasswd -D "$dir/htpasswd" "$victim" >/dev/null 2>&1
    if grep -q "^$victim:" "$dir/passwd" "$dir/htpasswd" \
        || [ "$(wc -l <"$dir/passwd")" -ne "$n" ] || [ "$(wc -l <"$dir/htpasswd")" -ne "$n" ]; then
        echo "run_user.sh: a removal failed on $n accounts" >&2
        exit 1
    fi
    printf '%-9s %9s %9s %9s %9s %12s %10s\n' "$n" "${ms[cat,$n]}" "${ms[cp,$n]}" "${ms[list,$n]}" \
        "${ms[remove,$n]}" "${ms[peer,$n]}" \
        "$(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "${ms[remove,$n]}" "${ms[peer,$n]}")"
done

echo
echo "growth from 10,000 to 100,000 accounts (goal for user: at most 12):"
for what in cat cp list remove peer; do
    printf '  %-8s %6s\n' "$what" \
        "$(python3 -c 'import sys; print("%.1f" % (float(sys.argv[2]) / float(sys.argv[1])))' "${ms[$what,10000]}" "${ms[$what,100000]}")"
done
echo "user -r / htpasswd -D on 100,000 accounts (goal: at most 1.0): $(python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "${ms[remove,100000]}" "${ms[peer,100000]}")"

# Then adding an account, on files of the same sizes.
echo
bench/run_user_add.sh "$build"
