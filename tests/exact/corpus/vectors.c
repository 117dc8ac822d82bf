// Loops compilers vectorise at -O3: element-wise arithmetic, reductions, conversions, byte scans.
#include <stdint.h>
#include <stdio.h>

// Fills arrays with repeatable patterns, then runs plain loops over them and prints the totals.
// The length 1003 is 62 x 16 + 11, so loops working on 4, 8 or 16 elements at a time have some
// left over.
#define N 1003

static int32_t a[N], b[N], c[N];
static float x[N], y[N];
static uint8_t bytes[N];
static int16_t shorts[N];

int main(void) {
    for (int i = 0; i < N; ++i) {
        a[i] = i * 37 - 5000;
        b[i] = (i * 7919) % 1013 - 506;
        x[i] = (float)i * 0.25f - 100.0f;
        y[i] = (float)(i % 17) * 1.5f;
        bytes[i] = (uint8_t)(i * 13);
        shorts[i] = (int16_t)(i * 251);
    }
    int64_t sum = 0;
    int32_t maximum = INT32_MIN, minimum = INT32_MAX;
    for (int i = 0; i < N; ++i) {
        // For i = 0 this is -5000 * -506 + (-625) - 6 = 2529369; the largest product, about 16
        // million, fits in 32 bits.
        c[i] = a[i] * b[i] + (a[i] >> 3) - (b[i] & 0xff);
        sum += c[i];
        if (c[i] > maximum) maximum = c[i];
        if (c[i] < minimum) minimum = c[i];
    }
    float dot = 0;
    for (int i = 0; i < N; ++i) {
        x[i] = x[i] * y[i] + 0.5f;
        dot += x[i] * 0.001f;
    }
    unsigned histogram[4] = {0};
    uint32_t byte_sum = 0;
    for (int i = 0; i < N; ++i) {
        byte_sum += bytes[i];
        // The top two bits of a byte pick one of the four slots, 200 giving 3.
        histogram[bytes[i] >> 6]++;
    }
    int32_t widened = 0;
    for (int i = 0; i < N; ++i) widened += shorts[i] * (int32_t)bytes[i];
    int converted = 0;
    for (int i = 0; i < N; ++i) converted += (int)(x[i] * 2.0f);
    printf("sum=%lld max=%d min=%d dot=%.3f bytes=%u hist=%u,%u,%u,%u widened=%d converted=%d\n", (long long)sum,
           maximum, minimum, (double)dot, byte_sum, histogram[0], histogram[1], histogram[2], histogram[3], widened,
           converted);
    return 0;
}
