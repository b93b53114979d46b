#!/usr/bin/env bash
# The relay with a code page (`charset CP437`) beside the same relay without
# one, 200 MB each way, as run_morvex_session.sh measures the relay:
#  - output: a session program that sends 200 MB, (a) zero bytes (controls:
#    nothing to convert), (b) CP437 text, a frame and umlauts ("╔══╗ äöü
#    text\r\n" in CP437, half its bytes above 0x7F, each 2 or 3 bytes of UTF-8);
#  - input: 200 MB piped in, (a) zero bytes, (b) UTF-8 text ("ä╔ab\n", 8
#    bytes that the code page makes 5).
#   bench/run_morvex_charset.sh [build-dir]
# build-dir (default: build-bench) is built from this tree. RUNS sets the
# number of timed runs (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target morvex >/dev/null
morvex=$(realpath "$build/session_bridge/morvex")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/plain" "$work/cp437"
: >"$work/plain/morvex_config"
echo "charset CP437" >"$work/cp437/morvex_config"
export LC_ALL=C.UTF-8

size=209715200
# The text inputs, made once: the times are the bridge's, not the maker's.
# (yes ends by SIGPIPE, which is no failure here.)
frame=$(printf '\311\315\315\273 \204\224\201 text\r')
{ yes "$frame" || true; } | head -c "$size" >"$work/cp437.txt"
{ yes 'ä╔ab' || true; } | head -c "$size" >"$work/utf8.txt"

# Session programs in place of telnetdc (the handshake of
# run_morvex_session.sh), then sending a file or receiving a count.
handshake='printf '"'"'\377\375\030\377\372\030\001\377\360'"'"' >&"$1"
dd bs=10 count=1 <&"$1" >/dev/null 2>&1
printf '"'"'\377\373\001\377\373\003\377\361\377\361'"'"' >&"$1"'
for kind in zeros text; do
    mkdir "$work/send-$kind"
    source=/dev/zero
    [ "$kind" = text ] && source=$work/cp437.txt
    printf '#!/bin/sh\n%s\nexec head -c %s %s >&"$1"\n' "$handshake" "$size" "$source" >"$work/send-$kind/telnetdc"
    chmod +x "$work/send-$kind/telnetdc"
done
# What the session receives: the zeros as they are; the text 200 MB without
# conversion, 5 bytes of each 8 with it.
for count in "$size" $((size / 8 * 5)); do
    mkdir "$work/receive-$count"
    printf '#!/bin/sh\n%s\nhead -c %s <&"$1" | wc -c >"%s"\n' "$handshake" "$count" "$work/received" \
        >"$work/receive-$count/telnetdc"
    chmod +x "$work/receive-$count/telnetdc"
done

# Each run must carry all of it, or the times mean nothing.
check_in() { # config source count
    env ETC="$work/$1" PATH="$work/receive-$3:$PATH" setsid -w "$morvex" <"$2" >/dev/null
    [ "$(cat "$work/received")" -eq "$3" ] || { echo "input $1 $2: $(cat "$work/received") of $3" >&2; exit 1; }
}
for config in plain cp437; do
    for kind in zeros text; do
        out=$(env ETC="$work/$config" PATH="$work/send-$kind:$PATH" setsid -w "$morvex" </dev/null | wc -c)
        echo "check: output $config $kind: $out bytes"
    done
    check_in "$config" /dev/zero "$size"
done
check_in plain "$work/utf8.txt" "$size"
check_in cp437 "$work/utf8.txt" $((size / 8 * 5))
echo "check: input carried"

commands=()
for config in plain cp437; do
    for kind in zeros text; do
        commands+=(-n "output $kind: $config"
            "env ETC=$work/$config PATH=$work/send-$kind:\$PATH setsid -w $morvex </dev/null >/dev/null")
    done
    commands+=(-n "input zeros: $config"
        "head -c $size /dev/zero | env ETC=$work/$config PATH=$work/receive-$size:\$PATH setsid -w $morvex >/dev/null")
    count=$size
    [ "$config" = cp437 ] && count=$((size / 8 * 5))
    commands+=(-n "input text: $config"
        "env ETC=$work/$config PATH=$work/receive-$count:\$PATH setsid -w $morvex <$work/utf8.txt >/dev/null")
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
hyperfine --runs "${RUNS:-10}" --warmup 2 --style none --export-json "$work/charset.json" \
    "${commands[@]}" >/dev/null
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/charset.json" <<'PY'
import json, sys
results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print("%-14s %12s %12s %8s" % ("200 MB", "plain (s)", "CP437 (s)", "ratio"))
for case in ("output zeros", "output text", "input zeros", "input text"):
    plain, cp437 = results[case + ": plain"], results[case + ": cp437"]
    print("%-14s %12.3f %12.3f %8.2f" % (case, plain, cp437, cp437 / plain))
PY
