#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of the flood tests: a fixed pseudo-random sequence per seed, the
// same in the test and in the session program, so that neither has to hold
// what it sends or expects. Every byte value turns up.
class flood_stream {
public:
    explicit flood_stream(std::uint64_t seed) : state(seed | 1) {}

    unsigned char next()
    {
        // xorshift64*: fast and good enough to make every value turn up.
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<unsigned char>((state * 0x2545F4914F6CDD1DULL) >> 56);
    }

private:
    std::uint64_t state;
};

// The session program's output seed, and its byte with ESC taken out: the
// bridge's escape filter only ever acts after an ESC, so without one every
// byte reaches standard output as it was sent.
constexpr std::uint64_t flood_output_seed = 0x6f7574707574;
inline unsigned char flood_output_byte(flood_stream &stream)
{
    unsigned char byte = stream.next();
    return byte == 27 ? 'E' : byte;
}

// The bridge's input seed. Its line feeds reach the session as returns (the
// rule for piped input); every other byte passes unchanged.
constexpr std::uint64_t flood_input_seed = 0x696e707574;
inline unsigned char flood_input_as_received(unsigned char sent)
{
    return sent == '\n' ? '\r' : sent;
}

// FNV-1a, 64 bits: a checksum that also sees the order of the bytes.
class flood_checksum {
public:
    void add(const unsigned char *bytes, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            value ^= bytes[i];
            value *= 0x100000001b3ULL;
        }
    }
    std::uint64_t value = 0xcbf29ce484222325ULL;
};
