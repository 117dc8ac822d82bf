// Double-precision floating point: an n-body simulation and a dense matrix
// multiply (argument: scale, default 1). Printed with %.9e so that both
// compilers' contractions would show as differences (the harness builds
// with -ffp-contract=off; libm's transcendental functions are avoided, their
// x86-64 and AArch64 versions may round differently).
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum { bodies = 5 };
static double x[bodies][3], v[bodies][3], mass[bodies];

// Advances the system by one step of dt. Velocities are updated first from the old positions, then
// positions from the new velocities; swapping the two loops would change the printed energies.
static void advance(double dt) {
    for (int i = 0; i < bodies; ++i)
        for (int j = i + 1; j < bodies; ++j) {
            double d[3], d2 = 0;
            for (int k = 0; k < 3; ++k) { d[k] = x[i][k] - x[j][k]; d2 += d[k] * d[k]; }
            // Since d is not normalised, dividing by the cube of the distance leaves an
            // inverse-square pull. Two bodies at the same point would make d2 zero, so the
            // starting positions must differ.
            double magnitude = dt / (d2 * sqrt(d2));
            for (int k = 0; k < 3; ++k) {
                // Each pair is visited once and both bodies are updated with opposite signs, which
                // keeps total momentum constant apart from rounding.
                v[i][k] -= d[k] * mass[j] * magnitude;
                v[j][k] += d[k] * mass[i] * magnitude;
            }
        }
    for (int i = 0; i < bodies; ++i)
        for (int k = 0; k < 3; ++k) x[i][k] += dt * v[i][k];
}

static double energy(void) {
    double e = 0;
    for (int i = 0; i < bodies; ++i) {
        // Kinetic energy is added per body and potential energy subtracted once per pair, because
        // j starts at i + 1.
        e += 0.5 * mass[i] * (v[i][0] * v[i][0] + v[i][1] * v[i][1] + v[i][2] * v[i][2]);
        for (int j = i + 1; j < bodies; ++j) {
            double d2 = 0;
            for (int k = 0; k < 3; ++k) d2 += (x[i][k] - x[j][k]) * (x[i][k] - x[j][k]);
            e -= mass[i] * mass[j] / sqrt(d2);
        }
    }
    return e;
}

int main(int argc, char** argv) {
    long scale = argc > 1 ? atol(argv[1]) : 1;
    for (int i = 0; i < bodies; ++i) {
        // Body 0 gets the full constant, body 1 gets 0.0005 of it and body 4 gets 0.0002.
        mass[i] = 39.47841760435743 * (i == 0 ? 1.0 : 1e-3 / (i + 1));
        for (int k = 0; k < 3; ++k) {
            // Body 0 starts at rest at the origin. Body 1 starts at (1.7, -2.0, 2.3), as the
            // middle coordinate is negated.
            x[i][k] = i == 0 ? 0 : (i * 1.7 + k * 0.3) * (k == 1 ? -1 : 1);
            v[i][k] = i == 0 ? 0 : 0.01 * (k + 1) / (i + 0.5);
        }
    }
    printf("energy before %.9e\n", energy());
    for (long step = 0; step < 2000000 * scale; ++step) advance(0.01);
    printf("energy after %.9e\n", energy());
    enum { n = 160 };
    double* a = malloc(sizeof(double) * n * n);
    double* b = malloc(sizeof(double) * n * n);
    double* c = malloc(sizeof(double) * n * n);
    for (int i = 0; i < n * n; ++i) { a[i] = (i % 97) / 96.0 - 0.5; b[i] = 1.0 / (1 + i % 7) - (i % 13) * 0.01; }
    for (long round = 0; round < 6 * scale; ++round) {
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                double sum = 0;
                for (int k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
                c[i * n + j] = sum;
            }
        // The product becomes the left operand of the next round, and the old operand's buffer is
        // reused for output.
        double* t = a; a = c; c = t;
        double norm = 0;
        for (int i = 0; i < n * n; ++i) norm = fmax(norm, fabs(a[i]));
        // Scaling by the largest absolute entry keeps values within -1 to 1, so repeated products
        // neither overflow nor fade to zero.
        for (int i = 0; i < n * n; ++i) a[i] /= norm;
    }
    double trace = 0;
    for (int i = 0; i < n; ++i) trace += a[i * n + i];
    printf("matrix trace %.9e\n", trace);
    return 0;
}
