#pragma once

#include <cstdio>
#include <cstdlib>

// A property every input must keep; a broken one aborts, which libFuzzer and
// the replay both report with the input that broke it.
inline void fuzzCheck(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}
