// Call-heavy code: deep recursion, calls through a table of function pointers
// and C++ virtual calls over a mixed array (argument: scale, default 1).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

// The test for n < 2 stops the recursion before n - 2 could wrap. One fib(30) returns 832040 after
// 2,692,537 calls.
static uint64_t fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

// acc wraps modulo 2^32, and the additions happen on the way back: depth(2, 0) carries acc 2, then
// 63, and returns 63 + 1 + 2 = 66.
static unsigned depth(unsigned n, unsigned acc) {  // not a tail call: the add follows it
    if (n == 0) return acc;
    return depth(n - 1, acc * 31 + n) + (n & 3);
}

typedef uint64_t (*Operation)(uint64_t, uint64_t);
__attribute__((noinline)) static uint64_t op_add(uint64_t a, uint64_t b) { return a + b; }
__attribute__((noinline)) static uint64_t op_xor(uint64_t a, uint64_t b) { return (a ^ b) * 3; }
// Rotates a left by 7 (7 + 57 = 64) before adding b.
__attribute__((noinline)) static uint64_t op_mix(uint64_t a, uint64_t b) { return (a << 7 | a >> 57) + b; }
__attribute__((noinline)) static uint64_t op_sub(uint64_t a, uint64_t b) { return a - (b >> 1); }

struct Shape {
    // Must stay virtual, because main's unique_ptr<Shape> deletes the derived objects through this
    // base.
    virtual ~Shape() = default;
    virtual uint64_t area() const = 0;
    virtual void grow(uint64_t by) = 0;
};
struct Square : Shape {
    uint64_t side;
    explicit Square(uint64_t s) : side(s) {}
    uint64_t area() const override { return side * side; }
    // The mask keeps side below 65536, however many rounds run.
    void grow(uint64_t by) override { side = (side + by) & 0xffff; }
};
struct Rectangle : Shape {
    uint64_t w, h;
    Rectangle(uint64_t a, uint64_t b) : w(a), h(b) {}
    uint64_t area() const override { return w * h; }
    void grow(uint64_t by) override { w = (w + by) & 0xfff; h = (h + 2 * by) & 0xfff; }
};
struct Triangle : Shape {
    uint64_t b, h;
    Triangle(uint64_t x, uint64_t y) : b(x), h(y) {}
    uint64_t area() const override { return b * h / 2; }
    void grow(uint64_t by) override { b = (b + 3 * by) & 0x3fff; }
};

int main(int argc, char** argv) {
    // Text that is not a number gives scale 0: the scaled loops are skipped and the totals print
    // their starting values.
    long scale = argc > 1 ? atol(argv[1]) : 1;
    uint64_t total = 0;
    for (long r = 0; r < scale; ++r) total += fib(30);
    std::printf("fib %llu\n", (unsigned long long)total);
    unsigned d = 0;
    for (long r = 0; r < 200 * scale; ++r) d += depth(20000, (unsigned)r);
    std::printf("depth %u\n", d);
    Operation table[4] = {op_add, op_xor, op_mix, op_sub};
    uint64_t acc = 1;
    // Each result picks the next target, so the calls form a dependent chain: acc 1 with i 0 picks
    // op_xor and gives 3, then i 1 picks op_mix and gives 385.
    for (long i = 0; i < 20000000 * scale; ++i) acc = table[(acc ^ (uint64_t)i) & 3](acc, (uint64_t)i);
    std::printf("pointers %016llx\n", (unsigned long long)acc);
    std::vector<std::unique_ptr<Shape>> shapes;
    for (unsigned i = 0; i < 1000; ++i) {
        // As 7 % 3 is 1, this equals i % 3, so the three types alternate through the vector and
        // neighbouring virtual calls go to different classes.
        switch (i * 7 % 3) {
            case 0: shapes.emplace_back(new Square(i)); break;
            case 1: shapes.emplace_back(new Rectangle(i, i + 1)); break;
            default: shapes.emplace_back(new Triangle(i, 2 * i)); break;
        }
    }
    uint64_t areas = 0;
    for (long round = 0; round < 10000 * scale; ++round)
        for (auto& shape : shapes) {
            // Growing comes before measuring, and the step runs 0..7 with the round, so areas
            // depends on this order.
            shape->grow((uint64_t)round & 7);
            areas += shape->area();
        }
    std::printf("virtual %016llx\n", (unsigned long long)areas);
    return 0;
}
