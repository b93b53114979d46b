#!/usr/bin/env bash
# The listing and the writes of `user` beside their floors and peers, net of
# each program's start, in one run with every side interleaved:
#   cat FILE, parse_floor FILE, user -q -l          (into a pipe)
#   user -a NAME beside htpasswd -b -d, user -r NAME beside htpasswd -D,
#   durable_copy FILE                               (each from a fresh copy)
# on bench/make_account_file.py's files (KINDS, default "realistic uniform")
# of SIZES accounts (default "100000 1000000"). Every command is started by
# hyperfine -N with --output=pipe; the start of cat, parse_floor and user
# is each one's run on an empty file, taken off its own times. ROUNDS rounds
# (default 5) of RUNS runs (default 3, 1 above 100,000 accounts) of every
# command, the order turned round each round, so that a change of the
# machine's load falls on every side. Prints medians over all runs, the
# ratios the goals speak of, the peak memory of `user -l` against the file
# and the load average.
#   bench/run_user_speed.sh [build-dir]     (default build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target user parse_floor durable_copy with_input >/dev/null
bench=$(realpath "$build/bench")
user=$(realpath "$build/account_tool/user")
read -r -a sizes <<<"${SIZES:-100000 1000000}"
read -r -a kinds <<<"${KINDS:-realistic uniform}"
rounds=${ROUNDS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pw\npw\n' >"$work/typed"
mkdir -p "$work/empty"
: >"$work/empty/passwd"
times="$work/times"
: >"$times"

# Runs one command `runs` times; appends "case label seconds" a run.
time_runs() {
    local case=$1 label=$2 runs=$3 prepare=$4 command=$5 json
    json=$(mktemp "$work/json.XXXXXX")
    hyperfine -N --output=pipe --runs "$runs" --style none --prepare "$prepare" \
        --export-json "$json" "$command" >/dev/null 2>&1 || { echo "failed: $command" >&2; exit 1; }
    python3 -c '
import json, sys
for t in json.load(open(sys.argv[1]))["results"][0]["times"]:
    print(sys.argv[2], sys.argv[3], t)' "$json" "$case" "$label" >>"$times"
}

for kind in "${kinds[@]}"; do
    for n in "${sizes[@]}"; do
        runs=${RUNS:-$([ "$n" -gt 100000 ] && echo 1 || echo 3)}
        case="$kind-$n"
        dir="$work/$case"
        mkdir -p "$dir"
        victim=$(bench/make_account_file.py --kind "$kind" --middle-name "$n" "$dir/pristine")
        restore="cp $dir/pristine $dir/passwd"
        restore_ht="cp $dir/pristine $dir/htpasswd"
        # Each side must do its work, or its time means nothing.
        $restore
        "$bench/parse_floor" "$dir/pristine" | cmp -s - <("$user" -q -d "$dir" -l 2>/dev/null) ||
            echo "note: $case: parse_floor's output is not user -l's" >&2
        $restore
        "$bench/with_input" "$work/typed" "$user" -q -d "$dir" --stdin -a newuser 2>/dev/null
        grep -q '^newuser:' "$dir/passwd" || { echo "user did not add" >&2; exit 1; }
        $restore_ht
        htpasswd -b -d "$dir/htpasswd" newuser pw 2>/dev/null
        grep -q '^newuser:' "$dir/htpasswd" || { echo "htpasswd did not add" >&2; exit 1; }
        $restore
        echo "$case bytes $(stat -c %s "$dir/pristine")" >>"$times"
        echo "$case load-before $(cut -d' ' -f1-3 /proc/loadavg)" >>"$times"
        commands=(
            "start-cat|true|cat $work/empty/passwd"
            "start-floor|true|$bench/parse_floor $work/empty/passwd"
            "start-user|true|$user -q -d $work/empty -l"
            "cat|true|cat $dir/pristine"
            "floor|true|$bench/parse_floor $dir/pristine"
            "-l|true|$user -q -d $dir -l"
            "durable_copy|$restore|$bench/durable_copy $dir/passwd"
            "-a|$restore|$bench/with_input $work/typed $user -q -d $dir --stdin -a newuser"
            "htpasswd-b|$restore_ht|htpasswd -b -d $dir/htpasswd newuser pw"
            "-r|$restore|$user -q -d $dir -r $victim"
            "htpasswd-D|$restore_ht|htpasswd -D $dir/htpasswd $victim"
        )
        for round in $(seq "$rounds"); do
            order=("${commands[@]}")
            if [ $((round % 2)) -eq 0 ]; then
                order=()
                for ((i = ${#commands[@]} - 1; i >= 0; i--)); do order+=("${commands[$i]}"); done
            fi
            for entry in "${order[@]}"; do
                IFS='|' read -r label prepare command <<<"$entry"
                time_runs "$case" "$label" "$runs" "$prepare" "$command"
            done
        done
        $restore
        echo "$case peak-l $(/usr/bin/time -f 'peak=%M' "$user" -q -d "$dir" -l 2>&1 >/dev/null |
            grep -o 'peak=[0-9]*' | cut -d= -f2)" >>"$times"
        echo "$case load-after $(cut -d' ' -f1-3 /proc/loadavg)" >>"$times"
        rm -rf "$dir"
    done
done

python3 - "$times" <<'PY'
import statistics, sys
runs, facts = {}, {}
for line in open(sys.argv[1]):
    case, label, *rest = line.split()
    if label in ("bytes", "peak-l", "load-before", "load-after"):
        facts[(case, label)] = " ".join(rest)
    else:
        runs.setdefault((case, label), []).append(float(rest[0]) * 1000)
for case in dict.fromkeys(c for c, _ in runs):
    m = {label: statistics.median(v) for (c, label), v in runs.items() if c == case}
    mib = int(facts[(case, "bytes")]) / 1048576
    print("%s (%.1f MiB); load average %s before, %s after" % (case, mib, facts[(case, "load-before")],
                                                            facts[(case, "load-after")]))
    for label in ("start-cat", "start-floor", "start-user", "cat", "floor", "-l", "durable_copy", "-a",
                  "htpasswd-b", "-r", "htpasswd-D"):
        print("  %-14s %9.2f ms" % (label, m[label]))
    cat, floor, listing = m["cat"] - m["start-cat"], m["floor"] - m["start-floor"], m["-l"] - m["start-user"]
    copy = m["durable_copy"]
    print("  net: cat %.2f, floor %.2f, -l %.2f ms" % (cat, floor, listing))
    print("  floor / cat %.2f (goal 2); -l / floor %.2f (goal 1.3); -l / cat %.2f (goal 3)"
          % (floor / cat, listing / floor, listing / cat))
    print("  -a / htpasswd -b %.2f, -r / htpasswd -D %.2f (goal 0.9); -a / durable_copy %.2f, "
          "-r / durable_copy %.2f (goal 2)" % (m["-a"] / m["htpasswd-b"], m["-r"] / m["htpasswd-D"],
                                               m["-a"] / copy, m["-r"] / copy))
    peak = int(facts[(case, "peak-l")]) / 1024
    print("  peak -l %.1f MiB, %.2f x file (goal 1.5)" % (peak, peak / mib))
PY
