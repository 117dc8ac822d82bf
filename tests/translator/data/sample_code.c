/* Ordinary freestanding C compiled for AArch64 by the real-code translator
 * test: integer and floating-point arithmetic, loops, calls, memory access. */

typedef unsigned long u64;
typedef unsigned int u32;

/* A particle with alive equal to 0 stays in the array, and step passes over it without touching
   its other fields. */
struct particle {
    float position[3];
    float velocity[3];
    double mass;
    int alive;
};

u32 checksum(const unsigned char* bytes, u64 length) {
    u32 sum = 0x12345678u;
    for (u64 i = 0; i < length; ++i) {
        /* Rotates sum left by 5: the two shifted parts share no bits, so XOR joins them as OR
           would. Empty input returns the seed unchanged. */
        sum = (sum << 5) ^ (sum >> 27) ^ bytes[i];
    }
    return sum;
}

u64 fibonacci(u32 n) {
    u64 a = 0, b = 1;
    /* The test reads n before decrementing it, so the body runs n times and n = 0 returns 0.
       Results wrap modulo 2^64 from n = 94. */
    while (n--) {
        u64 next = a + b;
        a = b;
        b = next;
    }
    return a;
}

long gcd(long a, long b) {
    while (b != 0) {
        long t = a % b;
        a = b;
        b = t;
    }
    /* The remainder takes the sign of the dividend, so the last a can be negative: gcd(-6, 4) goes
       through (4, -2) to (-2, 0) and returns 2. */
    return a < 0 ? -a : a;
}

void step(struct particle* particles, int count, float dt) {
    for (int i = 0; i < count; ++i) {
        struct particle* p = &particles[i];
        if (!p->alive) {
            continue;
        }
        for (int axis = 0; axis < 3; ++axis) {
            p->position[axis] += p->velocity[axis] * dt;
            if (p->position[axis] < 0.0f) {
                p->position[axis] = -p->position[axis];
                p->velocity[axis] = -p->velocity[axis];
            }
        }
        p->mass *= 0.999;
        if (p->mass < 1e-3) {
            p->alive = 0;
        }
    }
}

double dot(const double* a, const double* b, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

int to_fixed(float value) { return (int)(value * 65536.0f); }

float from_fixed(int value) { return (float)value / 65536.0f; }

/* The cast comes before the shift because shifting a 32-bit value by 32 is undefined; pack(1, 2)
   gives 0x100000002. */
u64 pack(u32 high, u32 low) { return ((u64)high << 32) | low; }

int classify(int value) {
    switch (value) {
        case 0: return 10;
        case 1: return 23;
        case 2: return 37;
        case 3: return 41;
        case 4: return 59;
        case 5: return 62;
        default: return -1;
    }
}

extern void consume(u64 value);

void drive(const unsigned char* bytes, u64 length) {
    consume(checksum(bytes, length));
    consume(fibonacci((u32)length));
    consume((u64)gcd((long)length, 48));
    consume(pack(1, 2));
}

void copy_words(u32* destination, const u32* source, int count) {
    for (int i = 0; i < count; ++i) {
        destination[i] = source[i] + (u32)i;
    }
}

/* NaN fails both comparisons and is returned as it came. */
float clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

double mix(double a, double b, double t) { return a + (b - a) * t; }
