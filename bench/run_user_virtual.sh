#!/usr/bin/env bash
# Times the provisioning of virtual users: 1,000 FTP or mail accounts added
# to an AuthUserFile of 10,000 with one `user --batch -a` (sha512), beside
# ProFTPD's ftpasswd, which adds one account a run and so runs once per
# account (sha512, password on standard input). Virtual users share one
# system user's number (5000): `user` adds them with --non-unique
# --uid=5000 --gid=5000 where it has --non-unique; a build without it gets
# every account a number of its own, and ftpasswd then the same numbers.
#   bench/run_user_virtual.sh [build-dir]    (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
source bench/user_bench_common.sh
user_bin=$(build_user "$build")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base=10000
added=1000
# ftpasswd refuses a home that does not exist; both tools get this one.
home=$work/home
mkdir "$home"

probe=$(mktemp -d "$work/probe.XXXXXX")
if printf 'a:pw\n' | "$user_bin" -q -d "$probe" --non-unique --uid=5000 --gid=5000 --batch -a >/dev/null 2>&1; then
    shared=1
else
    shared=0
fi

# The file of `base` accounts, sha512 hashes, sorted by number as `user`
# writes it; the batch of `added` new ones.
awk -v n="$base" -v shared="$shared" -v home="$home" 'BEGIN {
    for (i = 0; i < n; i++)
        printf "v%06d:$6$abcdefghijklmnop$Qn0NYwT5mFg6nXxS8d9U5uJ8XzL0b5Yq6Pj3nB1Ht6Vb3W0l7Yk2Zc8Rr5T9Xe4Uf1Hq3Mw7Ko2Jd6Gs0Pa9Ny.:%d:5000::%s:/bin/false\n",
               i, shared ? 5000 : 5000 + i, home
}' >"$work/passwd.pristine"
awk -v n="$added" -v shared="$shared" -v home="$home" 'BEGIN {
    for (i = 0; i < n; i++)
        if (shared)
            printf "new%06d:pw%d::::%s:/bin/false\n", i, i, home
        else
            printf "new%06d:pw%d:%d:5000::%s:/bin/false\n", i, i, 100000 + i, home
}' >"$work/adds"
if [ "$shared" = 1 ]; then
    user_options="--non-unique --uid=5000 --gid=5000"
else
    user_options=""
fi

# ftpasswd for each account of the batch, timed one by one: the sum and the
# median of one run.
ftpasswd_each() {
    cp "$work/passwd.pristine" "$work/passwd"
    python3 - "$work" "$home" "$shared" <<'PY'
import statistics, subprocess, sys, time
work, home, shared = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
times = []
for i, line in enumerate(open(work + "/adds")):
    name, password = line.rstrip("\n").split(":")[:2]
    uid = "5000" if shared else str(100000 + i)
    start = time.perf_counter()
    subprocess.run(["ftpasswd", "--passwd", "--file=" + work + "/passwd", "--name=" + name, "--uid=" + uid,
                    "--gid=5000", "--home=" + home, "--shell=/bin/false", "--sha512", "--stdin"],
                   input=password + "\n", text=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - start)
print("%.1f %.2f" % (sum(times) * 1000, statistics.median(times) * 1000))
PY
}

fresh="cp $work/passwd.pristine $work/passwd"
user_ms=$(warmup=1 median_ms 5 "$fresh" "sh -c '$user_bin -q -d $work --method=sha512 $user_options --batch -a <$work/adds'")
eval "$fresh"
# Every account really added, or the time means nothing.
sh -c "$user_bin -q -d $work --method=sha512 $user_options --batch -a <$work/adds"
[ "$(grep -c '^new' "$work/passwd")" -eq "$added" ] || { echo "run_user_virtual.sh: user did not add them all" >&2; exit 1; }
read -r ftp_total ftp_one <<<"$(ftpasswd_each)"
[ "$(grep -c '^new' "$work/passwd")" -eq "$added" ] || { echo "run_user_virtual.sh: ftpasswd did not add them all" >&2; exit 1; }

printf 'numbers %s; load average at the end: %s\n' "$([ "$shared" = 1 ] && echo "shared (--non-unique)" || echo "unique (no --non-unique in this build)")" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-38s %10s\n' "" "ms"
printf '%-38s %10s\n' "user --batch -a, 1,000 (median of 5)" "$user_ms"
printf '%-38s %10s\n' "ftpasswd x 1,000 (sum of one run)" "$ftp_total"
printf '%-38s %10s\n' "ftpasswd, one account (median)" "$ftp_one"
python3 -c 'import sys; print("%-38s %10.1f" % ("ratio ftpasswd / user", float(sys.argv[1]) / float(sys.argv[2])))' "$ftp_total" "$user_ms"
