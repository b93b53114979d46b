# Shared by the user benchmarks (sourced, not run): the build they time, the
# account file and the median of a command. The caller sets `work`, a
# scratch directory, before it calls make_file or median_ms.

# Builds `user` in the build directory $1 (RelWithDebInfo) and prints the
# binary's absolute path.
build_user() {
    cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$1" -j"$(nproc)" --target user >/dev/null
    realpath "$1/account_tool/user"
}

# N accounts with DES hashes, by ascending uid from 1000 as `user` writes
# them, after the entry for user number 0. htpasswd takes the text before the
# first ':' as the name and copies every other line as it is, so it works on
# the very same file.
make_file() {
    local n=$1 file=$2
    awk -v n="$n" 'BEGIN {
        print "root:*:0:0:root:/root:/bin/sh"
        for (i = 0; i < n; i++)
            printf "user%06d:abl0JrMf6tlhw:%d:%d:User number %d:/home/user%06d:/bin/bash\n", i, 1000 + i, 1000 + i, i, i
    }' >"$file"
}

# Median time in milliseconds of one command, `prepare` run before each run
# and before each of the `warmup` runs (default 3) that are not counted.
median_ms() {
    local runs=$1 prepare=$2 command=$3 json
    json=$(mktemp "$work/times.XXXXXX")
    hyperfine -N --runs "$runs" --warmup "${warmup:-3}" --style none --prepare "$prepare" \
        --export-json "$json" "$command" >/dev/null 2>&1
    python3 -c 'import json, sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' "$json"
}
