#!/usr/bin/env bash
# Checks a built Debian package: unpacks it into a scratch root (dpkg -x),
# checks what it holds and where, and runs the installed user and morvex
# from there.
#   tests/package_test.sh build/morvex-user_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

dpkg -x "$deb" "$root/fs"
dpkg-deb -e "$deb" "$root/control"
fs=$root/fs
version=$(dpkg-deb -f "$deb" Version)
package=$(dpkg-deb -f "$deb" Package)
echo "checking $package $version in $fs"

# Where everything goes.
for program in user morvex telnetdc; do
  [ -x "$fs/usr/bin/$program" ] || fail "usr/bin/$program missing or not executable"
done
for page in man1/user.1 man1/morvex.1 man1/telnetdc.1 man5/morvex_config.5; do
  file=$fs/usr/share/man/$page.gz
  if ! gzip -t "$file" 2>/dev/null; then
    fail "usr/share/man/$page.gz missing or not compressed"
    continue
  fi
  # The header's fourth field names the version: "user 0.2.1". sed reads
  # the whole page: head would leave zcat a broken pipe once the page is
  # larger than the pipe, and pipefail would call that a failed check.
  header=$(zcat "$file" | sed -n 1p)
  grep -q "^\.TH [A-Z_]* [15] \"\" \"[a-z]* $version\"" <<<"$header" ||
    fail "$page: header does not carry $version: $header"
done
for file in copyright changelog.gz; do
  [ -f "$fs/usr/share/doc/$package/$file" ] || fail "usr/share/doc/$package/$file missing"
done
newest=$(zcat "$fs/usr/share/doc/$package/changelog.gz" | head -n 1)
[[ $newest == "$package ($version) "* ]] || fail "changelog's newest entry is not $version: $newest"
for command in user morvex; do
  [ -f "$fs/usr/share/bash-completion/completions/$command" ] ||
    fail "bash completion for $command missing"
done

# The configuration file: a conffile, comments only.
[ "$(cat "$root/control/conffiles")" = /etc/morvex_config ] ||
  fail "conffiles is not exactly /etc/morvex_config"
if [ -f "$fs/etc/morvex_config" ]; then
  active=$(grep -v -E '^[[:blank:]]*(#|$)' "$fs/etc/morvex_config" || true)
  [ -z "$active" ] || fail "etc/morvex_config holds more than comments: $active"
else
  fail "etc/morvex_config missing"
fi

# Dependencies come from the binaries.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libcrypt1 libstdc++6; do
  [[ $depends == *"$library "* ]] || fail "Depends lacks $library: $depends"
done
# libcrypto is opened at run time, so no binary shows it: the package that
# holds it must be named all the same.
libcrypto=$(dpkg-query -S "$(realpath /usr/lib/*/libcrypto.so.3 | head -n 1)" | cut -d: -f1)
[[ $depends == *"$libcrypto"* ]] || fail "Depends lacks $libcrypto (libcrypto): $depends"

# The installed user tells the package's version.
set +e
out=$(env -i PATH=/usr/bin:/bin "$fs/usr/bin/user" -v)
status=$?
set -e
[ "$status" -eq 1 ] || fail "user -v ended with $status"
[ "$(head -n 1 <<<"$out")" = "Password database manager  Version $version" ] ||
  fail "user -v: $(head -n 1 <<<"$out")"

# And so does the installed telnetdc.
set +e
out=$(env -i PATH=/usr/bin:/bin "$fs/usr/bin/telnetdc" --version)
status=$?
set -e
[ "$status" -eq 0 ] || fail "telnetdc --version ended with $status"
[ "$out" = "telnetdc $version" ] || fail "telnetdc --version: $out"

# The installed morvex, with the installed telnetdc first on PATH and the
# installed configuration file, as after a fresh install: a session runs,
# bytes pass unchanged, and nothing is said on standard error.
set +e
timeout 60 env -i PATH="$fs/usr/bin:/usr/bin:/bin" ETC="$fs/etc" SHELL=/bin/sh HOME="$root" \
  "$fs/usr/bin/morvex" >"$root/out" 2>"$root/err" <<'EOF'
printf 'hello-%s \344\n' $((6*7))
exit
EOF
status=$?
set -e
[ "$status" -eq 0 ] || fail "morvex ended with $status"
grep -q $'hello-42 \xe4' "$root/out" || fail "morvex: no session output: $(cat -v "$root/out")"
[ ! -s "$root/err" ] || fail "morvex wrote to standard error: $(cat "$root/err")"

# bash-completion finds the installed completion by the command's name.
spec=$(env -i PATH=/usr/bin:/bin XDG_DATA_DIRS="$fs/usr/share" BASH_COMPLETION_USER_DIR=/nonexistent \
  bash --norc --noprofile -c \
  'source /usr/share/bash-completion/bash_completion && __load_completion user && complete -p user' 2>&1) ||
  true
[ "$spec" = "complete -F _morvex_user user" ] || fail "bash-completion did not load the completion: $spec"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
