#pragma once

// How long a test waits before it calls a missing state a failure.

#include <cstdlib>

// Every wait in the tests ends as soon as the state it waits for is there;
// its bound only decides when a state that never comes is a failure. Bounds
// are written as an idle machine would need them and stretched here, since
// the suite runs on machines with two cores and several builds at once,
// where a step can take many times its usual time. TEST_BOUND_SCALE (a
// whole number from 1) overrides the stretch.
inline int failure_bound(int idle_ms)
{
    static const int scale = [] {
        const char *set = std::getenv("TEST_BOUND_SCALE");
        int value = set != nullptr ? std::atoi(set) : 0;
        return value >= 1 ? value : 6;
    }();
    long long stretched = static_cast<long long>(idle_ms) * scale;
    return stretched > 3'600'000 ? 3'600'000 : static_cast<int>(stretched);
}
