/* The host half of the differential harness: runs each case's emitted C
 * (hv_run_case, from the generated cases file) over an HvCpu loaded from the
 * case, with the data region mapped at the same fixed address as in the
 * AArch64 runner, and writes results in the same format. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <halvarn/a64.h>

#include "harness_abi.h"

/* Calls the emitted C for each case and streams out what it leaves. main loads cpu from the case,
   calls hv_run_case and takes a normal return as HD_END_STUB. The other endings are
   hv_supervisor_call, hv_trap and on_signal, which note the reason in g_result and jump to the
   sigsetjmp in main. In each case save_state then reads cpu, and the data region is compared with
   a copy made before the run. */
void hv_run_case(uint32_t index, HvCpu *HV_RESTRICT s);
uint32_t hv_case_count(void);

static sigjmp_buf g_return;
static HdResult g_result;

/* Does not return to the emitted code, as the case ends here; the registers reported are those cpu
   holds at this moment. */
void hv_supervisor_call(HvCpu *s, uint32_t imm) {
    (void)s;
    (void)imm;
    g_result.end = HD_END_SUPERVISOR;
    siglongjmp(g_return, 1);
}

void hv_trap(HvCpu *s, uint32_t word) {
    (void)s;
    (void)word;
    g_result.end = HD_END_TRAP;
    siglongjmp(g_return, 1);
}

/* The interrupted machine registers are the host's, not the case's, so context goes unused and
   save_state reports what had reached cpu. */
static void on_signal(int sig, siginfo_t *info, void *context) {
    (void)context;
    g_result.end = HD_END_SIGNAL;
    g_result.signal = sig;
    g_result.fault_address = (uint64_t)(uintptr_t)info->si_addr;
    siglongjmp(g_return, 1);
}

static void load_state(HvCpu *cpu, const HdState *in) {
    memset(cpu, 0, sizeof *cpu);
    for (int i = 0; i < 31; ++i) cpu->x[i] = in->x[i];
    /* HvCpu keeps sp in x[31], after the 31 general registers. */
    cpu->x[31] = in->sp;
    cpu->pc = in->pc;
    cpu->tpidr_el0 = in->tpidr;
    /* The flags go in as the low four bits: 0x60000000 >> 28 = 6, Z and C set. save_state shifts
       them back. */
    hv_state_set_nzcv(cpu, in->nzcv >> 28);
    cpu->fpcr = in->fpcr;
    cpu->fpsr = in->fpsr;
    /* The length comes from the destination, here and in save_state, so vreg and v must have the
       same size. */
    memcpy(cpu->vreg, in->v, sizeof cpu->vreg);
}

static void save_state(HdState *out, const HvCpu *cpu) {
    memset(out, 0, sizeof *out);
    for (int i = 0; i < 31; ++i) out->x[i] = cpu->x[i];
    out->sp = cpu->x[31];
    out->pc = cpu->pc;
    out->tpidr = cpu->tpidr_el0;
    out->nzcv = hv_state_nzcv(cpu) << 28;
    out->fpcr = cpu->fpcr;
    out->fpsr = cpu->fpsr;
    memcpy(out->v, cpu->vreg, sizeof out->v);
}

static int read_all(uint8_t **data, size_t *size) {
    size_t capacity = 1 << 20, used = 0;
    uint8_t *buffer = malloc(capacity);
    if (!buffer) return 0;
    for (;;) {
        if (used == capacity) {
            capacity *= 2;
            uint8_t *grown = realloc(buffer, capacity);
            if (!grown) return 0;
            buffer = grown;
        }
        ssize_t n = read(0, buffer + used, capacity - used);
        if (n < 0) return 0;
        if (n == 0) break;
        used += (size_t)n;
    }
    *data = buffer;
    *size = used;
    return 1;
}

static void write_all(const void *data, size_t size) {
    if (fwrite(data, 1, size, stdout) != size) {
        fprintf(stderr, "host runner: write failed\n");
        exit(1);
    }
}

int main(void) {
    uint8_t *input;
    size_t input_size;
    if (!read_all(&input, &input_size)) {
        fprintf(stderr, "host runner: cannot read the case file\n");
        return 1;
    }
    HdCaseFileHeader header;
    if (input_size < sizeof header) {
        fprintf(stderr, "host runner: short case file\n");
        return 1;
    }
    memcpy(&header, input, sizeof header);
    /* The emitted cases are compiled in and picked by index, so a file with another count cannot
       belong to them. An equal count alone does not prove that the cases match. */
    if (header.magic != HD_CASE_MAGIC || (input_size - sizeof header) / sizeof(HdCase) < header.count ||
        header.count != hv_case_count()) {
        fprintf(stderr, "host runner: not the case file this runner was built for\n");
        return 1;
    }
    uint8_t *data = mmap((void *)(uintptr_t)HD_DATA_ADDRESS, HD_DATA_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    uint8_t *expected = malloc(HD_DATA_SIZE);
    HdMemoryChange *changes = malloc(sizeof(HdMemoryChange) * HD_DATA_SIZE);
    if (data != (uint8_t *)(uintptr_t)HD_DATA_ADDRESS || !expected || !changes) {
        fprintf(stderr, "host runner: cannot map the fixed data region\n");
        return 1;
    }
    static uint8_t signal_stack[1 << 16];
    stack_t alt = {.ss_sp = signal_stack, .ss_size = sizeof signal_stack, .ss_flags = 0};
    sigaltstack(&alt, NULL);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGTRAP};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) sigaction(signals[i], &action, NULL);

    const HdCase *cases = (const HdCase *)(input + sizeof header);
    /* Static because the emitted code changes it between sigsetjmp and the jump back; a plain
       local would then have indeterminate contents. */
    static HvCpu cpu;
    for (uint32_t index = 0; index < header.count; ++index) {
        HdCase c;
        memcpy(&c, &cases[index], sizeof c);
        hd_fill_data(data, c.memory_seed);
        memcpy(expected, data, HD_DATA_SIZE);
        /* Clears the previous case's signal and fault address, which a trap or a normal return
           does not overwrite. */
        memset(&g_result, 0, sizeof g_result);
        load_state(&cpu, &c.in);
        if (sigsetjmp(g_return, 1) == 0) {
            hv_run_case(index, &cpu);
            g_result.end = HD_END_STUB;
        }
        save_state(&g_result.out, &cpu);
        g_result.magic = HD_RESULT_MAGIC;
        g_result.index = index;
        uint32_t count = 0;
        for (uint32_t i = 0; i < HD_DATA_SIZE; ++i) {
            if (data[i] != expected[i]) changes[count++] = (HdMemoryChange){i, data[i]};
        }
        g_result.memory_changes = count;
        write_all(&g_result, sizeof g_result);
        /* With a count of 0 this writes nothing and still succeeds, since fwrite returns 0 for a
           size of 0. */
        write_all(changes, sizeof(HdMemoryChange) * count);
    }
    fflush(stdout);
    return 0;
}
