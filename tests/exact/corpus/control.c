// Control flow: recursion, switch tables, function pointers, setjmp/longjmp, qsort callbacks.
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Runs recursion, a switch, calls through a table, a non-local jump and a library callback in
// turn, printing the result of each. Inputs are fixed apart from argc and argv, which reach the
// first line, the formatted text near the end and the exit status.
static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

// The inner call supplies the outer call's n, so the depth depends on computed values;
// ackermann(2, 3) is 9.
static int ackermann(int m, int n) {
    if (m == 0) return n + 1;
    if (n == 0) return ackermann(m - 1, 1);
    return ackermann(m - 1, ackermann(m, n - 1));
}

// 11 has no case, so it falls to "many", as do -1 and 13 in main's loop.
static const char* classify(int value) {
    switch (value) {
        case 0: return "zero";
        case 1: return "one";
        case 2: return "two";
        case 3: return "three";
        case 4: return "four";
        case 5: return "five";
        case 6: return "six";
        case 7: return "seven";
        case 8: return "eight";
        case 9: return "nine";
        case 10: return "ten";
        case 12: return "dozen";
        default: return "many";
    }
}

static int op_add(int a, int b) { return a + b; }
static int op_sub(int a, int b) { return a - b; }
static int op_mul(int a, int b) { return a * b; }
static int op_xor(int a, int b) { return a ^ b; }
static int (*const operations[])(int, int) = {op_add, op_sub, op_mul, op_xor};

static jmp_buf recovery;
static int depth_reached;

// At depth 25 it jumps back to setjmp with the value 50, dropping all 26 active frames without
// returning through them.
static void dive(int depth) {
    depth_reached = depth;
    if (depth == 25) longjmp(recovery, depth * 2);
    dive(depth + 1);
    printf("never printed\n");
}

// Subtracting two comparisons gives -1, 0 or 1 and cannot overflow as x - y could.
static int compare_ints(const void* a, const void* b) {
    int x = *(const int*)a, y = *(const int*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    printf("argc=%d first=%s\n", argc, argc > 1 ? argv[1] : "(none)");
    printf("fib(24)=%d ackermann(2,3)=%d\n", fib(24), ackermann(2, 3));
    for (int i = -1; i < 14; ++i) printf("%d is %s\n", i, classify(i));
    int accumulator = 1;
    // The index cycles 0, 3, 2, 1, so the order is add, xor, multiply, subtract.
    for (int i = 0; i < 40; ++i) accumulator = operations[(i * 7) & 3](accumulator, i + 3);
    printf("accumulator %d\n", accumulator);
    // Returns 0 on the direct call and 50 when dive jumps back, which selects the other branch.
    int code = setjmp(recovery);
    if (code == 0) {
        dive(0);
    } else {
        printf("longjmp returned %d at depth %d\n", code, depth_reached);
    }
    int numbers[200];
    unsigned seed = 12345;
    for (int i = 0; i < 200; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The shifted seed fits in 24 bits, so the cast stays non-negative and the result lies in
        // -500 to 499.
        numbers[i] = (int)(seed >> 8) % 1000 - 500;
    }
    qsort(numbers, 200, sizeof numbers[0], compare_ints);
    printf("sorted %d %d %d %d\n", numbers[0], numbers[1], numbers[100], numbers[199]);
    char* text = malloc(64);
    snprintf(text, 64, "%s-%05d-%x", classify(argc), accumulator & 0xffff, 48879);
    printf("%s len=%zu\n", text, strlen(text));
    free(text);
    return argc + 40;
}
