#!/usr/bin/env bash
# Times a batch: 10,000 accounts added with `user --batch -a` (and 10,000
# passwords changed with `user --batch -c`) on a file of 100,000 accounts,
# beside one `user -a` on that file plus the hashing of the batch's
# passwords alone, and beside shadow-utils doing the same work on a scratch
# root: `newusers` and `chpasswd -R ROOT`. DES with 10,000 accounts; sha512
# and yescrypt with fewer (their hashing alone takes seconds to minutes).
#   bench/run_user_batch.sh [build-dir]    (default: build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps bench
build=${1:-build-bench}
source bench/user_bench_common.sh
user_bin=$(build_user "$build")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pw\npw\n' >"$work/typed"
base=100000

# The account file, and the same accounts as a system's /etc for shadow:
# passwd with "x", the hashes in shadow, one group for all.
make_file "$base" "$work/passwd.pristine"
mkdir -p "$work/etc.pristine"
cp -a /etc/. "$work/etc.pristine/" 2>/dev/null || true
awk -F: -v etc="$work/etc.pristine" '{
    printf "%s:x:%s:%s:%s:%s:%s\n", $1, $3, 100, $5, $6, $7 > etc "/passwd"
    printf "%s:%s:19000:0:99999:7:::\n", $1, $2 > etc "/shadow"
}' "$work/passwd.pristine"
printf 'root:x:0:\nusers:x:100:\n' >"$work/etc.pristine/group"
printf 'root:*::\nusers:*::\n' >"$work/etc.pristine/gshadow"
chmod 600 "$work/etc.pristine/shadow" "$work/etc.pristine/gshadow"

# N new accounts in the seven-field layout that both `user --batch -a` and
# newusers read (uids past the file's, the existing group 100, the home "/"
# that exists, so newusers makes no directory), and N changes of existing
# accounts' passwords as name:password.
make_batches() {
    local n=$1
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++)
        printf "new%06d:np%d:%d:100:New %d:/:/bin/sh\n", i, i, 200000 + i, i }' >"$work/adds"
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "user%06d:cp%d\n", i, i }' >"$work/changes"
}

# shadow's hashing for a method: chpasswd's -c, newusers's pam_unix option
# (Debian's newusers takes its passwords through PAM and refuses -R, so it
# runs in a mount namespace with the scratch /etc bound over /etc).
setup_method() {
    local method=$1
    case $method in
        des) chpasswd_crypt="-c DES" pam_option="" login_method=DES ;;
        sha512) chpasswd_crypt="-c SHA512 -s 5000" pam_option="sha512 rounds=5000" login_method=SHA512 ;;
        yescrypt) chpasswd_crypt="-c YESCRYPT" pam_option="yescrypt" login_method=YESCRYPT ;;
    esac
    printf 'password required pam_unix.so %s\n' "$pam_option" >"$work/etc.pristine/pam.d/newusers"
    sed -i "s/^ENCRYPT_METHOD.*/ENCRYPT_METHOD $login_method/" "$work/etc.pristine/login.defs"
}

# The median of `runs` runs of a command (hyperfine, 3 warm-ups), or with
# runs of 1 the time of one run: each run from the pristine files.
fresh="rm -rf $work/etc && cp -a $work/etc.pristine $work/etc && cp $work/passwd.pristine $work/passwd"
timed() {
    if [ "$1" -gt 1 ]; then
        median_ms "$1" "sh -c '$fresh'" "sh -c '$2'"
        return
    fi
    eval "$fresh"
    local start end
    start=$(date +%s%N)
    sh -c "$2"
    end=$(date +%s%N)
    echo $(((end - start) / 10000))e-2
}

# The hashing alone: libcrypt (through Python's crypt) on the batch's
# passwords, with fresh salts of the method.
hash_ms() {
    python3 -W ignore - "$1" "$work/adds" <<'PY'
import crypt, sys, time
method = {"des": crypt.METHOD_CRYPT, "sha512": crypt.METHOD_SHA512}.get(sys.argv[1])
passwords = [line.split(":")[1] for line in open(sys.argv[2])]
salts = [crypt.mksalt(method) if method else "$y$j9T$" + crypt.mksalt(crypt.METHOD_SHA512)[3:19] + "$"
         for _ in passwords]
start = time.perf_counter()
for password, salt in zip(passwords, salts):
    crypt.crypt(password, salt)
print("%.2f" % ((time.perf_counter() - start) * 1000))
PY
}

# Sizes: user and chpasswd do N accounts; newusers, which rewrites the whole
# shadow file through PAM for every account (about 2 s each on 100,000
# accounts), does M, and its time is given per account and scaled to N.
printf '%-9s %6s %9s %9s %9s %9s %7s %9s %9s %6s %14s\n' method N "user -a" hashing "batch -a" "batch -c" "ratio" chpasswd newusers M "newusers x N/M"
for row in "des 10000 7 20" "sha512 1000 1 10" "yescrypt 100 1 5"; do
    read -r method n runs m <<<"$row"
    make_batches "$m"
    cp "$work/adds" "$work/few_adds"
    make_batches "$n"
    setup_method "$method"
    user="$user_bin -q -d $work --method=$method"
    one=$(timed "$runs" "setsid -w $user -a newuser <$work/typed >/dev/null 2>&1")
    hashing=$(hash_ms "$method")
    adds=$(timed "$runs" "$user --batch -a <$work/adds")
    changes=$(timed "$runs" "$user --batch -c <$work/changes")
    chpasswd=$(timed 1 "chpasswd -R $work $chpasswd_crypt <$work/changes")
    grep -q '^user000000:abl0JrMf6tlhw:' "$work/etc/shadow" && { echo "chpasswd changed nothing" >&2; exit 1; }
    newusers=$(timed 1 "unshare --mount --propagation private sh -c \"mount --bind $work/etc /etc && newusers $work/few_adds\"")
    [ "$(grep -c '^new' "$work/etc/shadow")" -eq "$m" ] || { echo "newusers did not add $m accounts" >&2; exit 1; }

    # user must really have done the work, or its times mean nothing.
    eval "$fresh"
    $user --batch -a <"$work/adds"
    $user --batch -c <"$work/changes"
    if [ "$(grep -c '^new' "$work/passwd")" -ne "$n" ] || grep -q '^user000000:abl0JrMf6tlhw:' "$work/passwd"; then
        echo "run_user_batch.sh: user did not do the whole batch ($method)" >&2
        exit 1
    fi
    python3 - "$method" "$n" "$one" "$hashing" "$adds" "$changes" "$chpasswd" "$newusers" "$m" <<'PY'
import sys
method, n, one, hashing, adds, changes, chpasswd, newusers, m = sys.argv[1:]
n, m = int(n), int(m)
one, hashing, adds, changes, chpasswd, newusers = map(float, (one, hashing, adds, changes, chpasswd, newusers))
print("%-9s %6d %9.1f %9.1f %9.1f %9.1f %7.2f %9.1f %9.1f %6d %14.0f"
      % (method, n, one, hashing, adds, changes, adds / (one + hashing), chpasswd, newusers, m, newusers * n / m))
PY
done
