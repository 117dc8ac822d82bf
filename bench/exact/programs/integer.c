// Integer loops: a multiplicative hash over a buffer, a table-driven CRC and
// an in-place quicksort of N 32-bit integers (argument: N, default 10 M).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

// Only whole 8-byte words are hashed: with size 12 the last 4 bytes have no effect, and below 8
// the result depends on the seed alone.
static uint64_t hash_buffer(const uint8_t* data, size_t size, uint64_t seed) {
    uint64_t h = seed ^ 0x9e3779b97f4a7c15u;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word = 0;
        // Assembling the word byte by byte, lowest first, gives the same value on hosts of either
        // byte order.
        for (int b = 0; b < 8; ++b) word |= (uint64_t)data[i + b] << (8 * b);
        h = (h ^ word) * 0x100000001b3u;
        // Multiplication carries changes only towards higher bits; this shift brings them back
        // down.
        h ^= h >> 29;
    }
    return h;
}

static uint32_t crc_table[256];
// Needs crc_table, which main fills before the first call.
static uint32_t crc32_buffer(const uint8_t* data, size_t size) {
    uint32_t crc = ~0u;
    for (size_t i = 0; i < size; ++i) crc = crc_table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Sorts v[low..high] with both ends included, so an empty range has high below low and falls
// through both loops.
static void sort_ints(int32_t* v, long low, long high) {
    // Ranges of 17 elements or fewer are left to the insertion sort below.
    while (high - low > 16) {
        int32_t pivot = v[low + (high - low) / 2];
        long i = low, j = high;
        while (i <= j) {
            while (v[i] < pivot) ++i;
            while (v[j] > pivot) --j;
            // Swapping on equality too moves both indices past each other, which ends the
            // partition loop. Elements equal to the pivot stop both scans, so neither runs off the
            // range.
            if (i <= j) {
                int32_t t = v[i];
                v[i++] = v[j];
                v[j--] = t;
            }
        }
        // Recursing into the smaller side and looping on the larger keeps the recursion depth
        // logarithmic even for bad pivots.
        if (j - low < high - i) {
            sort_ints(v, low, j);
            low = i;
        } else {
            sort_ints(v, i, high);
            high = j;
        }
    }
    for (long i = low + 1; i <= high; ++i) {
        int32_t x = v[i];
        long k = i - 1;
        while (k >= low && v[k] > x) { v[k + 1] = v[k]; --k; }
        v[k + 1] = x;
    }
}

int main(int argc, char** argv) {
    long count = argc > 1 ? atol(argv[1]) : 10000000;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    int32_t* values = malloc(sizeof *values * (size_t)count);
    uint64_t state = 88172645463325252u;
    for (long i = 0; i < count; ++i) {
        // The shifts and XORs would keep a zero state at zero for good, so the seed must be
        // nonzero.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        values[i] = (int32_t)state;
    }
    const uint8_t* bytes = (const uint8_t*)values;
    size_t size = sizeof *values * (size_t)count;
    printf("hash %016llx\n", (unsigned long long)hash_buffer(bytes, size, 1));
    printf("crc32 %08x\n", crc32_buffer(bytes, size / 2));
    sort_ints(values, 0, count - 1);
    long unordered = 0;
    for (long i = 1; i < count; ++i) unordered += values[i - 1] > values[i];
    printf("sorted %ld unordered %ld min %d median %d max %d\n", count, unordered, values[0], values[count / 2],
           values[count - 1]);
    printf("hash after sort %016llx\n", (unsigned long long)hash_buffer(bytes, size, 2));
    free(values);
    return 0;
}
