#!/usr/bin/env bash
# Every figure of `user` beside its floor and its peers, in one run, on the
# realistic account file of bench/make_account_file.py and (second row) on
# the uniform one, at 1,000, 100,000 and 1,000,000 accounts: the medians of
#   cat FILE >/dev/null                      the floor of a listing
#   cp FILE COPY + fsync of COPY and its dir the floor of a durable save
#   htpasswd -D, htpasswd -b -d              a peer that streams the file
#   userdel -P ROOT, useradd -P ROOT         a peer that also flushes (realistic file)
#   user -l, user -r NAME, user -a NAME      this build's user
# and the same user commands for every other user binary named (for example
# a build of an older tree), so that before and after share one machine
# state; then the peak memory of each user command (/usr/bin/time -f %M),
# also on a file of 800 accounts in 50 MiB of comments. Prints the ratios
# that the goals speak of; the growth is the quotient of two rows.
#   bench/run_user_floor.sh [build-dir] [other-user-binary ...]
#   (default: build-bench; SIZES="1000 100000 1000000" and
#   KINDS="realistic uniform" choose the files)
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
sizes=${SIZES:-1000 100000 1000000}
kinds=${KINDS:-realistic uniform}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pw\npw\n' >"$work/typed"

ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }
# The peak resident size of a command in MiB; the password prompts share
# standard error with the figure.
peak_mib() {
    /usr/bin/time -f 'peak=%M' "$@" 2>&1 >/dev/null | grep -o 'peak=[0-9]*' | awk -F= '{ printf "%.1f", $2 / 1024 }'
}
runs_for() { case $1 in 1000) echo 21 ;; 100000) echo 11 ;; *) echo 5 ;; esac; }
warmup_for() { case $1 in 1000000) echo 1 ;; *) echo 3 ;; esac; }

for kind in $kinds; do
    for n in $sizes; do
        dir="$work/$kind-$n"
        mkdir -p "$dir"
        peer_root=()
        [ "$kind" = realistic ] && peer_root=(--peer-root "$dir/root")
        victim=$(bench/make_account_file.py --kind "$kind" --middle-name "${peer_root[@]}" "$n" "$dir/pristine")
        cp "$dir/pristine" "$dir/passwd"
        runs=$(runs_for "$n")
        warmup=$(warmup_for "$n")
        restore="cp $dir/pristine $dir/passwd"
        restore_root="sh -c 'rm -rf $dir/peer && cp -a $dir/root $dir/peer'"
        bytes=$(stat -c %s "$dir/pristine")

        cat_ms=$(median_ms "$runs" true "sh -c 'cat $dir/pristine >/dev/null'")
        floor_ms=$(median_ms "$runs" "rm -f $dir/copy" "sh -c 'cp $dir/pristine $dir/copy && sync $dir/copy $dir'")
        htdel=$(median_ms "$runs" "cp $dir/pristine $dir/htpasswd" "htpasswd -D $dir/htpasswd $victim")
        htadd=$(median_ms "$runs" "cp $dir/pristine $dir/htpasswd" \
            "setsid -w sh -c 'htpasswd -b -d $dir/htpasswd newuser pw >/dev/null 2>&1'")
        # shadow-utils on the realistic file only: it is the slowest peer by far.
        userdel_ms=nan useradd_ms=nan
        if [ "$kind" = realistic ]; then
            userdel_ms=$(median_ms "$runs" "$restore_root" "userdel -P $dir/peer $victim")
            useradd_ms=$(median_ms "$runs" "$restore_root" "useradd -P $dir/peer newuser")
            # The peers must really have done their work, or the times mean nothing.
            eval "$restore_root" && userdel -P "$dir/peer" "$victim"
            ! grep -q "^$victim:" "$dir/peer/etc/passwd" || { echo "userdel did not remove $victim" >&2; exit 1; }
            eval "$restore_root" && useradd -P "$dir/peer" newuser
            grep -q '^newuser:' "$dir/peer/etc/passwd" || { echo "useradd did not add" >&2; exit 1; }
        fi

        echo "$kind file, $n accounts ($bytes bytes); load average $(cut -d' ' -f1-3 /proc/loadavg)"
        printf '  %-38s %9s ms\n' "cat FILE >/dev/null" "$cat_ms" "cp + fsync copy and directory" "$floor_ms" \
            "htpasswd -D" "$htdel" "htpasswd -b -d" "$htadd" "userdel -P ROOT" "$userdel_ms" \
            "useradd -P ROOT" "$useradd_ms"
        for bin in "${binaries[@]}"; do
            $restore
            list_ms=$(median_ms "$runs" true "sh -c '$bin -q -d $dir -l >/dev/null'")
            remove_ms=$(median_ms "$runs" "$restore" "sh -c '$bin -q -d $dir -r $victim'")
            add_ms=$(median_ms "$runs" "$restore" \
                "setsid -w sh -c '$bin -q -d $dir -a newuser <$work/typed >/dev/null 2>&1'")
            $restore
            list_peak=$(peak_mib "$bin" -q -d "$dir" -l)
            remove_peak=$(peak_mib "$bin" -q -d "$dir" -r "$victim")
            grep -q "^$victim:" "$dir/passwd" && { echo "$bin did not remove $victim" >&2; exit 1; }
            $restore
            add_peak=$(peak_mib setsid -w "$bin" -q -d "$dir" -a newuser <"$work/typed")
            grep -q '^newuser:' "$dir/passwd" || { echo "$bin did not add" >&2; exit 1; }
            echo "  $bin"
            printf '    %-12s %9s ms  %5s x cat                              peak %6s MiB (%s x file)\n' \
                "user -l" "$list_ms" "$(ratio "$list_ms" "$cat_ms")" \
                "$list_peak" "$(ratio "$list_peak" "$(ratio "$bytes" 1048576)")"
            printf '    %-12s %9s ms  %5s x floor  %5s x htpasswd  %6s x userdel  peak %6s MiB (%s x file)\n' \
                "user -r" "$remove_ms" "$(ratio "$remove_ms" "$floor_ms")" "$(ratio "$remove_ms" "$htdel")" \
                "$(ratio "$remove_ms" "$userdel_ms")" "$remove_peak" "$(ratio "$remove_peak" "$(ratio "$bytes" 1048576)")"
            printf '    %-12s %9s ms  %5s x floor  %5s x htpasswd  %6s x useradd  peak %6s MiB (%s x file)\n' \
                "user -a" "$add_ms" "$(ratio "$add_ms" "$floor_ms")" "$(ratio "$add_ms" "$htadd")" \
                "$(ratio "$add_ms" "$useradd_ms")" "$add_peak" "$(ratio "$add_peak" "$(ratio "$bytes" 1048576)")"
        done
        rm -rf "$dir/root" "$dir/peer"
    done
done

# Memory for a file that a save shrinks to almost nothing: 800 accounts,
# then comment and blank lines up to 50 MiB.
dir="$work/comments"
mkdir -p "$dir"
victim=$(bench/make_account_file.py --kind comments --middle-name 800 "$dir/pristine")
accounts=$(grep -v '^[[:space:]]*#' "$dir/pristine" | grep -cv '^[[:space:]]*$' || true)
account_bytes=$(grep -v '^[[:space:]]*#' "$dir/pristine" | grep -v '^[[:space:]]*$' | wc -c)
echo "comments file: $accounts accounts ($account_bytes bytes of account lines) in $(stat -c %s "$dir/pristine") bytes"
for bin in "${binaries[@]}"; do
    cp "$dir/pristine" "$dir/passwd"
    list_peak=$(peak_mib "$bin" -q -d "$dir" -l)
    remove_peak=$(peak_mib "$bin" -q -d "$dir" -r "$victim")
    cp "$dir/pristine" "$dir/passwd"
    add_peak=$(peak_mib setsid -w "$bin" -q -d "$dir" -a newuser <"$work/typed")
    echo "  $bin: peak user -l $list_peak MiB, user -r $remove_peak MiB, user -a $add_peak MiB"
done
