// The per-byte work of the bridge's output direction, the escape filter and
// then output_table, on 1024-byte chunks (one receive each) of terminal
// output: text, line ends, colour sequences, and now and then a line-wrap
// switch that the filter rewrites. Each chunk is first copied into the relay
// buffer, as the receive would, so every pass sees the original bytes.

#include "escape_filter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

constexpr std::size_t chunk_size = 1024;

// About 256 KiB of `ls --color -l` and editor-like output: a sequence every
// 20 to 40 bytes.
std::string terminal_output()
{
    std::string text;
    for (int line = 0; text.size() < 256 * 1024; ++line) {
        text += "drwxr-xr-x  2 user group  4096 Dec 15 03:34 \x1b[01;34mdirectory_";
        text += std::to_string(line);
        text += "\x1b[0m\r\n";
        text += "-rw-r--r--  1 user group 12345 Dec 15 03:35 file with a longer name.txt\r\n";
        if (line % 8 == 0)
            text += "\x1b[?7h\x1b[H\x1b[2J\x1b[?25h\x1b[1;24r";
        if (line % 16 == 0)
            text += "\xff\xfb\x01 plain text with h and [ and ? and 7 in it\r\n";
    }
    text.resize(text.size() / chunk_size * chunk_size);
    return text;
}

translation_table identity_table()
{
    translation_table table{};
    for (std::size_t i = 0; i < table_size; ++i)
        table[i] = static_cast<unsigned char>(i);
    return table;
}

// A configured table: a character set swap such as a translate-from line
// would give.
translation_table configured_table()
{
    translation_table table = identity_table();
    const std::string from = "abcdefghijklmnopqrstuvwxyz{|}~";
    const std::string to = "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^";
    for (std::size_t i = 0; i < from.size(); ++i)
        table[static_cast<unsigned char>(from[i])] = static_cast<unsigned char>(to[i]);
    return table;
}

template <typename work> void run_chunks(benchmark::State &state, work &&process)
{
    static const std::string source = terminal_output();
    unsigned char buffer[chunk_size];
    for (auto _ : state) {
        filter_state filter = filter_text;
        for (std::size_t offset = 0; offset < source.size(); offset += chunk_size) {
            std::memcpy(buffer, source.data() + offset, chunk_size);
            filter = process(buffer, filter);
            benchmark::DoNotOptimize(buffer);
        }
        benchmark::DoNotOptimize(filter);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(source.size()));
}

void filter_and_identity_table(benchmark::State &state)
{
    const translation_table table = identity_table();
    run_chunks(state, [&](unsigned char *bytes, filter_state filter) {
        return filter_and_translate(bytes, chunk_size, filter, table);
    });
}

void filter_and_configured_table(benchmark::State &state)
{
    const translation_table table = configured_table();
    run_chunks(state, [&](unsigned char *bytes, filter_state filter) {
        return filter_and_translate(bytes, chunk_size, filter, table);
    });
}

void filter_only(benchmark::State &state)
{
    run_chunks(state, [](unsigned char *bytes, filter_state filter) {
        return run_escape_filter(bytes, chunk_size, filter);
    });
}

void translation_only(benchmark::State &state)
{
    const translation_table table = configured_table();
    run_chunks(state, [&](unsigned char *bytes, filter_state filter) {
        translate_bytes(bytes, chunk_size, table);
        return filter;
    });
}

void copy_only(benchmark::State &state)
{
    run_chunks(state, [](unsigned char *, filter_state filter) { return filter; });
}

} // namespace

BENCHMARK(filter_and_identity_table);
BENCHMARK(filter_and_configured_table);
BENCHMARK(filter_only);
BENCHMARK(translation_only);
BENCHMARK(copy_only);

BENCHMARK_MAIN();
