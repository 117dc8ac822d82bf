// Debian's arm64 libcrypto: digests, HMAC and AES through EVP (its AArch64 assembly uses the crypto extension).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Fills a buffer with a repeatable pattern and prints its digests, its HMAC and the SHA-256 of its
// encryption under four ciphers. Hashing the ciphertext reduces output as large as the input to
// one short line per cipher. The first argument sets the size, with 1 MiB as the default.
static void print_hex(const char* label, const unsigned char* bytes, unsigned length) {
    printf("%s ", label);
    for (unsigned i = 0; i < length; ++i) printf("%02x", bytes[i]);
    printf("\n");
}

// The algorithm is looked up by name, and length receives the digest's real size, which bounds the
// printing.
static void digest(const char* name, const unsigned char* data, size_t size) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, size, out, &length, EVP_get_digestbyname(name), NULL);
    print_hex(name, out, length);
}

int main(int argc, char** argv) {
    size_t size = argc > 1 ? strtoul(argv[1], NULL, 10) : 1 << 20;
    unsigned char* data = malloc(size + 32);
    // i * 131 alone repeats every 256 bytes; the shifted term changes it every 512, so byte 0 is 0
    // and byte 512 is 1.
    for (size_t i = 0; i < size; ++i) data[i] = (unsigned char)(i * 131 + (i >> 9));
    digest("SHA256", data, size);
    digest("SHA1", data, size);
    digest("SHA512", data, size);
    digest("MD5", data, size);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned mac_length = 0;
    HMAC(EVP_sha256(), "key", 3, data, size, mac, &mac_length);
    print_hex("HMAC-SHA256", mac, mac_length);
    // 15 characters plus the terminator fill the 16 bytes exactly; the iv is built the same way.
    const unsigned char key[16] = "0123456789abcde";
    const unsigned char iv[16] = "fedcba987654321";
    const char* ciphers[] = {"AES-128-CBC", "AES-128-CTR", "AES-256-GCM", "CHACHA20"};
    for (int c = 0; c < 4; ++c) {
        unsigned char k32[32];
        memset(k32, 0x42, sizeof k32);
        // The tail stays 0x42. AES-128 reads just the first 16 bytes, while AES-256 and ChaCha20
        // use all 32.
        memcpy(k32, key, 16);
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        const EVP_CIPHER* cipher = EVP_get_cipherbyname(ciphers[c]);
        unsigned char* encrypted = malloc(size + 64);
        int length = 0, final_length = 0;
        EVP_EncryptInit_ex(context, cipher, NULL, k32, iv);
        EVP_EncryptUpdate(context, encrypted, &length, data, (int)size);
        // Final appends after what Update wrote. CBC pads even a whole number of blocks, so
        // 1048576 bytes become 1048592, within the 64 spare bytes.
        EVP_EncryptFinal_ex(context, encrypted + length, &final_length);
        unsigned char sum[32];
        unsigned sum_length = 0;
        EVP_Digest(encrypted, length + final_length, sum, &sum_length, EVP_sha256(), NULL);
        printf("%s %d bytes, ", ciphers[c], length + final_length);
        print_hex("sha256", sum, sum_length);
        EVP_CIPHER_CTX_free(context);
        free(encrypted);
    }
    return 0;
}
