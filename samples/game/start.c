/* Sample game, entry of the main module for the exact-mode demo: runs the
 * simulation and reports its checksum through the Linux write and exit_group
 * calls (SVC #0), so the very same machine code runs under qemu-aarch64 and
 * recompiled. */

#include <stdint.h>

uint64_t game_main(uint32_t frames);

static int64_t system_call3(int64_t number, int64_t a, int64_t b, int64_t c) {
    register int64_t x8 __asm__("x8") = number;
    register int64_t x0 __asm__("x0") = a;
    register int64_t x1 __asm__("x1") = b;
    register int64_t x2 __asm__("x2") = c;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
    return x0;
}

__attribute__((noreturn, section(".text._start"))) void _start(void) {
    static const char prefix[] = "Harrowmere world checksum after 600 frames: 0x";
    char line[sizeof prefix + 17];
    uint32_t length = 0;
    for (; prefix[length] != '\0'; ++length) line[length] = prefix[length];
    const uint64_t checksum = game_main(600);
    for (int shift = 60; shift >= 0; shift -= 4) line[length++] = "0123456789abcdef"[(checksum >> shift) & 15];
    line[length++] = '\n';
    system_call3(64, 1, (int64_t)(uintptr_t)line, length);
    system_call3(94, 0, 0, 0);
    __builtin_unreachable();
}
