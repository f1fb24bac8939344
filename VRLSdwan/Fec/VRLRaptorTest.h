#pragma once
// Self-tests and benchmarks of the RaptorQ codec, for whoever links the kit
// (the demo runs them). A round trip encodes a buffer, drops about half of
// the source symbols at random, replaces each by the next repair symbol and
// decodes from what is left.

#include <cstdint>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLRaptorTest {
public:
    // The decoded bytes, or an empty buffer on any failure.
    static shared_const_buffer testnano(const shared_const_buffer& data);
    // Decodes into out, which must hold len bytes; returns len, or 0 on any
    // failure.
    static unsigned long testnano(const unsigned char* data, unsigned long len, unsigned char* out);
    // 10,000 round trips of each form on random lengths; prints to stdout.
    static void benchmark();
    // rounds round trips of one random buffer (size 0: 32,768 to 49,151
    // bytes); logs mismatches, failures, volume and time.
    static void benchmark2(int size, int rounds);

    struct Summary {
        int roundTrips = 0;
        int failures = 0;    // no result
        int mismatches = 0;  // a result that differs from the input
    };
    // The fixed cases (1, 1,000, 4,095 and 100,000 bytes) and rounds random
    // lengths up to 16,382 bytes, through both forms; prints one line each.
    static Summary runSelfTests(int rounds);
};

void printdiff(const char* a, const char* b, int len);
void printbytes(const char* buf, int len);
shared_buffer test_create_buffer(unsigned long n);
shared_const_buffer test_create_const_buffer(unsigned long n);
