// Debian's zlib: deflate and inflate of compressible data (argument: MB).
#include <stdio.h>
#include <stdlib.h>
#include <zlib.h>

int main(int argc, char** argv) {
    // The cast applies before the multiplication, so the argument is cut to whole mebibytes: 1.5
    // gives 1048576 bytes.
    size_t size = (size_t)(argc > 1 ? atof(argv[1]) : 24) * (1 << 20);
    unsigned char* data = malloc(size);
    unsigned state = 7;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        data[i] = (state >> 24) % 4 == 0 ? (unsigned char)(state >> 8) : (unsigned char)("the quick brown fox "[i % 20]);
    }
    // packed_size goes in as the buffer's capacity and comes back from compress2 as the compressed
    // length.
    uLongf packed_size = compressBound(size);
    unsigned char* packed = malloc(packed_size);
    if (compress2(packed, &packed_size, data, size, 6) != Z_OK) return 1;
    unsigned char* unpacked = malloc(size);
    uLongf unpacked_size = size;
    // uncompress also rewrites unpacked_size, but with the full length each time, so the next
    // round still has enough capacity.
    for (int r = 0; r < 3; ++r)
        if (uncompress(unpacked, &unpacked_size, packed, packed_size) != Z_OK) return 2;
    printf("zlib %zu -> %lu bytes, crc %08lx, adler %08lx\n", size, (unsigned long)packed_size,
           crc32(0, unpacked, (uInt)unpacked_size), adler32(1, packed, (uInt)packed_size));
    return 0;
}
