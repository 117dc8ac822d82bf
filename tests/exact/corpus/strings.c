// glibc string and memory functions (their AArch64 versions use SIMD), formatting and parsing.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Builds one repeating text and runs the library functions over it from 17 consecutive start
// addresses, which covers every alignment modulo 16, then exercises filling, formatting, number
// parsing and case mapping.
int main(void) {
    static char buffer[4096], copy[4096];
    for (int i = 0; i < 4095; ++i) buffer[i] = (char)('a' + (i * 7) % 26);
    buffer[4095] = '\0';
    for (int offset = 0; offset < 17; ++offset) {
        size_t length = strlen(buffer + offset);
        memcpy(copy, buffer + offset, length + 1);
        // Source and destination overlap, so memcpy would not do here; afterwards copy + 3 holds
        // the first 100 characters of the text and the strncmp below gives 0.
        memmove(copy + 3, copy, 100);
        const char* found = strchr(buffer + offset, 'z');
        const char* last = strrchr(buffer + offset, 'q');
        const char* sub = strstr(buffer + offset, "hov");
        // Positions count from the start of buffer, not from offset: 'z' is found at 11 up to
        // offset 11, then at 37.
        printf("%2d len=%zu cmp=%d ncmp=%d chr=%td rchr=%td str=%td memchr=%td spn=%zu\n", offset, length,
               strcmp(copy, buffer) > 0, strncmp(copy + 3, buffer + offset, 50),
               found ? found - buffer : -1, last ? last - buffer : -1, sub ? sub - buffer : -1,
               (char*)memchr(buffer + offset, 'x', 4000 - offset) - buffer, strspn(buffer + offset, "abcdefghij"));
    }
    memset(copy, 'Q', 1000);
    copy[1000] = 0;
    printf("memset %zu %d\n", strlen(copy), memcmp(copy, copy + 1, 999));
    char line[128];
    snprintf(line, sizeof line, "%-8s|%8.3f|%+d|%#o|%e", "left", 3.14159, 42, 8, 12345.678);
    printf("%s\n", line);
    int a = 0;
    double d = 0;
    char word[32];
    sscanf("17 2.5e3 hello", "%d %lf %31s", &a, &d, word);
    printf("parsed %d %.1f %s %ld %lu\n", a, d, word, strtol("-0x7f", NULL, 16), strtoul("777", NULL, 8));
    char* duplicate = strdup("Mixed Case Text");
    for (char* c = duplicate; *c; ++c) *c = (char)toupper((unsigned char)*c);
    printf("%s %d\n", duplicate, strcasecmp(duplicate, "mixed case text"));
    free(duplicate);
    return 0;
}
