// Debian's libcrypto: SHA-256 and AES-256-GCM over a buffer (argument: MB).
// Under OPENSSL_armcap=0 / OPENSSL_ia32cap=0 the same binary takes the
// generic C paths.
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

static void print_hex(const char* label, const unsigned char* bytes, unsigned length) {
    printf("%s ", label);
    for (unsigned i = 0; i < length; ++i) printf("%02x", bytes[i]);
    printf("\n");
}

int main(int argc, char** argv) {
    // The argument is a floating-point count of mebibytes, so 0.5 gives 524288 bytes.
    size_t size = (size_t)((argc > 1 ? atof(argv[1]) : 32) * (1 << 20));
    unsigned char* data = malloc(size + 32);
    // The product alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one after
    // each 512 bytes, so later blocks differ.
    for (size_t i = 0; i < size; ++i) data[i] = (unsigned char)(i * 131 + (i >> 9));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), NULL);
    print_hex("sha256", digest, length);
    unsigned char key[32], iv[12], tag[16];
    for (int i = 0; i < 32; ++i) key[i] = (unsigned char)(i * 7 + 1);
    for (int i = 0; i < 12; ++i) iv[i] = (unsigned char)(i * 13 + 5);
    unsigned char* encrypted = malloc(size + 32);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int out = 0, final_out = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), NULL, key, iv);
    // A null output buffer marks these 6 bytes as additional authenticated data: they affect the
    // tag but produce no ciphertext. This has to come before the plaintext, and the next call
    // overwrites the length left in out.
    EVP_EncryptUpdate(context, NULL, &out, (const unsigned char*)"header", 6);
    EVP_EncryptUpdate(context, encrypted, &out, data, (int)size);
    EVP_EncryptFinal_ex(context, encrypted + out, &final_out);
    // The tag can be read only once EVP_EncryptFinal_ex has completed the authentication.
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(context);
    print_hex("aes-256-gcm tag", tag, 16);
    EVP_Digest(encrypted, (size_t)(out + final_out), digest, &length, EVP_sha256(), NULL);
    print_hex("ciphertext sha256", digest, length);
    return 0;
}
