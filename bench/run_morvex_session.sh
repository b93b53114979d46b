#!/usr/bin/env bash
# The whole bridge at work, beside socat relaying the same session program:
#  - output: a session program that does the handshake, then sends 200 MB
#    (`morvex >/dev/null`), and input: one that receives 200 MB
#    (`head -c 200M /dev/zero | morvex`); socat over a socket pair with its
#    default buffer (8192 bytes) and with -b1024, and cat copying the same
#    bytes as the floor;
#  - keystroke round trips: one byte typed, then its echo awaited, 2,000
#    times, through morvex + telnetdc + a raw echo program, beside util-linux
#    `script` running the same echo program.
#   bench/run_morvex_session.sh [build-dir [baseline-build-dir]]
# build-dir (default: build-bench) is built from this tree. A baseline
# build-dir, built beforehand from another revision (targets morvex and
# telnetdc), is measured in the same runs, side by side. RUNS sets the
# number of timed runs of each throughput command (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
baseline=${2:-}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target morvex telnetdc keystroke_round_trip >/dev/null
round_trip=$(realpath "$build/bench/keystroke_round_trip")

# The bridges measured: this tree's, and the baseline's when given.
names=(morvex)
bridges=("$(realpath "$build/session_bridge/morvex")")
telnetdc_dirs=("$(realpath "$build/telnetdc")")
if [ -n "$baseline" ]; then
    names+=("baseline morvex")
    bridges+=("$(realpath "$baseline/session_bridge/morvex")")
    # Older trees built telnetdc under platform/.
    baseline_telnetdc=$baseline/telnetdc
    [ -x "$baseline_telnetdc/telnetdc" ] || baseline_telnetdc=$baseline/platform/telnetdc
    telnetdc_dirs+=("$(realpath "$baseline_telnetdc")")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/send" "$work/receive" "$work/receive-check" "$work/etc"
: >"$work/etc/morvex_config"

# The session program, in place of telnetdc: its socket is the number in $1
# (under socat, 0: its standard input and output are the socket). It asks
# for the terminal type, takes the 10-byte reply, acknowledges with 10 bytes
# and then sends or receives the 200 MB.
handshake='printf '"'"'\377\375\030\377\372\030\001\377\360'"'"' >&"$1"
dd bs=10 count=1 <&"$1" >/dev/null 2>&1
printf '"'"'\377\373\001\377\373\003\377\361\377\361'"'"' >&"$1"'
printf '#!/bin/sh\n%s\nexec head -c 200M /dev/zero >&"$1"\n' "$handshake" >"$work/send/telnetdc"
printf '#!/bin/sh\n%s\nexec head -c 200M <&"$1" >/dev/null\n' "$handshake" >"$work/receive/telnetdc"
printf '#!/bin/sh\n%s\nhead -c 200M <&"$1" | wc -c >"%s"\n' "$handshake" "$work/received" >"$work/receive-check/telnetdc"
chmod +x "$work/send/telnetdc" "$work/receive/telnetdc" "$work/receive-check/telnetdc"
reply='\377\372\030\000ansi\377\360'

# Each must really carry all 200 MB, or the times mean nothing.
for morvex in "${bridges[@]}"; do
    carried_out=$(env ETC="$work/etc" PATH="$work/send:$PATH" setsid -w "$morvex" </dev/null | wc -c)
    head -c 200M /dev/zero | env ETC="$work/etc" PATH="$work/receive-check:$PATH" setsid -w "$morvex" >/dev/null
    carried_in=$(cat "$work/received")
    if [ "$carried_out" -ne 209715200 ] || [ "$carried_in" -ne 209715200 ]; then
        echo "run_morvex_session.sh: $morvex carried $carried_out bytes out, $carried_in in" >&2
        exit 1
    fi
    echo "check: $morvex carried $carried_out bytes out and $carried_in in"
done

# socat: -t30 lets it go on relaying the session's direction for up to 30 s
# after the other one has ended (the default, 0.5 s, would cut it short); it
# ends as soon as the session program has.
commands=()
for i in "${!bridges[@]}"; do
    commands+=(-n "output: ${names[$i]}"
        "env ETC=$work/etc PATH=$work/send:\$PATH setsid -w ${bridges[$i]} </dev/null >/dev/null")
done
commands+=(
    -n "output: socat" "printf '$reply' | setsid -w socat -t30 - EXEC:'$work/send/telnetdc 0 x /' >/dev/null"
    -n "output: socat -b1024" "printf '$reply' | setsid -w socat -t30 -b1024 - EXEC:'$work/send/telnetdc 0 x /' >/dev/null"
    -n "output: cat" "head -c 200M /dev/zero | cat >/dev/null")
for i in "${!bridges[@]}"; do
    commands+=(-n "input: ${names[$i]}"
        "head -c 200M /dev/zero | env ETC=$work/etc PATH=$work/receive:\$PATH setsid -w ${bridges[$i]} >/dev/null")
done
commands+=(
    -n "input: socat" "{ printf '$reply'; head -c 200M /dev/zero; } | setsid -w socat -t30 - EXEC:'$work/receive/telnetdc 0 x /' >/dev/null"
    -n "input: socat -b1024" "{ printf '$reply'; head -c 200M /dev/zero; } | setsid -w socat -t30 -b1024 - EXEC:'$work/receive/telnetdc 0 x /' >/dev/null"
    -n "input: cat" "head -c 200M /dev/zero | cat >/dev/null")
hyperfine --runs "${RUNS:-10}" --warmup 2 --style none --export-json "$work/throughput.json" \
    "${commands[@]}" >/dev/null
python3 - "$work/throughput.json" "${names[@]}" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
tools = sys.argv[2:] + ["socat", "socat -b1024", "cat"]
print("%-26s %10s %8s %8s" % ("200 MB", "median (s)", "/ socat", "/ cat"))
for direction in ("output", "input"):
    socat = results[direction + ": socat"]
    cat = results[direction + ": cat"]
    for tool in tools:
        median = results[direction + ": " + tool]
        print("%-26s %10.3f %8.2f %8.2f" % (direction + ": " + tool, median, median / socat,
                                            median / cat))
PY

# The echo program: the terminal raw, then every byte back as it comes.
cat >"$work/echo" <<'EOF'
#!/bin/sh
stty raw -echo
printf READY
exec cat
EOF
chmod +x "$work/echo"
echo
echo "keystroke round trip (2,000 per run, 5 runs)"
for run in 1 2 3 4 5; do
    for i in "${!bridges[@]}"; do
        printf '%s: ' "${names[$i]}"
        env ETC="$work/etc" SHELL="$work/echo" PATH="${telnetdc_dirs[$i]}:$PATH" \
            "$round_trip" 2000 "${bridges[$i]}"
    done
    printf 'script: '
    "$round_trip" 2000 script -q -c "$work/echo" /dev/null
done
