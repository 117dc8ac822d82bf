// Integer arithmetic at the edges: widths, signedness, division, shifts, bit counts.
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>

// Applies twelve integer operations to every ordered pair of edge values and folds the results
// into one digest, printing bit counts and byte swaps for each value on the way. One differing
// result would show in the digest line, and its low bits also become the exit status.
static volatile int64_t sink;

static const int64_t values[] = {0, 1, -1, 2, -2, 7, -7, 255, 65535, INT32_MAX, INT32_MIN, (int64_t)UINT32_MAX,
                                 INT64_MAX, INT64_MIN, 0x123456789abcdefLL, -0x5555555555555555LL};

int main(void) {
    const int count = (int)(sizeof values / sizeof values[0]);
    uint64_t digest = 1469598103934665603ULL;
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < count; ++j) {
            int64_t a = values[i], b = values[j];
            int32_t a32 = (int32_t)a, b32 = (int32_t)b;
            uint64_t r[12];
            r[0] = (uint64_t)a + (uint64_t)b;
            r[1] = (uint64_t)a * (uint64_t)b;
            // Division by zero and INT64_MIN / -1, whose quotient does not fit, are undefined in
            // C, so both yield 0 here.
            r[2] = b != 0 && !(a == INT64_MIN && b == -1) ? (uint64_t)(a / b) : 0;
            r[3] = b != 0 && !(a == INT64_MIN && b == -1) ? (uint64_t)(a % b) : 0;
            r[4] = b != 0 ? (uint64_t)a / (uint64_t)b : 0;
            // The guard is repeated on the narrowed values because truncation creates new cases:
            // UINT32_MAX becomes -1 and INT64_MIN becomes 0.
            r[5] = b32 != 0 && !(a32 == INT32_MIN && b32 == -1) ? (uint32_t)(a32 / b32) : 0;
            // Masking keeps the count in 0 to 63; b = -1 shifts by 63.
            r[6] = (uint64_t)a << (b & 63);
            r[7] = (uint64_t)(a >> (b & 63));
            r[8] = (uint32_t)a32 >> (b & 31);
            // The high half depends on signedness: for -1 times -1 it is 2^64 - 2 here and 0 in
            // the signed form below.
            r[9] = (unsigned __int128)(uint64_t)a * (uint64_t)b >> 64;
            r[10] = (uint64_t)((__int128)a * b >> 64);
            r[11] = a < b ? 1 : (a == b ? 2 : 3);
            // Xor then multiply makes the digest depend on the order of results as well as their
            // values.
            for (int k = 0; k < 12; ++k) digest = (digest ^ r[k]) * 1099511628211ULL;
        }
        // The clz and ctz builtins are undefined for 0, so 64 is supplied instead.
        printf("%2d: clz=%d ctz=%d pop=%d rev=%016" PRIx64 " bswap32=%08" PRIx32 "\n", i,
               values[i] ? __builtin_clzll((uint64_t)values[i]) : 64,
               values[i] ? __builtin_ctzll((uint64_t)values[i]) : 64, __builtin_popcountll((uint64_t)values[i]),
               __builtin_bswap64((uint64_t)values[i]), __builtin_bswap32((uint32_t)values[i]));
    }
    printf("digest %016" PRIx64 "\n", digest);
    int64_t saturated = 0;
    for (int i = 0; i < 100000; ++i) saturated += (i * 7919) % 1009 - 504;
    sink = saturated;
    printf("sum %" PRId64 "\n", saturated);
    return (int)(digest & 0x3f);
}
