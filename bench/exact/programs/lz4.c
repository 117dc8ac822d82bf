// Debian's liblz4: fast and high-compression modes, then decompression
// (argument: MB).
#include <lz4.h>
#include <lz4hc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint32_t fnv(const unsigned char* p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

int main(int argc, char** argv) {
    int size = (int)((argc > 1 ? atof(argv[1]) : 16) * (1 << 20));
    char* data = malloc((size_t)size);
    unsigned state = 3;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // About one byte in three is pseudo-random and the rest follow the 27-character phrase,
        // giving the compressor both matches and literals. The modulus keeps the index off the
        // terminator.
        data[i] = (state >> 25) % 3 == 0 ? (char)(state >> 9) : "lorem ipsum dolor sit amet "[i % 27];
    }
    // This is the worst-case compressed size, so neither mode can fail for lack of room, even on
    // incompressible data.
    int bound = LZ4_compressBound(size);
    char* packed = malloc((size_t)bound);
    char* unpacked = malloc((size_t)size);
    int fast = 0;
    for (int r = 0; r < 4; ++r) fast = LZ4_compress_default(data, packed, size, bound);
    int back = 0;
    for (int r = 0; r < 8; ++r) back = LZ4_decompress_safe(packed, unpacked, fast, size);
    printf("lz4 fast %d -> %d, back %d fnv %08x\n", size, fast, back, fnv((unsigned char*)unpacked, (size_t)back));
    // Only the first quarter of the data is compressed here, replacing the fast mode's output in
    // packed. The decompression that follows therefore returns size / 4 bytes.
    int high = LZ4_compress_HC(data, packed, size / 4, bound, 9);
    back = LZ4_decompress_safe(packed, unpacked, high, size);
    printf("lz4 hc %d -> %d, back %d fnv %08x\n", size / 4, high, back, fnv((unsigned char*)unpacked, (size_t)back));
    return 0;
}
