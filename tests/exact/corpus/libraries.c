// glibc, zlib, lz4 and libcrypto in one program: the size a real port has.
// Hashes, compresses and decompresses a buffer whose size is the first argument.
#include <lz4.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

// Builds one buffer, prints its SHA-256, and sends it through zlib and then LZ4, reporting the
// packed sizes and whether each round trip restored the data.
int main(int argc, char** argv) {
    size_t size = argc > 1 ? strtoul(argv[1], NULL, 10) : 1 << 20;
    unsigned char* data = malloc(size);
    unsigned state = 1u;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Each 1024-byte block has 700 bytes of text and 324 pseudo-random ones, so it compresses
        // only in part. The text is 26 characters long, so the index never reaches its terminator.
        data[i] = (unsigned char)((i & 1023) < 700 ? "recompiled, not emulated. "[i % 26] : state >> 16);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digest_length = 0;
    EVP_Digest(data, size, digest, &digest_length, EVP_sha256(), NULL);
    printf("sha256 ");
    for (unsigned i = 0; i < digest_length; ++i) printf("%02x", digest[i]);
    printf("\n");
    // This variable is the buffer's capacity going into compress2 and the compressed length coming
    // out; unzipped_size works the same way.
    uLongf zipped_size = compressBound(size);
    unsigned char* zipped = malloc(zipped_size);
    compress2(zipped, &zipped_size, data, size, 6);
    unsigned char* unzipped = malloc(size);
    uLongf unzipped_size = size;
    uncompress(unzipped, &unzipped_size, zipped, zipped_size);
    // The size is compared first, so memcmp runs only on a full-length result.
    printf("zlib %zu -> %lu, %s, crc32 %08lx\n", size, (unsigned long)zipped_size,
           unzipped_size == size && !memcmp(data, unzipped, size) ? "ok" : "BAD", crc32(0, data, size));
    int bound = LZ4_compressBound((int)size);
    char* packed = malloc(bound);
    int packed_size = LZ4_compress_default((const char*)data, packed, (int)size, bound);
    // Decodes over zlib's output, which has already been checked by now.
    int back = LZ4_decompress_safe(packed, (char*)unzipped, packed_size, (int)size);
    printf("lz4 %zu -> %d, %s\n", size, packed_size, back == (int)size && !memcmp(data, unzipped, size) ? "ok" : "BAD");
    return 0;
}
