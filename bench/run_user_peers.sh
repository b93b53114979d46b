#!/usr/bin/env bash
# The servers' own ways of adding accounts beside `user` in their formats:
# 1,000 accounts added to an empty file, one command (one process) an
# account, as an administrator scripting each tool would, and for `user`
# also one --batch run for all of them.
#   Dovecot:  doveadm pw -s SHA512-CRYPT, its line appended to the file
#             (what the editor step comes to)  vs  user --format=dovecot
#   ProFTPD:  ftpasswd --passwd --sha512 --stdin  vs  user --format=proftpd
#   web:      htpasswd -b -B -C 5  vs  user --format=htpasswd --method=bcrypt --cost=5
# Same hash method and cost on both sides (sha512 at 5,000 rounds, bcrypt
# cost 5), so the hashing is equal work. Each way runs `rounds` times
# (default 3) on a fresh file; the table has the median of the totals, the
# median time of one account over all rounds, and the load average.
#   bench/run_user_peers.sh [build-dir | user-binary] [rounds] [servers]
#   (default: build-bench 3 "dovecot proftpd htpasswd")
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
rounds=${2:-3}
servers=${3:-dovecot proftpd htpasswd}
source bench/user_bench_common.sh
if [ -f "$build" ] && [ -x "$build" ]; then
    user_bin=$(realpath "$build")
else
    user_bin=$(build_user "$build")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/ftp"

python3 - "$work" "$user_bin" "$rounds" "$servers" <<'PY'
import os, statistics, subprocess, sys, time
work, user, rounds, servers = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split()
count = 1000
names = ["acct%04d" % i for i in range(count)]
home = work + "/ftp"
null = subprocess.DEVNULL

def run(args, text=None):
    subprocess.run(args, input=text, text=True, check=True, stdout=null, stderr=null)

def doveadm(file, name):
    out = subprocess.run(["doveadm", "pw", "-s", "SHA512-CRYPT", "-p", "pw " + name],
                         capture_output=True, text=True, check=True).stdout.strip()
    with open(file, "a") as f:
        f.write("%s@example.org:%s::::::\n" % (name, out))

ways = {
    "dovecot": [
        ("doveadm pw + append", lambda f, n: doveadm(f, n)),
        ("user --format=dovecot -a", lambda f, n: run([user, "-q", "-f", f, "--format=dovecot", "--stdin", "-a",
                                                     n + "@example.org"], "pw %s\npw %s\n" % (n, n))),
    ],
    "proftpd": [
        ("ftpasswd --passwd", lambda f, n: run(["ftpasswd", "--passwd", "--file=" + f, "--name=" + n, "--uid=5000",
                                                "--gid=5000", "--home=" + home, "--shell=/bin/false", "--sha512",
                                                "--stdin"], "pw %s\n" % n)),
        ("user --format=proftpd -a", lambda f, n: run([user, "-q", "-f", f, "--format=proftpd", "--stdin", "-a", n,
                                                     "--uid=5000", "--gid=5000", "--home=" + home,
                                                     "--shell=/bin/false"], "pw %s\npw %s\n" % (n, n))),
    ],
    "htpasswd": [
        ("htpasswd -b -B -C 5", lambda f, n: run(["htpasswd", "-b", "-B", "-C", "5"]
                                                  + (["-c"] if not os.path.exists(f) else []) + [f, n, "pw " + n])),
        ("user --format=htpasswd -a", lambda f, n: run([user, "-q", "-f", f, "--format=htpasswd", "--method=bcrypt",
                                                      "--cost=5", "--stdin", "-a", n], "pw %s\npw %s\n" % (n, n))),
    ],
}
batches = {
    "dovecot": (["--format=dovecot"], lambda n: "%s@example.org:pw %s\n" % (n, n)),
    "proftpd": (["--format=proftpd"], lambda n: "%s:pw %s:5000:5000::%s:/bin/false\n" % (n, n, home)),
    "htpasswd": (["--format=htpasswd", "--method=bcrypt", "--cost=5"], lambda n: "%s:pw %s\n" % (n, n)),
}

def fresh(format):
    f = "%s/%s.file" % (work, format)
    if os.path.exists(f):
        os.unlink(f)
    if format != "htpasswd":  # htpasswd makes its file with -c
        open(f, "w").close()
    return f

def lines_of(f):
    return sum(1 for _ in open(f))

print("load average at the start: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
print("%-9s %-28s %14s %12s" % ("server", "way", "1,000 (ms)", "one (ms)"))
for format, pair in ways.items():
    if format not in servers:
        continue
    for label, add in pair:
        totals, each = [], []
        for _ in range(rounds):
            f = fresh(format)
            start = time.perf_counter()
            for n in names:
                t = time.perf_counter()
                add(f, n)
                each.append(time.perf_counter() - t)
            totals.append(time.perf_counter() - start)
            assert lines_of(f) == count, (label, lines_of(f))
        print("%-9s %-28s %14.0f %12.2f" % (format, label, statistics.median(totals) * 1000,
                                            statistics.median(each) * 1000))
    options, line = batches[format]
    text = "".join(line(n) for n in names)
    totals = []
    for _ in range(rounds):
        f = fresh(format)
        start = time.perf_counter()
        run([user, "-q", "-f", f] + options + ["--batch", "-a"], text)
        totals.append(time.perf_counter() - start)
        assert lines_of(f) == count, (format, "batch", lines_of(f))
    print("%-9s %-28s %14.0f %12s" % (format, "user --batch -a (one run)", statistics.median(totals) * 1000, "-"))
print("load average at the end: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
PY
