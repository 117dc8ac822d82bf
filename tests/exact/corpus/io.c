// Standard streams and exit status: counts what arrives on stdin, answers on stdout and stderr.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    char line[512];
    unsigned long lines = 0, bytes = 0, checksum = 0;
    while (fgets(line, sizeof line, stdin)) {
        ++lines;
        size_t length = strlen(line);
        bytes += length;
        for (size_t i = 0; i < length; ++i) checksum = checksum * 31 + (unsigned char)line[i];
    }
    printf("lines=%lu bytes=%lu checksum=%lx\n", lines, bytes, checksum);
    for (int i = 0; i < argc; ++i) printf("arg[%d]=%s\n", i, i == 0 ? "(program)" : argv[i]);
    const char* home = getenv("HALVARN_CORPUS_VALUE");
    printf("env=%s\n", home ? home : "(unset)");
    fprintf(stderr, "to stderr: %lu lines\n", lines);
    exit((int)(lines % 7) + 10);
}
