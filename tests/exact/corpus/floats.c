// Floating point: arithmetic, math library, conversions, printing.
#include <float.h>
#include <math.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

// Prints rounding, conversion and math library results for chosen doubles, then a float
// recurrence, infinities and NaN, a long sum and long double arithmetic. The zero is volatile so
// that the divisions by it happen at run time instead of being folded by the compiler.
static volatile double zero = 0.0;

int main(void) {
    // 1e16 + 1 has no exact double and rounds to 1e16; 1e-310 is subnormal.
    const double values[] = {0.0, -0.0, 1.0, -1.5, 3.141592653589793, 1e-310, -2.5e300, 1e16 + 1, 0.1, 2.5, -2.5, 7.0 / 3.0};
    const int count = (int)(sizeof values / sizeof values[0]);
    for (int i = 0; i < count; ++i) {
        double x = values[i];
        // 2.5 separates the rounding modes: round gives 3, while rint in the default mode gives 2.
        printf("%d: %.17g %a sqrt=%.17g floor=%g ceil=%g round=%g trunc=%g rint=%g i=%lld u=%llu f=%.9g\n", i, x, x,
               sqrt(fabs(x)), floor(x), ceil(x), round(x), trunc(x), rint(x), (long long)x,
               x >= 0 && x < 1.8e19 ? (unsigned long long)x : 0ULL, (double)(float)x);
        // Adding 1 keeps the logarithm's argument at or above 1, so zero is a valid input.
        printf("   sin=%.15g exp=%.15g log=%.15g pow=%.15g fma=%.17g atan2=%.15g\n", sin(x), exp(x / 100),
               log(fabs(x) + 1), pow(fabs(x), 0.75), fma(x, 3.0, 0.1), atan2(x, 2.0));
    }
    float f = 1.0f;
    for (int i = 0; i < 50; ++i) f = f * 1.1f + 0.3f / (float)(i + 1);
    printf("float series %.9g\n", (double)f);
    double inf = 1.0 / zero, nan_value = zero / zero;
    // Ordered and equality comparisons with NaN are false, so cmp prints 0 0 and then 1 for
    // infinity.
    printf("inf=%g -inf=%g nan=%d cmp=%d %d %d\n", inf, -inf, isnan(nan_value), nan_value < 1.0, nan_value == nan_value,
           inf > DBL_MAX);
    double sum = 0;
    for (int i = 1; i <= 1000; ++i) sum += 1.0 / ((double)i * i);
    printf("basel %.17g\n", sum);
    long double ld = 1.0L / 3.0L;
    printf("long double %.30Lg\n", ld * 3.0L - 1.0L + ld);
    return 0;
}
