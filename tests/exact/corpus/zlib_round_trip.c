// Debian's arm64 zlib: compress, decompress and checksum a buffer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

// Fills a buffer of the given size, 1 MiB by default, compresses and decompresses it, and prints
// sizes, checksums and whether the bytes match; a failed zlib call gives exit code 1 or 2.
int main(int argc, char** argv) {
    size_t size = argc > 1 ? strtoul(argv[1], NULL, 10) : 1 << 20;
    unsigned char* input = malloc(size);
    unsigned state = 2463534242u;
    for (size_t i = 0; i < size; ++i) {
        state ^= state << 13; state ^= state >> 17; state ^= state << 5;
        // Of every 251 bytes, 200 repeat a 19-character phrase and 51 are pseudo-random, so the
        // input is part compressible, part not.
        input[i] = (unsigned char)((i % 251 < 200) ? "halvarn exact mode "[i % 19] : state);
    }
    uLongf packed_size = compressBound(size);
    unsigned char* packed = malloc(packed_size);
    if (compress2(packed, &packed_size, input, size, 6) != Z_OK) return 1;
    unsigned char* output = malloc(size);
    uLongf output_size = size;
    if (uncompress(output, &output_size, packed, packed_size) != Z_OK) return 2;
    printf("zlib %s: %zu -> %lu bytes, round trip %s, crc32=%08lx adler32=%08lx\n", zlibVersion(), size,
           (unsigned long)packed_size, output_size == size && memcmp(input, output, size) == 0 ? "ok" : "BAD",
           crc32(0, input, size), adler32(1, input, size));
    return 0;
}
