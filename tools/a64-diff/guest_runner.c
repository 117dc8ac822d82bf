/* The AArch64 half of the differential harness, run under qemu-aarch64.
 *
 * Reads a case file on stdin. For each case: fills the data region from the
 * case's seed, writes the word into the code page at HD_WORD_ADDRESS and
 * enters a prologue that loads the whole state (x30 last, as it is the base
 * register). The words after the test word are UDF, so whether the word
 * falls through (pc + 4), branches to pc + 8 or faults anywhere, a signal
 * ends the case, and the signal frame holds every register as the word left
 * it: nothing is spent as scratch. The handler restores the runner's thread
 * pointer and jumps back; the runner writes the state and the data bytes
 * that changed to stdout. */
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "harness_abi.h"

/* Runs one AArch64 instruction word per case and streams out the state it leaves. main reads the
   whole input, maps the two fixed regions, copies the template in and installs on_signal; for each
   case it then patches the word and the input state into the code page and jumps to the prologue.
   Control comes back through on_signal, which fills g_result from the signal frame and jumps to
   the sigsetjmp in main. The alternate stack, the handlers and g_runner_tpidr must be set before
   the first case. */
_Static_assert(offsetof(HdState, sp) == HD_STATE_SP, "sp offset");
/* The prologue uses these offsets as plain numbers, so a moved field must stop the build rather
   than load the wrong register. For example, x takes 31 * 8 = 248 bytes, which puts sp at 248 and
   pc at 256. */
_Static_assert(offsetof(HdState, pc) == HD_STATE_PC, "pc offset");
_Static_assert(offsetof(HdState, tpidr) == HD_STATE_TPIDR, "tpidr offset");
_Static_assert(offsetof(HdState, nzcv) == HD_STATE_NZCV, "nzcv offset");
_Static_assert(offsetof(HdState, fpcr) == HD_STATE_FPCR, "fpcr offset");
_Static_assert(offsetof(HdState, fpsr) == HD_STATE_FPSR, "fpsr offset");
_Static_assert(offsetof(HdState, v) == HD_STATE_V, "v offset");

#define STR_(x) #x
/* Two levels are needed so that the argument is expanded first: STR(HD_STATE_V) gives "288",
   STR_(HD_STATE_V) only the name. */
#define STR(x) STR_(x)

/* Copied to HD_CODE_ADDRESS: position independent, offsets fixed by .org. */
__asm__(
    ".pushsection .rodata.hd_template, \"a\"\n"
    ".p2align 12\n"
    ".globl hd_template\n"
    "hd_template:\n"
    "  adr x30, hd_template + " STR(HD_STATE_OFFSET) "\n"
    "  add x29, x30, #" STR(HD_STATE_V) "\n"
    "  ldp q0, q1, [x29, #0]\n"
    "  ldp q2, q3, [x29, #32]\n"
    "  ldp q4, q5, [x29, #64]\n"
    "  ldp q6, q7, [x29, #96]\n"
    "  ldp q8, q9, [x29, #128]\n"
    "  ldp q10, q11, [x29, #160]\n"
    "  ldp q12, q13, [x29, #192]\n"
    "  ldp q14, q15, [x29, #224]\n"
    "  ldp q16, q17, [x29, #256]\n"
    "  ldp q18, q19, [x29, #288]\n"
    "  ldp q20, q21, [x29, #320]\n"
    "  ldp q22, q23, [x29, #352]\n"
    "  ldp q24, q25, [x29, #384]\n"
    "  ldp q26, q27, [x29, #416]\n"
    "  ldp q28, q29, [x29, #448]\n"
    "  ldp q30, q31, [x29, #480]\n"
    "  ldr w0, [x30, #" STR(HD_STATE_FPCR) "]\n"
    "  msr fpcr, x0\n"
    "  ldr w0, [x30, #" STR(HD_STATE_FPSR) "]\n"
    "  msr fpsr, x0\n"
    "  ldr w0, [x30, #" STR(HD_STATE_NZCV) "]\n"
    "  msr nzcv, x0\n"
    "  ldr x0, [x30, #" STR(HD_STATE_TPIDR) "]\n"
    "  msr tpidr_el0, x0\n"
    "  ldr x0, [x30, #" STR(HD_STATE_SP) "]\n"
    "  mov sp, x0\n"
    "  ldp x0, x1, [x30, #0]\n"
    "  ldp x2, x3, [x30, #16]\n"
    "  ldp x4, x5, [x30, #32]\n"
    "  ldp x6, x7, [x30, #48]\n"
    "  ldp x8, x9, [x30, #64]\n"
    "  ldp x10, x11, [x30, #80]\n"
    "  ldp x12, x13, [x30, #96]\n"
    "  ldp x14, x15, [x30, #112]\n"
    "  ldp x16, x17, [x30, #128]\n"
    "  ldp x18, x19, [x30, #144]\n"
    "  ldp x20, x21, [x30, #160]\n"
    "  ldp x22, x23, [x30, #176]\n"
    "  ldp x24, x25, [x30, #192]\n"
    "  ldp x26, x27, [x30, #208]\n"
    "  ldp x28, x29, [x30, #224]\n"
    "  ldr x30, [x30, #240]\n"
    "  b hd_template + 0x1000\n"
    ".org hd_template + 0x1000\n"
    "  nop\n"
    "  udf #4\n"
    "  udf #8\n"
    ".org hd_template + " STR(HD_CODE_SIZE) "\n"
    ".popsection\n");

extern const uint8_t hd_template[];

/* The kernel's FP/SIMD record in the signal frame. */
struct FpsimdRecord {
    uint32_t magic;
    uint32_t size;
    uint32_t fpsr;
    uint32_t fpcr;
    uint8_t vregs[32][16];
};
#define FPSIMD_RECORD_MAGIC 0x46508001u

static sigjmp_buf g_return;
static uint64_t g_runner_tpidr;
static HdResult g_result;

static void on_signal(int sig, siginfo_t *info, void *context) {
    uint64_t guest_tpidr;
    /* Must come before the next line, which overwrites the register. Until the runner's pointer is
       back, nothing here may touch thread-local data, as tpidr_el0 still holds the case's value. */
    __asm__ volatile("mrs %0, tpidr_el0" : "=r"(guest_tpidr));
    __asm__ volatile("msr tpidr_el0, %0" ::"r"(g_runner_tpidr));
    const ucontext_t *uc = (const ucontext_t *)context;
    HdState *out = &g_result.out;
    for (int i = 0; i < 31; ++i) out->x[i] = uc->uc_mcontext.regs[i];
    out->sp = uc->uc_mcontext.sp;
    out->pc = uc->uc_mcontext.pc;
    out->tpidr = guest_tpidr;
    out->nzcv = (uint32_t)uc->uc_mcontext.pstate & 0xF0000000u;
    const uint8_t *record = (const uint8_t *)uc->uc_mcontext.__reserved;
    const uint8_t *end = record + sizeof uc->uc_mcontext.__reserved;
    /* The reserved area is a chain of records, each led by its magic and size, with magic 0 at the
       end. A size below 8 cannot cover that header, and 0 would loop forever, so both stop the
       walk. Without an FP/SIMD record, fpsr, fpcr and v keep the zeros main put there. */
    while (record + 8 <= end) {
        uint32_t magic, size;
        memcpy(&magic, record, 4);
        memcpy(&size, record + 4, 4);
        if (magic == 0 || size < 8) break;
        if (magic == FPSIMD_RECORD_MAGIC) {
            struct FpsimdRecord fp;
            memcpy(&fp, record, sizeof fp);
            out->fpsr = fp.fpsr;
            out->fpcr = fp.fpcr;
            memcpy(out->v, fp.vregs, sizeof out->v);
            break;
        }
        record += size;
    }
    const uint64_t pc = out->pc;
    /* The word sits at 0x40001000, so SIGILL at 0x40001004 means it fell through and at 0x40001008
       that it branched over one instruction. SIGILL at 0x40001000 is the word's own and is
       reported as a signal. */
    if (sig == SIGILL && (pc == HD_WORD_ADDRESS + 4 || pc == HD_WORD_ADDRESS + 8)) {
        g_result.end = HD_END_STUB;
        g_result.signal = 0;
        g_result.fault_address = 0;
    } else {
        g_result.end = HD_END_SIGNAL;
        g_result.signal = sig;
        g_result.fault_address = (uint64_t)(uintptr_t)info->si_addr;
    }
    /* Brings back the runner's stack pointer and callee-saved registers, which the prologue
       overwrote, and the signal mask sigsetjmp saved. */
    siglongjmp(g_return, 1);
}

static int read_all(uint8_t **data, size_t *size) {
    size_t capacity = 1 << 20, used = 0;
    uint8_t *buffer = malloc(capacity);
    if (!buffer) return 0;
    for (;;) {
        /* Growing before the read keeps the requested length above zero; a request for 0 bytes
           would return 0 and pass for end of input. */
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
        fprintf(stderr, "guest runner: write failed\n");
        exit(1);
    }
}

int main(void) {
    uint8_t *input;
    size_t input_size;
    if (!read_all(&input, &input_size)) {
        fprintf(stderr, "guest runner: cannot read the case file\n");
        return 1;
    }
    HdCaseFileHeader header;
    if (input_size < sizeof header) {
        fprintf(stderr, "guest runner: short case file\n");
        return 1;
    }
    memcpy(&header, input, sizeof header);
    /* Counts the whole cases present: HdCase is 816 bytes, so a 1640-byte file holds (1640 - 8) /
       816 = 2, and a count of 3 is refused. Extra bytes at the end are ignored. */
    if (header.magic != HD_CASE_MAGIC || (input_size - sizeof header) / sizeof(HdCase) < header.count) {
        fprintf(stderr, "guest runner: not a case file or truncated\n");
        return 1;
    }
    uint8_t *code = mmap((void *)(uintptr_t)HD_CODE_ADDRESS, HD_CODE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    uint8_t *data = mmap((void *)(uintptr_t)HD_DATA_ADDRESS, HD_DATA_SIZE, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    /* Compares addresses because a kernel that does not know MAP_FIXED_NOREPLACE takes the address
       as a hint and may map elsewhere. */
    if (code != (uint8_t *)(uintptr_t)HD_CODE_ADDRESS || data != (uint8_t *)(uintptr_t)HD_DATA_ADDRESS) {
        fprintf(stderr, "guest runner: cannot map the fixed code and data regions\n");
        return 1;
    }
    memcpy(code, hd_template, HD_CODE_SIZE);
    uint8_t *expected = malloc(HD_DATA_SIZE);
    /* The handler needs a stack of its own, since sp holds the case's value, which need not point
       at usable memory. */
    static uint8_t signal_stack[1 << 16];
    stack_t alt = {.ss_sp = signal_stack, .ss_size = sizeof signal_stack, .ss_flags = 0};
    if (!expected || sigaltstack(&alt, NULL) != 0) {
        fprintf(stderr, "guest runner: setup failed\n");
        return 1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    const int signals[] = {SIGILL, SIGSEGV, SIGBUS, SIGFPE, SIGTRAP, SIGSYS};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) sigaction(signals[i], &action, NULL);
    __asm__ volatile("mrs %0, tpidr_el0" : "=r"(g_runner_tpidr));

    /* Sized for the worst case, one record per data byte: 0x20000 * 8 bytes = 1 MiB. */
    HdMemoryChange *changes = malloc(sizeof(HdMemoryChange) * HD_DATA_SIZE);
    if (!changes) return 1;
    const HdCase *cases = (const HdCase *)(input + sizeof header);
    for (uint32_t index = 0; index < header.count; ++index) {
        HdCase c;
        memcpy(&c, &cases[index], sizeof c);
        hd_fill_data(data, c.memory_seed);
        memcpy(expected, data, HD_DATA_SIZE);
        /* Replaces the nop at offset 0x1000, the target of the prologue's last branch. */
        memcpy(code + (HD_WORD_ADDRESS - HD_CODE_ADDRESS), &c.word, 4);
        memcpy(code + HD_STATE_OFFSET, &c.in, sizeof c.in);
        /* Instruction fetch need not see data writes by itself on AArch64; without this the
           previous case's word could run again. */
        __builtin___clear_cache((char *)code, (char *)code + HD_CODE_SIZE);
        memset(&g_result, 0, sizeof g_result);
        /* The jump in on_signal makes sigsetjmp return again, with 1. index, data and the other
           locals used below are not changed in between, so they keep their values. */
        if (sigsetjmp(g_return, 1) == 0) {
            ((void (*)(void))(uintptr_t)HD_CODE_ADDRESS)();
        }
        /* The case's rounding mode and other settings would otherwise stay in force for the
           runner's own code. */
        __asm__ volatile("msr fpcr, xzr");
        g_result.magic = HD_RESULT_MAGIC;
        g_result.index = index;
        uint32_t count = 0;
        for (uint32_t i = 0; i < HD_DATA_SIZE; ++i) {
            /* Compares by value: 0x10 changed to 0x22 at offset 5 gives {5, 0x22}, while storing
               the value already there leaves no record. */
            if (data[i] != expected[i]) changes[count++] = (HdMemoryChange){i, data[i]};
        }
        g_result.memory_changes = count;
        write_all(&g_result, sizeof g_result);
        write_all(changes, sizeof(HdMemoryChange) * count);
    }
    fflush(stdout);
    return 0;
}
