#!/usr/bin/env python3
"""Writes an account file for the user benchmarks, the same bytes for the
same arguments on every machine.

    bench/make_account_file.py [--kind KIND] [--seed N] [--peer-root DIR]
                               [--middle-name] COUNT FILE

KIND is one of
  realistic  (default) what a real file looks like: most home and shell fields
             with a drive letter ("$c/home/x", "$c/os2/cmd.exe"), some without;
             names and comments of varied length; a few comment and blank
             lines; gaps between uids and a few lines out of uid order; most
             hashes DES, some $1$, $6$ and $y$, a few locked or empty.
  uniform    every line alike: DES hashes, no drive letter, uids in a row (the
             file of the earlier benchmarks).
  rare       the settings that cost most to judge, each line its own: scrypt
             with distinct r and p, sha1crypt and Sun MD5 with distinct
             rounds, BSDi and bigcrypt, all with distinct salts (checksums
             of the right form, not of any password).
  comments   COUNT realistic accounts, then comment and blank lines until the
             file holds 50 MiB: a file that a save shrinks to a small part
             of itself.

COUNT accounts follow an entry for user number 0 (which counts as one of
them). Every name is distinct, and so is every uid, so `user` keeps every
line and writes COUNT lines when it saves.

--peer-root DIR  also makes DIR/etc/passwd, shadow and group for shadow-utils
                 (useradd -P DIR, userdel -P DIR): the same accounts with "x"
                 in passwd, their hashes in shadow, and a group for every gid.
--middle-name    prints the name of the account in the middle of the file,
                 one that a removal benchmark can take out.
"""

import argparse
import os
import random
import sys

DES_CHARS = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
LETTERS = "abcdefghijklmnopqrstuvwxyz"
FIRST = ["Anna", "Bo", "Christiane", "Dag", "Elisabeth", "Frank", "Gunnar", "Hildegard",
         "Ian", "Jo", "Karl-Heinz", "Li", "Margarethe", "Nils", "Olga", "Pierre",
         "Quentin", "Rosalind", "Sven", "Theodora", "Ulf", "Veronika", "Wu", "Xaver"]
LAST = ["Ng", "Berg", "Schmidt", "Andersson", "Papadopoulos", "Kowalczyk", "Lee",
        "Fitzgerald-Montgomery", "Ek", "Okonkwo", "Moreau", "Van der Berg", "Tanaka"]
ROOMS = ["Room 12", "Bldg 4, Room 210", "Lab B", "Accounting, 3rd floor", "Remote"]
SHELLS_DRIVE = ["$c/os2/cmd.exe", "$c/os2/cmd.exe", "$c/os2/cmd.exe",
                "$c/usr/bin/sh.exe", "$e/emx/bin/bash.exe", "$d/tools/4os2/4os2.exe"]
SHELLS_PLAIN = ["/bin/sh", "/usr/bin/bash"]
HOMES_DRIVE = ["$c/home/", "$c/home/", "$d/users/", "$e/staff/home/"]
HOMES_PLAIN = ["/home/", "/export/home/"]


def chars(rng, alphabet, count):
    return "".join(rng.choice(alphabet) for _ in range(count))


def make_name(rng, index):
    # Varied lengths (2 to 17 bytes); letters, then the index in digits,
    # keep names distinct.
    stem = chars(rng, LETTERS, rng.choice((1, 2, 3, 4, 5, 6, 8, 10)))
    return stem + str(index)


def make_hash(rng):
    roll = rng.random()
    if roll < 0.80:
        return chars(rng, DES_CHARS, 13)
    if roll < 0.86:
        return "$1$" + chars(rng, DES_CHARS, 8) + "$" + chars(rng, DES_CHARS, 22)
    if roll < 0.92:
        return "$6$" + chars(rng, DES_CHARS, 16) + "$" + chars(rng, DES_CHARS, 86)
    if roll < 0.98:
        return "$y$j9T$" + chars(rng, DES_CHARS, 22) + "$" + chars(rng, DES_CHARS, 43)
    return rng.choice(("*", "!", "", "!" + chars(rng, DES_CHARS, 13)))


def make_comment(rng):
    roll = rng.random()
    if roll < 0.2:
        return ""
    person = rng.choice(FIRST) + " " + rng.choice(LAST)
    if roll < 0.8:
        return person
    return person + "," + rng.choice(ROOMS) + ",555-" + str(rng.randrange(1000, 10000))


def realistic_accounts(rng, count):
    """(name, hash, uid, gid, comment, home, shell) tuples, in file order."""
    accounts = [("root", chars(rng, DES_CHARS, 13), 0, 0, "System Administrator", "$c/root",
                 "$c/os2/cmd.exe")]
    uid = 99
    for index in range(1, count):
        # Gaps where accounts were removed.
        uid += 1 if rng.random() < 0.9 else rng.randrange(2, 60)
        name = make_name(rng, index)
        gid = 100 if rng.random() < 0.7 else rng.choice((0, 10, 20, 500, 1000, uid))
        if rng.random() < 0.85:
            home = rng.choice(HOMES_DRIVE) + name
            shell = rng.choice(SHELLS_DRIVE)
        else:
            home = rng.choice(HOMES_PLAIN) + name
            shell = rng.choice(SHELLS_PLAIN)
        accounts.append((name, make_hash(rng), uid, gid, make_comment(rng), home, shell))
    # A few lines out of uid order, as an editor by hand leaves them.
    for _ in range(count // 200):
        a = rng.randrange(1, count)
        b = min(count - 1, a + rng.randrange(1, 50))
        accounts[a], accounts[b] = accounts[b], accounts[a]
    return accounts


def uniform_accounts(count):
    accounts = [("root", "*", 0, 0, "root", "/root", "/bin/sh")]
    for i in range(count - 1):
        accounts.append(("user%06d" % i, "abl0JrMf6tlhw", 1000 + i, 1000 + i, "User number %d" % i,
                         "/home/user%06d" % i, "/bin/bash"))
    return accounts


def rare_accounts(rng, count):
    def salt(n):
        return "".join(rng.choice(DES_CHARS) for _ in range(n))

    def b64(value, digits):
        return "".join(DES_CHARS[(value >> (6 * i)) & 63] for i in range(digits))

    accounts = [("root", "*", 0, 0, "root", "/root", "/bin/sh")]
    for i in range(count - 1):
        kind = i % 5
        if kind == 0:
            hashed = "$7$C%s%s%s$sQqx9Nppoe7MKBbw8Sk1NH8LKQ1fOlrXh1miLQ640AC" % (
                b64(rng.randrange(1, 65), 5), b64(rng.randrange(1, 5001), 5), salt(16))
        elif kind == 1:
            hashed = "$sha1$%d$%s$l4eLoQ0WHEvLl4uWVj5FzWZOSRlR" % (rng.randrange(1, 10 ** 9), salt(8))
        elif kind == 2:
            hashed = "$md5,rounds=%d$%s$$iExobWJIazoiKIDQnza6r/" % (rng.randrange(1, 10 ** 6), salt(8))
        elif kind == 3:
            hashed = "_" + salt(8) + "TZ/33djMPto"
        else:
            hashed = salt(2) + "zlUXK5ed5rszlUXK5ed5r."
        accounts.append(("user%06d" % i, hashed, 1000 + i, 1000 + i, "", "/home/user%06d" % i, "/bin/sh"))
    return accounts


def line_of(account):
    name, hashed, uid, gid, comment, home, shell = account
    return "%s:%s:%d:%d:%s:%s:%s\n" % (name, hashed, uid, gid, comment, home, shell)


def comment_line(rng, index):
    return rng.choice(("#", "# ", "  # ", "\t#")) + rng.choice((
        "--- accounts of department %d ---" % index,
        "moved from the old server",
        "disabled until further notice: see ticket %d" % rng.randrange(1000, 99999),
        "",
    )) + "\n"


def write_accounts(out, rng, accounts, kind):
    if kind in ("uniform", "rare"):
        for account in accounts:
            out.write(line_of(account))
        return
    out.write("# Account file of the OS/2 lab, kept by user(1)\n")
    for index, account in enumerate(accounts):
        out.write(line_of(account))
        roll = rng.random()
        if roll < 0.002:
            out.write(comment_line(rng, index))
        elif roll < 0.003:
            out.write(rng.choice(("\n", "  \n", "\t\n")))
    if kind == "comments":
        target = 50 << 20
        block = "".join(comment_line(rng, i) for i in range(64)) + "\n" * 16 + "   \t \n" * 4
        while out.tell() < target:
            out.write(block)


def write_peer_root(root, accounts):
    etc = os.path.join(root, "etc")
    os.makedirs(etc, exist_ok=True)
    with open(os.path.join(etc, "passwd"), "w", newline="\n") as passwd, \
            open(os.path.join(etc, "shadow"), "w", newline="\n") as shadow:
        for name, hashed, uid, gid, comment, home, shell in accounts:
            passwd.write(line_of((name, "x", uid, gid, comment, home, shell)))
            shadow.write("%s:%s:19000:0:99999:7:::\n" % (name, hashed))
    gids = sorted({account[3] for account in accounts})
    with open(os.path.join(etc, "group"), "w", newline="\n") as group:
        for gid in gids:
            group.write("%s:x:%d:\n" % ("root" if gid == 0 else "g%d" % gid, gid))
    with open(os.path.join(etc, "gshadow"), "w", newline="\n") as gshadow:
        for gid in gids:
            gshadow.write("%s:!::\n" % ("root" if gid == 0 else "g%d" % gid))
    for name in ("shadow", "gshadow"):
        os.chmod(os.path.join(etc, name), 0o600)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kind", choices=("realistic", "uniform", "rare", "comments"), default="realistic")
    parser.add_argument("--seed", type=int, default=20)
    parser.add_argument("--peer-root")
    parser.add_argument("--middle-name", action="store_true")
    parser.add_argument("count", type=int)
    parser.add_argument("file")
    args = parser.parse_args()
    if args.count < 1:
        parser.error("COUNT must be at least 1")

    rng = random.Random(args.seed)
    accounts = (uniform_accounts(args.count) if args.kind == "uniform"
                else rare_accounts(rng, args.count) if args.kind == "rare" else realistic_accounts(rng, args.count))
    with open(args.file, "w", newline="\n", encoding="ascii") as out:
        write_accounts(out, rng, accounts, args.kind)
    if args.peer_root:
        write_peer_root(args.peer_root, accounts)
    if args.middle_name:
        print(accounts[len(accounts) // 2][0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
