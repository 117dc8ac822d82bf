// glibc's string functions on buffers of mixed sizes (argument: rounds,
// default 1): memcpy, memmove, memset, memcmp, memchr, strlen, strcmp,
// strchr, strstr, strcpy and snprintf.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    long rounds = argc > 1 ? atol(argv[1]) : 1;
    enum { size = 1 << 16, words = 4096 };
    char* text = malloc(size + 1);
    char* copy = malloc(size + 64);
    uint32_t state = 12345;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        // Values 26 and 27 both become spaces, so about one character in 14 ends a word.
        unsigned c = (state >> 16) % 28;
        text[i] = c >= 26 ? ' ' : (char)('a' + c);
    }
    text[size] = 0;
    char* pieces[words];
    for (int i = 0; i < words; ++i) {
        pieces[i] = malloc(64);
        // The step 7919 is odd and words is a power of two, so the numbers are all different but
        // not in order. The longest result is 11 + 47 characters, which fits in 64 bytes.
        snprintf(pieces[i], 64, "word-%05d-%.*s", (i * 7919) % words, 8 + i % 40, text + i * 11);
    }
    uint64_t sum = 0;
    for (long r = 0; r < 300 * rounds; ++r) {
        // The lengths are 1, 4, 13, 40, 121, 364, 1093 and 3280.
        for (int len = 1; len < 4096; len = len * 3 + 1) {
            // The odd step keeps changing the source alignment, and at & 31 does the same for the
            // destination.
            for (int at = 0; at + len < size; at += 4093) {
                memcpy(copy + (at & 31), text + at, (size_t)len);
                sum += (unsigned char)copy[(at & 31) + len / 2];
                // Source and destination overlap by all but one byte, which memcpy does not allow.
                memmove(copy + 1, copy, (size_t)len);
                // Only zero or nonzero is summed, because the C standard leaves the size of
                // memcmp's result open.
                sum += (unsigned)memcmp(copy + 1, text + at, (size_t)len) != 0;
            }
        }
        memset(copy, 'x', size / 2);
        copy[size / 2] = 0;
        sum += strlen(copy) + strlen(text + (r & 1023));
        const char* p = text;
        // Counts each 'q'; the length shrinks as p moves on and reaches zero at the end of the
        // text.
        while ((p = memchr(p, 'q', (size_t)(text + size - p))) != NULL) { ++sum; ++p; }
        sum += (uint64_t)(strchr(text + (r % 1000), 'z') - text);
        char needle[5] = {text[r % size], text[(r + 1) % size], text[(r + 2) % size], 'e', 0};
        const char* found = strstr(text, needle);
        sum += found ? (uint64_t)(found - text) : 7;
    }
    for (long r = 0; r < 60 * rounds; ++r) {
        for (int i = 1; i < words; ++i) {
            int order = strcmp(pieces[i - 1], pieces[i]);
            // Reduces strcmp's result to its sign: 3 for less, 1 for greater and 0 for equal.
            sum += (uint64_t)(order < 0) * 3 + (order > 0);
            strcpy(copy, pieces[i]);
            sum += strlen(copy);
            char line[96];
            sum += (uint64_t)snprintf(line, sizeof line, "%s:%d:%x", copy, i, (unsigned)r);
        }
    }
    printf("strings %016llx\n", (unsigned long long)sum);
    return 0;
}
