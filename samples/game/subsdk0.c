/* Sample game, second module ("subsdk0"): small library routines of the kind
 * an SDK module holds, with a supervisor call at its entry. */

#include <stdint.h>

__attribute__((noinline)) static uint32_t crc32_update(uint32_t crc, const uint8_t* bytes, uint64_t size) {
    crc = ~crc;
    for (uint64_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

__attribute__((noinline)) static double lerp(double from, double to, double t) { return from + (to - from) * t; }

/* Sleeps the calling thread: supervisor call 0x0B on the console. */
static void sleep_thread(int64_t nanoseconds) {
    register int64_t x0 __asm__("x0") = nanoseconds;
    __asm__ volatile("svc #0xb" : "+r"(x0) : : "memory");
}

uint32_t sdk_checksum(const uint8_t* bytes, uint64_t size) {
    sleep_thread(0);
    return crc32_update(0, bytes, size);
}

double sdk_fade(double from, double to, uint32_t step, uint32_t steps) {
    if (steps == 0) return to;
    return lerp(from, to, (double)step / (double)steps);
}
