#!/usr/bin/env python3
"""The readers judge the judge: password fields of every method and form,
made by mkpasswd, openssl passwd, passlib (where installed) and doveadm pw,
cut, grown and altered, with and without scheme names and '!', go into one
account file. Each field is then asked of its reader (pamtester on
pam_pwdfile for a bare hash, `doveadm auth test` on a passwd-file passdb
for a scheme name) with the right and a wrong password, and compared with
`user -t`, `user --batch --hashed -c` and `user --check`:

- `user -t` accepts exactly the passwords the reader accepts;
- for a field made with a known password, --check calls it usable (no
  bad-hash) and --hashed takes it (where --hashed takes the form) exactly
  when the reader accepts that password;
- a field that a cut, a grown or an impossible checksum made is bad-hash,
  and no reader accepts any password for it;
- a locked field is refused by every reader and user -t, and judged by what
  unlocking brings back.

Every disagreement is a failing row, printed with why it was expected. Needs
root (pamtester runs in a mount namespace with its own /etc/pam.d; Dovecot
runs as root in a scratch directory); exits 77 (skipped) without it.

    tests/reader_differential.py USER_BINARY
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import time

USER = sys.argv[1]
RIGHT = "pw"
LONG = "longpassword1"  # bigcrypt: more than 8 bytes, so a second piece counts
WRONG = "wrong"
SKIP = 77
ALPHABET = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def run(args, data=None, **kw):
    return subprocess.run(args, input=data, capture_output=True, text=True, **kw)


def have(path):
    return os.access(path, os.X_OK)


if os.geteuid() != 0:
    print("SKIP: pamtester's /etc/pam.d and Dovecot need root")
    sys.exit(SKIP)
for tool in ("/usr/bin/pamtester", "/usr/bin/mkpasswd", "/usr/bin/openssl", "/usr/bin/doveadm",
             "/usr/sbin/dovecot", "/usr/bin/unshare"):
    if not have(tool):
        print("SKIP: %s is not installed (scripts/install-deps installs it)" % tool)
        sys.exit(SKIP)


class Row:
    """One password field: `password` is the one it was made with (None for
    none), `expect_bad` why the judge must call it unusable (or None)."""

    def __init__(self, how, field, password=None, expect_bad=None, locked=False, bare_of=None):
        self.how, self.field, self.password = how, field, password
        self.expect_bad, self.locked, self.bare_of = expect_bad, locked, bare_of


rows = []
bases = []  # (how, hash, password) of bare crypt(3) hashes


def add_base(how, hash_, password=RIGHT):
    if hash_ and ":" not in hash_ and "\n" not in hash_:
        bases.append((how, hash_, password))


def mkpasswd(method, *extra, password=RIGHT):
    r = run(["mkpasswd", "-m", method, *extra, password])
    return r.stdout.strip() if r.returncode == 0 else None


# One hash of each method at a low cost: the judge's rules do not depend
# on the cost, and the readers hash every question.
for method, cost in (("descrypt", None), ("bsdicrypt", "1001"), ("md5crypt", None), ("sha256crypt", "1000"),
                     ("sha512crypt", "1000"), ("sha512crypt", None), ("bcrypt", "4"), ("bcrypt-a", "4"),
                     ("yescrypt", "1"), ("gost-yescrypt", "1"), ("scrypt", "6"), ("sunmd5", "1000"), ("nt", None)):
    add_base("mkpasswd -m %s%s" % (method, " -R " + cost if cost else ""),
             mkpasswd(method, *(("-R", cost) if cost else ())))
# Salts that libxcrypt takes beyond the ones it writes itself.
for flag in ("-1", "-5", "-6"):
    for salt in ("Xy+z/w==", "a_b-c", "~%=.!", "0123456789abcdefXYZ"):
        r = run(["openssl", "passwd", flag, "-salt", salt, RIGHT])
        if r.returncode == 0:
            add_base("openssl passwd %s -salt %r" % (flag, salt), r.stdout.strip())
# The system's own crypt(3) for the forms mkpasswd does not write: Sun MD5
# with a bare salt.
import ctypes  # noqa: E402

libcrypt = ctypes.CDLL("libcrypt.so.1")
libcrypt.crypt.restype = ctypes.c_char_p


def crypt(password, setting):
    made = libcrypt.crypt(password.encode(), setting.encode())
    return made.decode() if made else None


sun_bare = crypt(RIGHT, "$md5$abcdefgh$x")
add_base("Sun MD5, bare salt", sun_bare)
passlib_python = "/usr/bin/python3"
passlib_code = r"""
import sys
from passlib import hash as h
made = [
    ("passlib bigcrypt", h.bigcrypt.hash(%(long)r), %(long)r),
    ("passlib sun_md5_crypt", h.sun_md5_crypt.hash(%(right)r), %(right)r),
    ("passlib sha1_crypt", h.sha1_crypt.hash(%(right)r), %(right)r),
    ("passlib bsdi_crypt", h.bsdi_crypt.hash(%(right)r), %(right)r),
    ("passlib des_crypt", h.des_crypt.hash(%(right)r), %(right)r),
    ("passlib md5_crypt", h.md5_crypt.hash(%(right)r), %(right)r),
    ("passlib sha512_crypt", h.sha512_crypt.hash(%(right)r), %(right)r),
    ("passlib apr_md5_crypt", h.apr_md5_crypt.hash(%(right)r), %(right)r),
]
for how, value, password in made:
    if value:
        print(how + "\t" + value + "\t" + password)
""" % {"long": LONG, "right": RIGHT}
passlib_rows = []
if have(passlib_python):
    r = run([passlib_python, "-c", passlib_code])
    if r.returncode == 0:
        for line in r.stdout.splitlines():
            how, value, password = line.split("\t")
            passlib_rows.append((how, value, password))
for how, value, password in passlib_rows:
    if value.startswith("$apr1$"):
        # Apache's MD5: nginx and Apache read it, PAM and Dovecot do not.
        rows.append(Row(how, value, password,
                        expect_bad=None))
        rows[-1].by_design = "nginx, Apache and user -t take $apr1$; PAM and Dovecot do not"
    else:
        add_base(how, value, password)

# Cut, grown and altered: the forms that no crypt(3) call ever writes.
for how, hash_, password in list(bases):
    rows.append(Row(how, hash_, password))
    rows.append(Row(how + ", cut by one", hash_[:-1], password, expect_bad="a checksum one short"))
    rows.append(Row(how + ", grown by one", hash_ + ("a" if hash_[-1] != "a" else "b"), password,
                    expect_bad="a checksum one too long"))
    # The last character holds unused bits in most methods: a value with
    # them set is one that no call writes.
    last = "z" if not hash_.startswith("$3$") else "Z"
    if hash_[-1] != last and not hash_.startswith("$sha1$"):
        rows.append(Row(how + ", last character " + last, hash_[:-1] + last, password,
                        expect_bad="a last character that the method never writes"))
    # An altered checksum character: a well-formed hash of another password.
    middle = len(hash_) - 5
    swapped = "A" if hash_[middle] != "A" else "B"
    if hash_.startswith("$3$"):
        swapped = "a" if hash_[middle] != "a" else "b"
    rows.append(Row(how + ", checksum altered", hash_[:middle] + swapped + hash_[middle + 1:], password))

# Behind Dovecot's scheme names, and locked.
scheme_names = ("{CRYPT}", "{SHA512-CRYPT}", "{SHA256-CRYPT}", "{DES-CRYPT}", "{MD5-CRYPT}", "{MD5}",
                "{BLF-CRYPT}", "{sha512-crypt}")
for i, (how, hash_, password) in enumerate(bases):
    # Every name meets every method over the bases, three names a hash.
    for name in (scheme_names[(2 * i + j) % len(scheme_names)] for j in range(2)):
        rows.append(Row(name + " " + how, name + hash_, password))
    if i % 2 == 0:
        rows.append(Row("! " + how, "!" + hash_, password, locked=True, bare_of=hash_))
    else:
        rows.append(Row("{SHA512-CRYPT}! " + how, "{SHA512-CRYPT}!" + hash_, password, locked=True,
                        bare_of="{SHA512-CRYPT}" + hash_))

# doveadm pw for every scheme it lists, and clear text in its encodings.
schemes = run(["doveadm", "pw", "-l"]).stdout.split()
for scheme in schemes:
    if scheme in ("CRAM-MD5", "HMAC-MD5", "DIGEST-MD5", "OTP", "SKEY", "RPA", "LANMAN", "NTLM"):
        continue  # contexts for challenge-response mechanisms, which auth test never verifies
    r = run(["doveadm", "pw", "-s", scheme, "-p", RIGHT])
    if r.returncode == 0:
        rows.append(Row("doveadm pw -s " + scheme, r.stdout.strip(), RIGHT))
        if scheme in ("ARGON2ID", "ARGON2I"):
            # Where --lock puts the mark: behind the name, which libsodium
            # cannot read, so Dovecot refuses every password.
            named = r.stdout.strip()
            close = named.index("}") + 1
            rows.append(Row("doveadm pw -s %s, locked" % scheme, named[:close] + "!" + named[close:], RIGHT,
                            locked=True, bare_of=named))
secret = base64.b64encode(b"secret").decode()
rows += [
    Row("{PLAIN.B64}", "{PLAIN.B64}" + secret, "secret"),
    Row("{PLAIN.BASE64}", "{PLAIN.BASE64}" + secret, "secret"),
    Row("{PLAIN.HEX}", "{PLAIN.HEX}" + b"secret".hex(), "secret"),
    Row("{PLAIN.b64} lower case", "{PLAIN.b64}" + secret, "secret"),
    Row("{PLAIN}", "{PLAIN}secret", "secret"),
    Row("{PLAIN.B64}, no base-64", "{PLAIN.B64}!!!", "secret", expect_bad="text that is not base-64"),
    Row("{PLAIN}, with !", "{PLAIN}!secret", "!secret"),
    Row("unknown scheme", "{NOSUCH}" + (mkpasswd("sha512crypt") or ""), RIGHT,
        expect_bad="a scheme Dovecot does not know"),
    # Blanks inside base-64, bits the last character leaves unused, and
    # the empty password of a clear-text scheme with nothing behind it.
    Row("{PLAIN.BASE64}, blank inside", "{PLAIN.BASE64}cH c=", RIGHT),
    Row("{PLAIN.B64}, tab and blanks around", "{PLAIN.B64} cH\tc= ", RIGHT),
    Row("{PLAIN.B64}, blank in the padding", "{PLAIN.B64}cA= =", "p"),
    Row("{PLAIN.B64}, unused bits set", "{PLAIN.B64}cHd=", RIGHT),
    Row("{PLAIN.B64}, text after the padding", "{PLAIN.B64}cHc=cHc=", RIGHT),
    Row("{PLAIN.B64}, no padding", "{PLAIN.B64}cHc", RIGHT),
    Row("{PLAIN.HEX}, upper case", "{PLAIN.HEX}7A7A", "zz"),
    Row("{PLAIN.HEX}, base-64", "{PLAIN.HEX}cHc=", RIGHT),
    Row("{PLAIN.HEX}, blank inside", "{PLAIN.HEX}70 77", RIGHT),
]
for name in ("{PLAIN}", "{PLAIN.B64}", "{PLAIN.HEX}", "{CLEAR}", "{CLEARTEXT}", "{PLAIN.B64}  ", "{PLAIN-TRUNC}"):
    rows.append(Row(name + " with nothing behind it", name, ""))


def digest_forms(scheme, raw, every):
    """The encodings a digest scheme's bytes can be written in: the readers
    decide which of them each name takes. `every`: the rarer forms too (a
    few schemes get them, to keep the readers' questions few)."""
    b64 = base64.b64encode(raw).decode()
    forms = [("base-64", b64), ("hex", raw.hex()), ("base-64, blank inside", b64[:5] + " " + b64[5:])]
    if every:
        forms += [("upper-case hex", raw.hex().upper()), ("base-64, no padding", b64.rstrip("=")),
                  ("hex, blank inside", raw.hex()[:6] + " " + raw.hex()[6:])]
    # As long as hex, blanks and all: Dovecot takes it for hex by its length.
    if len(b64) < 2 * len(raw):
        forms.append(("base-64, blanks to the hex length", b64 + " " * (2 * len(raw) - len(b64))))
    # Hex is base-64 too: behind a salted scheme, which Dovecot reads in
    # base-64 only, it becomes other bytes of a well-formed field.
    salted = scheme.startswith("S") and not scheme.startswith("SHA")
    for how, text in forms:
        rows.append(Row("{%s}, %s" % (scheme, how), "{%s}%s" % (scheme, text), RIGHT))
        rows[-1].other_bytes = salted and "hex" in how
    for suffix, text in ((".HEX", raw.hex()), (".HEX", b64), (".B64", b64), (".B64", raw.hex())):
        rows.append(Row("{%s%s}, %s" % (scheme, suffix, "hex" if text == raw.hex() else "base-64"),
                        "{%s%s}%s" % (scheme, suffix, text), RIGHT))
        rows[-1].other_bytes = salted and suffix == ".B64" and text == raw.hex()


# Every digest scheme doveadm lists, in each encoding: its own output decoded
# (hex where it writes hex, else base-64). {MD5} before a digest is Dovecot's
# PLAIN-MD5.
for scheme in schemes:
    if scheme not in ("SHA", "SHA1", "SHA256", "SHA512", "SSHA", "SSHA256", "SSHA512", "SMD5", "PLAIN-MD5",
                      "LDAP-MD5", "PLAIN-MD4"):
        continue
    r = run(["doveadm", "pw", "-s", scheme, "-p", RIGHT])
    if r.returncode != 0:
        continue
    text = r.stdout.strip().split("}", 1)[1]
    hex_written = all(c in "0123456789abcdef" for c in text)
    raw = bytes.fromhex(text) if hex_written else base64.b64decode(text)
    digest_forms(scheme, raw, scheme in ("SHA", "SSHA", "PLAIN-MD5"))
    if scheme == "PLAIN-MD5":
        digest_forms("MD5", raw, True)

def progress(text):
    print("%s %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def ask_dovecot(socket_path, questions):
    """Dovecot's verdict on each (name, password): asked as a login process
    asks its auth service (AUTH with PLAIN on the auth-client socket), all
    questions written at once and the answers read by their ids, so that
    hundreds of questions cost one connection instead of a doveadm each."""
    import socket
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect(socket_path)
    lines = ["VERSION\t1\t2", "CPID\t%d" % os.getpid()]
    for i, (name, password) in enumerate(questions, 1):
        response = base64.b64encode(b"\0" + name.encode() + b"\0" + password.encode()).decode()
        lines.append("AUTH\t%d\tPLAIN\tservice=differential\tresp=%s" % (i, response))
    connection.sendall(("\n".join(lines) + "\n").encode())
    answers = {}
    buffered = b""
    deadline = time.monotonic() + 600
    while len(answers) < len(questions) and time.monotonic() < deadline:
        data = connection.recv(65536)
        if not data:
            break
        buffered += data
        *complete, buffered = buffered.split(b"\n")
        for line in complete:
            fields = line.decode(errors="replace").split("\t")
            if fields[0] in ("OK", "FAIL") and len(fields) > 1 and fields[1].isdigit():
                answers[int(fields[1])] = fields[0] == "OK"
    connection.close()
    return {q: answers.get(i) for i, q in enumerate(questions, 1)}


# -------------------------------------------------------------------------
work = tempfile.mkdtemp(prefix="reader-differential.")
try:
    names = []
    with open(os.path.join(work, "passwd"), "w") as f:
        for i, row in enumerate(rows):
            row.name = "u%d" % i
            names.append(row.name)
            f.write("%s:%s:%d:%d::/:/bin/sh\n" % (row.name, row.field, 2000 + i, 2000 + i))
    os.chmod(os.path.join(work, "passwd"), 0o600)

    def tried(row):
        return [p for p in (row.password, WRONG) if p is not None]

    # --- pamtester, all rows in one namespace: one process start.
    os.mkdir(os.path.join(work, "pam.d"))
    with open(os.path.join(work, "pam.d", "differential"), "w") as f:
        f.write("auth required pam_pwdfile.so nodelay pwdfile=%s/passwd\naccount required pam_permit.so\n" % work)
    questions = []
    for row in rows:
        for p in tried(row):
            questions.append((row.name, p))
    # PAM reads no scheme names: it is asked about the bare fields only.
    with open(os.path.join(work, "questions"), "w") as f:
        for row in rows:
            if not row.field.lstrip("!").startswith("{"):
                for p in tried(row):
                    f.write("%s %s\n" % (row.name, p))
    progress("%d fields, %d questions" % (len(rows), len(questions)))
    script = ('mount --bind "$1" /etc/pam.d || exit 100\n'
              'while read -r name password; do\n'
              '  printf "%s\\n" "$password" | pamtester differential "$name" authenticate >/dev/null 2>&1\n'
              '  echo "$name $password $?"\n'
              'done < "$2"\n')
    r = run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", script, "sh",
             os.path.join(work, "pam.d"), os.path.join(work, "questions")])
    if r.returncode == 100:
        print("SKIP: cannot bind a directory over /etc/pam.d here: " + r.stderr)
        sys.exit(SKIP)
    progress("pamtester done")
    pam = {}
    for line in r.stdout.splitlines():
        name, p, status = line.split(" ")
        pam[(name, p)] = status == "0"

    # --- Dovecot: one server, doveadm auth test per question.
    conf = os.path.join(work, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("base_dir = %(w)s/run\nstate_dir = %(w)s/state\nlog_path = %(w)s/dovecot.log\n"
                "protocols =\nssl = no\nauth_failure_delay = 0\n"
                "default_login_user = root\ndefault_internal_user = root\n"
                "passdb {\n  driver = passwd-file\n  args = scheme=CRYPT %(w)s/passwd\n}\n"
                "userdb {\n  driver = passwd-file\n  args = %(w)s/passwd\n  default_fields = uid=5000 gid=5000\n}\n"
                "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n" % {"w": work})
    os.mkdir(os.path.join(work, "state"))
    server = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    dovecot = {}
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(os.path.join(work, "run", "auth-client")):
            if time.monotonic() > deadline or server.poll() is not None:
                print("FAIL: Dovecot did not start")
                sys.exit(1)
            time.sleep(0.05)
        dovecot = ask_dovecot(os.path.join(work, "run", "auth-client"), questions)
    finally:
        server.terminate()
        server.wait()

    progress("Dovecot done")
    # --- user -t, one run per question.
    user_t = {}
    for name, p in questions:
        a = run([USER, "-d", work, "-t", name], p + "\n")
        user_t[(name, p)] = a.returncode == 0

    progress("user -t done")
    # --- user --check, once.
    check = run([USER, "-d", work, "--check"]).stdout
    findings = {}
    for line in check.splitlines():
        parts = line.split(": ")
        if len(parts) >= 3:
            findings.setdefault(parts[1], set()).add(parts[2])

    # --- user --batch --hashed -c, one run per field (a refused line fails its run).
    hashed = {}
    scratch = os.path.join(work, "hashed")
    os.mkdir(scratch)
    for row in rows:
        shutil.copy(os.path.join(work, "passwd"), os.path.join(scratch, "passwd"))
        a = run([USER, "-d", scratch, "--batch", "--hashed", "-c"], "%s:%s\n" % (row.name, row.field))
        hashed[row.name] = a.returncode == 0

    failures = []
    by_design = 0
    for row in rows:
        scheme_named = row.field.lstrip("!").startswith("{")
        reader_name = "doveadm auth test" if scheme_named else "pamtester"
        reader = dovecot if scheme_named else pam
        problems = []
        # user -t verifies crypt(3), clear text, Argon2 and the digests that
        # libcrypto makes; MD4, PBKDF2 and SCRAM it leaves to Dovecot (user(1)
        # says so).
        digest = scheme_named and row.field.lstrip("!").split("}")[0].split(".")[0].upper().lstrip("{") in (
            "PLAIN-MD4", "PBKDF2", "SCRAM-SHA-1", "SCRAM-SHA-256")
        if digest:
            by_design += 1
        for p in tried(row):
            r_ok, t_ok = reader[(row.name, p)], user_t[(row.name, p)]
            if digest and r_ok and not t_ok:
                continue
            if r_ok is None:
                problems.append("password %r: Dovecot gave no answer" % p)
                continue
            if getattr(row, "by_design", None):
                continue
            if r_ok != t_ok:
                problems.append("password %r: %s %s, user -t %s" % (p, reader_name, "accepts" if r_ok else "refuses",
                                                                     "accepts" if t_ok else "refuses"))
        words = findings.get(row.name, set())
        judged_bad = "bad-hash" in words
        right_ok = row.password is not None and reader[(row.name, row.password)]
        if getattr(row, "by_design", None):
            by_design += 1
        elif row.locked:
            if any(reader[(row.name, p)] for p in tried(row)):
                problems.append("a locked field that %s opens" % reader_name)
            if "locked" not in words:
                problems.append("--check does not call it locked")
            bare = next((r for r in rows if r.field == row.bare_of), None)
            if bare is not None and ("bad-hash" in findings.get(bare.name, set())) != judged_bad:
                problems.append("--check judges it unlike the field that unlocking gives back")
        elif row.expect_bad is not None:
            if not judged_bad:
                problems.append("--check does not call it bad-hash (%s)" % row.expect_bad)
            if any(reader[(row.name, p)] for p in tried(row)):
                problems.append("%s accepts a password for it (%s)" % (reader_name, row.expect_bad))
        elif row.how.endswith("altered") or getattr(row, "other_bytes", False):
            # A well-formed hash of some other password: the readers refuse
            # the one it was made with; the judge can only say whether some
            # password can match, which a bad-hash must never deny wrongly.
            if judged_bad and right_ok:
                problems.append("--check calls it bad-hash, yet %s accepts it" % reader_name)
        elif row.password is not None:
            clear = "clear-text" in words
            if judged_bad == right_ok:
                problems.append("%s %s the right password, --check %s" % (
                    reader_name, "accepts" if right_ok else "refuses",
                    "calls it bad-hash" if judged_bad else "finds it usable"))
            # {MD5} before a digest is Dovecot's PLAIN-MD5, which --hashed
            # refuses as it does every digest.
            md5_digest = row.field.upper().startswith("{MD5") and not row.field.startswith("{MD5}$")
            crypt_form = not clear and not any(w in words for w in ("weak-hash", "other-scheme")) or \
                any(row.field.lstrip("!").upper().startswith(s) for s in (
                    "{CRYPT}", "{SHA512-CRYPT}", "{SHA256-CRYPT}", "{DES-CRYPT}", "{MD5-CRYPT}", "{MD5}",
                    "{BLF-CRYPT}")) and not md5_digest or not scheme_named
            if row.field.startswith("{ARGON2"):
                crypt_form = True
            if crypt_form and not clear and hashed[row.name] != right_ok:
                problems.append("%s %s the right password, --hashed %s it" % (
                    reader_name, "accepts" if right_ok else "refuses", "takes" if hashed[row.name] else "refuses"))
        if problems:
            failures.append("row %s (%s): %s\n    field %s\n    --check: %s" % (
                row.name, row.how, "; ".join(problems), row.field, ", ".join(sorted(words)) or "nothing"))

    print("%d fields, %d questions to pamtester and Dovecot each, %d by design" % (len(rows), len(questions),
                                                                                 by_design))
    for f in failures:
        print("FAIL " + f)
    print("%d failing rows" % len(failures))
    sys.exit(1 if failures else 0)
finally:
    shutil.rmtree(work, ignore_errors=True)
