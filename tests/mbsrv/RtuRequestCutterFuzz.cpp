// libFuzzer target for the RTU request cutter's property (RtuCutterProperty.h):
// requests split anywhere, with gaps below the quiet time and noise between
// quiet lines, come back whole.
//
// Built with clang only, when configured with -DQELO_FUZZ=ON (needs the
// clang and libclang-rt-dev packages):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQELO_FUZZ=ON
//   cmake --build build-fuzz --target rtu_cutter_fuzz
//   build-fuzz/bin/rtu_cutter_fuzz -max_total_time=300
// ctest runs a short fixed-seed run of it in such a build; the gcc build
// checks the same property on seeded streams (RtuRequestCutterTest.cpp).
#include "RtuCutterProperty.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string broke = rtuprop::Check(data, size);
    if (!broke.empty()) {
        fprintf(stderr, "RTU cutter property broken: %s\n", broke.c_str());
        abort();
    }
    return 0;
}
