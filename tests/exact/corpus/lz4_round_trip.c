// Debian's arm64 liblz4: compress (fast and HC), decompress and compare.
#include <lz4.h>
#include <lz4hc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Compresses one buffer with LZ4's fast and high-compression encoders and checks that the same
// decoder restores both.
int main(int argc, char** argv) {
    int size = argc > 1 ? atoi(argv[1]) : 1 << 20;
    char* input = malloc(size);
    unsigned state = 88172645u;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // Of every 192 bytes, the first 64 are pseudo-random and the next 128 are text, indexed
        // within its 20 characters.
        input[i] = (char)((i / 64) % 3 ? "lz4 round trip text "[i % 20] : (state >> 24));
    }
    // This worst-case size leaves room for either encoder, even if the data grows.
    int bound = LZ4_compressBound(size);
    char* packed = malloc(bound);
    char* output = malloc(size);
    int fast = LZ4_compress_default(input, packed, size, bound);
    int back = LZ4_decompress_safe(packed, output, fast, size);
    printf("lz4 %s fast: %d -> %d, back %d %s\n", LZ4_versionString(), size, fast, back,
           back == size && memcmp(input, output, size) == 0 ? "ok" : "BAD");
    int high = LZ4_compress_HC(input, packed, size, bound, 9);
    back = LZ4_decompress_safe(packed, output, high, size);
    // Checking back matters here, since output still held the right bytes from the first round
    // trip.
    printf("lz4 hc: %d -> %d, back %d %s\n", size, high, back, back == size && memcmp(input, output, size) == 0 ? "ok" : "BAD");
    return 0;
}
