#!/usr/bin/env bash
# `user` beside its three floors, every command started directly by
# hyperfine -N (no shell: a shell's start, 5 to 7 ms, would sit on both
# sides of every ratio), on the realistic account file of
# bench/make_account_file.py at 100,000 and 1,000,000 accounts:
#   cat FILE                 read floor (output to /dev/null, as for user -l)
#   parse_floor FILE         parse floor: the listing without a table
#   durable_copy FILE        durable-write floor: copy, fsync, rename, fsync dir
#   user -l, -r NAME, -a NAME, --check
# Each row: median wall time, mean user and system CPU; `-a` reads its
# password from a file through bench/with_input, whose own exec (timed here
# as `with_input FILE true` less `true`, fastest run against fastest run)
# is taken off its times. Then the
# ratios that the goals speak of, the growth from the first size to the
# last and the peak memory of each user command against the file's size.
# Other user binaries named after the build directory run the same user
# commands in the same run (before and after on one machine state).
#   bench/run_user_net.sh [build-dir] [other-user-binary ...]
#   (default build-bench; SIZES="100000 1000000", RUNS="15 5" per size)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
shift || true
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target user parse_floor durable_copy with_input >/dev/null
bench_bin=$(realpath "$build/bench")
binaries=("$(realpath "$build/account_tool/user")")
for other in "$@"; do
    binaries+=("$(realpath "$other")")
done
read -r -a sizes <<<"${SIZES:-100000 1000000}"
read -r -a run_counts <<<"${RUNS:-15 5}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pw\npw\n' >"$work/typed"
results="$work/results"
: >"$results"

# Times one command; appends "size label median_ms user_ms system_ms" to
# the results. hyperfine -N splits the command at blanks: no quoting in it.
# Fails on an exit status outside `allowed` (default 0; the check's 3 means
# findings, which the realistic file's DES and MD5 hashes give).
time_command() {
    local size=$1 label=$2 runs=$3 prepare=$4 command=$5 allowed=${6:-0} json
    json=$(mktemp "$work/times.XXXXXX")
    hyperfine -N -i --output=null --runs "$runs" --warmup "$warmup" --style none \
        --prepare "$prepare" --export-json "$json" "$command" >/dev/null 2>&1
    python3 - "$json" "$size" "$label" "$allowed" >>"$results" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
codes = set(r.get("exit_codes", [])) - {int(c) for c in sys.argv[4].split(",")}
if codes:
    sys.exit("%s: exit status %s" % (sys.argv[3], sorted(codes)))
print(sys.argv[2], sys.argv[3], "%.3f %.3f %.3f %.3f" % (r["median"] * 1000, r["user"] * 1000, r["system"] * 1000,
                                                       r["min"] * 1000))
PY
}
peak_kib() {
    /usr/bin/time -f 'peak=%M' "$@" 2>&1 >/dev/null | grep -o 'peak=[0-9]*' | cut -d= -f2
}

for index in "${!sizes[@]}"; do
    n=${sizes[$index]}
    runs=${run_counts[$index]:-5}
    warmup=$([ "$n" -ge 1000000 ] && echo 1 || echo 3)
    dir="$work/$n"
    mkdir -p "$dir"
    victim=$(bench/make_account_file.py --middle-name "$n" "$dir/pristine")
    restore="cp $dir/pristine $dir/passwd"
    $restore
    echo "$n bytes $(stat -c %s "$dir/pristine")" >>"$results"
    echo "$n load_before $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results"

    time_command "$n" start "$runs" true /bin/true
    time_command "$n" with_input "$runs" true "$bench_bin/with_input $work/typed /bin/true"
    time_command "$n" cat "$runs" true "cat $dir/pristine"
    time_command "$n" parse_floor "$runs" true "$bench_bin/parse_floor $dir/pristine"
    time_command "$n" durable_copy "$runs" "$restore" "$bench_bin/durable_copy $dir/passwd"
    for b in "${!binaries[@]}"; do
        bin=${binaries[$b]}
        $restore
        # Each command must really have done its work, or its time means nothing.
        "$bin" -q -d "$dir" -l | cmp -s - <("$bench_bin/parse_floor" "$dir/pristine") ||
            [ "$("$bin" -q -d "$dir" -l | wc -l)" -eq "$n" ] || { echo "$bin -l: not $n lines" >&2; exit 1; }
        "$bin" -q -d "$dir" -r "$victim"
        ! grep -q "^$victim:" "$dir/passwd" || { echo "$bin did not remove $victim" >&2; exit 1; }
        $restore
        "$bench_bin/with_input" "$work/typed" "$bin" -q -d "$dir" --stdin -a newuser 2>/dev/null
        grep -q '^newuser:' "$dir/passwd" || { echo "$bin did not add" >&2; exit 1; }
        $restore

        time_command "$n" "$b:-l" "$runs" true "$bin -q -d $dir -l"
        time_command "$n" "$b:--check" "$runs" true "$bin -q -d $dir --check" 0,3
        time_command "$n" "$b:-r" "$runs" "$restore" "$bin -q -d $dir -r $victim"
        time_command "$n" "$b:-a" "$runs" "$restore" "$bench_bin/with_input $work/typed $bin -q -d $dir --stdin -a newuser"
        $restore
        echo "$n $b:peak-l $(peak_kib "$bin" -q -d "$dir" -l)" >>"$results"
        echo "$n $b:peak-r $(peak_kib "$bin" -q -d "$dir" -r "$victim")" >>"$results"
        $restore
        echo "$n $b:peak-a $(peak_kib "$bench_bin/with_input" "$work/typed" "$bin" -q -d "$dir" --stdin -a newuser)" >>"$results"
    done
    echo "$n load_after $(cut -d' ' -f1-3 /proc/loadavg)" >>"$results"
    rm -rf "$dir"
done

python3 - "$results" "${binaries[@]}" <<'PY'
import sys
rows, binaries = {}, sys.argv[2:]
for line in open(sys.argv[1]):
    size, label, *values = line.split()
    rows.setdefault(int(size), {})[label] = values
sizes = sorted(rows)

def times(size, label):
    values = [float(v) for v in rows[size][label][:3]]
    if label.endswith(":-a"):
        values = [v - w for v, w in zip(values, wrapper(size))]
    return tuple(values)

def wrapper(size):
    """with_input's own exec: wall time from the fastest runs (a fixed cost,
    which a loaded machine only ever adds to), CPU from the means."""
    w, s = (float(v) for v in (rows[size]["with_input"][3], rows[size]["start"][3]))
    cpu = [float(a) - float(b) for a, b in zip(rows[size]["with_input"][1:3], rows[size]["start"][1:3])]
    return [max(0.0, w - s)] + [max(0.0, c) for c in cpu]

def cpu(size, label):
    median, user, system = times(size, label)
    return user + system

def goal(value, limit):
    return "%.2f%s" % (value, "" if value <= limit else " (over %g)" % limit)

for size in sizes:
    r = rows[size]
    mib = int(r["bytes"][0]) / 1048576
    print("realistic file, %d accounts (%.1f MiB); load average %s before, %s after"
          % (size, mib, " ".join(r["load_before"]), " ".join(r["load_after"])))
    print("  %-34s %10s %10s %10s" % ("command (hyperfine -N)", "median ms", "user ms", "sys ms"))
    floors = [("start", "true (a process's start alone)"), ("cat", "cat FILE"),
              ("parse_floor", "parse_floor FILE"), ("durable_copy", "durable_copy FILE")]
    for label, name in floors:
        print("  %-34s %10.2f %10.2f %10.2f" % ((name,) + times(size, label)))
    print("  %-34s %10.2f %10.2f %10.2f" % (("with_input's exec (taken off -a)",) + tuple(wrapper(size))))
    cat, parse, copy = (times(size, l)[0] for l in ("cat", "parse_floor", "durable_copy"))
    for b, binary in enumerate(binaries):
        print("  %s" % binary)
        for command in ("-l", "-r", "-a", "--check"):
            print("    user %-27s %10.2f %10.2f %10.2f" % ((command,) + times(size, "%d:%s" % (b, command))))
        l, rm, add, check = (times(size, "%d:%s" % (b, c))[0] for c in ("-l", "-r", "-a", "--check"))
        cl, crm, cadd, ccheck = (cpu(size, "%d:%s" % (b, c)) for c in ("-l", "-r", "-a", "--check"))
        print("    on CPU time (user + sys): -l %.2f x cat, %.2f x parse floor; -r %.2f x, -a %.2f x durable copy; "
              "--check %.2f x -l" % (cl / cpu(size, "cat"), cl / cpu(size, "parse_floor"),
                                     crm / cpu(size, "durable_copy"), cadd / cpu(size, "durable_copy"), ccheck / cl))
        peak = {c: int(r["%d:peak%s" % (b, c)][0]) / 1024 for c in ("-l", "-r", "-a")}
        print("    -l: %s x cat, %s x parse floor; -r: %s x durable copy; -a: %s x durable copy; "
              "--check: %s x -l" % (goal(l / cat, 3), goal(l / parse, 1.5), goal(rm / copy, 2),
                                    goal(add / copy, 2), goal(check / l, 1.5)))
        print("    peak -l %.1f MiB (%s x file), -r %.1f MiB, -a %.1f MiB"
              % (peak["-l"], goal(peak["-l"] / mib, 2), peak["-r"], peak["-a"]))
if len(sizes) > 1:
    first, last = sizes[0], sizes[-1]
    limit = 1.1 * last / first
    print("growth from %d to %d accounts (median over median; goal at most %g-fold):" % (first, last, limit))
    print("  floors: cat %.1f, parse_floor %.1f, durable_copy %.1f" % tuple(
        times(last, l)[0] / times(first, l)[0] for l in ("cat", "parse_floor", "durable_copy")))
    for b, binary in enumerate(binaries):
        print("  %s: %s" % (binary, ", ".join(
            "%s %s" % (c, goal(times(last, "%d:%s" % (b, c))[0] / times(first, "%d:%s" % (b, c))[0], limit))
            for c in ("-l", "-r", "-a", "--check"))))
PY
