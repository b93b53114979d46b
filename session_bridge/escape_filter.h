#pragma once

#include "configuration.h"

#include <atomic>
#include <cstddef>

// The per-byte work of the relay, as pure functions over a buffer, so that
// the rules are tested apart from sockets and terminals. None of them
// allocates or makes a system call.

// Where the output filter stands in the bytes seen so far. It is kept from
// one receive to the next, so that a sequence split between two receives is
// still recognised.
enum filter_state : unsigned char {
    filter_text = 0,          // ordinary text
    filter_after_escape = 1,  // after ESC
    filter_after_bracket = 2, // after ESC '[' and any number of '?' and '7'
};

// Set by run_escape_filter once it has turned a request to switch wrap on
// into one to switch it off; nothing clears it. The bridge reads it as it
// ends (in a signal handler too), to give the user's terminal its wrap back.
extern std::atomic<bool> wrap_request_rewritten;

// Turns the session program's "automatic line wrap on" into "off": in every
// ESC '[' {'?' | '7'}* 'h' the final 'h' becomes 'l', in place, and
// wrap_request_rewritten is set. Every other byte stays as it is. Returns the
// state after the last byte, to be passed with the next buffer.
[[nodiscard]] filter_state run_escape_filter(unsigned char *bytes, std::size_t count,
                                             filter_state state) noexcept;

// Replaces each byte b by table[b], in place.
void translate_bytes(unsigned char *bytes, std::size_t count,
                     const translation_table &table) noexcept;

// Piped input sends carriage returns for line feeds: every LF becomes CR.
void line_feeds_to_returns(unsigned char *bytes, std::size_t count) noexcept;

// The output direction's work on one received chunk: the escape filter on the
// bytes as received, then output_table-style translation. Returns the new
// filter state.
[[nodiscard]] filter_state filter_and_translate(unsigned char *bytes, std::size_t count,
                                                filter_state state,
                                                const translation_table &table) noexcept;
