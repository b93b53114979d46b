#!/usr/bin/env bash
# Every figure of `user` beside its floor and its peer, in one run: on
# bench/run_user.sh's file of 100,000 accounts (and of 1,000), the medians of
#   cat FILE >/dev/null                      the floor of a listing
#   cp FILE COPY + fsync of COPY and its dir the floor of a durable save
#   user -l, user -r NAME, user -a NAME      this build's user
#   htpasswd -D, htpasswd -b -d              the peer, on the same file
# and the same user commands for every other user binary named (for example
# a build of an older tree), so that before and after share one machine
# state. Prints the ratios that the goals speak of.
#   bench/run_user_floor.sh [build-dir] [other-user-binary ...]
#   (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
shift || true
source bench/user_bench_common.sh
binaries=("$(build_user "$build")")
for other in "$@"; do
    binaries+=("$(realpath "$other")")
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pw\npw\n' >"$work/typed"

ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }

for n in 100000 1000; do
    dir="$work/$n"
    mkdir -p "$dir"
    make_file "$n" "$dir/pristine"
    cp "$dir/pristine" "$dir/passwd"
    victim=$(printf 'user%06d' $((n / 2)))
    runs=$([ "$n" -ge 100000 ] && echo 21 || echo 41)
    restore="cp $dir/pristine $dir/passwd"

    cat_ms=$(median_ms "$runs" true "sh -c 'cat $dir/pristine >/dev/null'")
    floor_ms=$(median_ms "$runs" "rm -f $dir/copy" "sh -c 'cp $dir/pristine $dir/copy && sync $dir/copy $dir'")
    remove_peer=$(median_ms "$runs" "cp $dir/pristine $dir/htpasswd" "htpasswd -D $dir/htpasswd $victim")
    add_peer=$(median_ms "$runs" "cp $dir/pristine $dir/htpasswd" \
        "setsid -w sh -c 'htpasswd -b -d $dir/htpasswd newuser pw >/dev/null 2>&1'")

    echo "$n accounts ($(stat -c %s "$dir/pristine") bytes); load average $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '  %-38s %9s\n' "cat FILE >/dev/null" "$cat_ms" "cp + fsync copy and directory" "$floor_ms" \
        "htpasswd -D" "$remove_peer" "htpasswd -b -d" "$add_peer"
    for bin in "${binaries[@]}"; do
        $restore
        list_ms=$(median_ms "$runs" true "sh -c '$bin -q -d $dir -l >/dev/null'")
        remove_ms=$(median_ms "$runs" "$restore" "sh -c '$bin -q -d $dir -r $victim'")
        add_ms=$(median_ms "$runs" "$restore" \
            "setsid -w sh -c '$bin -q -d $dir -a newuser <$work/typed >/dev/null 2>&1'")
        # The commands must really have done their work, or the times mean nothing.
        $restore && "$bin" -q -d "$dir" -r "$victim"
        if grep -q "^$victim:" "$dir/passwd" || [ "$(wc -l <"$dir/passwd")" -ne "$n" ]; then
            echo "run_user_floor.sh: $bin did not remove $victim" >&2
            exit 1
        fi
        $restore && setsid -w "$bin" -q -d "$dir" -a newuser <"$work/typed" >/dev/null 2>&1
        grep -q '^newuser:' "$dir/passwd" || { echo "run_user_floor.sh: $bin did not add" >&2; exit 1; }
        echo "  $bin"
        printf '    %-36s %9s  %5s x cat\n' "user -l" "$list_ms" "$(ratio "$list_ms" "$cat_ms")"
        printf '    %-36s %9s  %5s x floor  %5s x htpasswd -D\n' "user -r" "$remove_ms" \
            "$(ratio "$remove_ms" "$floor_ms")" "$(ratio "$remove_ms" "$remove_peer")"
        printf '    %-36s %9s  %5s x floor  %5s x htpasswd -b -d\n' "user -a" "$add_ms" \
            "$(ratio "$add_ms" "$floor_ms")" "$(ratio "$add_ms" "$add_peer")"
    done
done
