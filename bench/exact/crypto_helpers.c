/* Time of the crypto instruction helpers alone, in the pattern OpenSSL's
 * AArch64 AES-GCM and SHA-256 loops use them: AESE+AESMC rounds, PMULL
 * (GHASH), SHA256H/H2 with the schedule updates. Build it against the
 * runtime headers to measure, with and without the host-instruction flags:
 *   cc -O2 -I runtime/include [-maes -mpclmul -msha -msse4.2 -mssse3] \
 *      bench/exact/crypto_helpers.c -lm -o crypto_helpers && ./crypto_helpers
 * Prints CPU nanoseconds per instruction and a checksum (equal for every build). */
#include <halvarn/a64.h>
#include <stdio.h>
#include <time.h>

void hv_supervisor_call(HvCpu *s, uint32_t imm) { (void)s; (void)imm; }
void hv_trap(HvCpu *s, uint32_t word) { (void)s; (void)word; __builtin_trap(); }

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);  /* CPU time: the machine is shared */
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

int main(void) {
    static HvCpu cpu;
    HvCpu *s = &cpu;
    for (unsigned r = 0; r < 32; ++r)
        for (unsigned i = 0; i < 16; ++i) s->vreg[r].u8[i] = (uint8_t)(r * 37 + i * 11 + 1);
    const long rounds = 4000000;
    uint64_t sum = 0;

    double start = now();
    for (long i = 0; i < rounds; ++i) {  /* one AES-256 block: 13 full rounds and a last */
        for (unsigned k = 0; k < 13; ++k) {
            hv_v_aes_round(s, 0, 16 + k, 0);
            hv_v_aes_mix(s, 0, 0, 0);
        }
        hv_v_aes_round(s, 0, 29, 0);
        sum += s->vreg[0].u64[0];
    }
    const double aes = (now() - start) / (rounds * 27.0) * 1e9;

    start = now();
    for (long i = 0; i < rounds; ++i) {  /* AESD+AESIMC, the decryption pairs */
        for (unsigned k = 0; k < 13; ++k) {
            hv_v_aes_round(s, 1, 16 + k, 1);
            hv_v_aes_mix(s, 1, 1, 1);
        }
        sum += s->vreg[1].u64[1];
    }
    const double aesd = (now() - start) / (rounds * 26.0) * 1e9;

    start = now();
    for (long i = 0; i < rounds * 4; ++i) {  /* GHASH's Karatsuba products */
        hv_v_pmull64(s, 2, 3, 4, 0);
        hv_v_pmull64(s, 5, 3, 4, 1);
        hv_v_eor(s, 64, 3, 3, 2, 2);
        hv_v_eor(s, 64, 4, 4, 5, 2);
        sum += s->vreg[3].u64[0];
    }
    const double pmull = (now() - start) / (rounds * 8.0) * 1e9;

    start = now();
    for (long i = 0; i < rounds; ++i) {  /* four rounds of SHA-256 and the schedule */
        hv_v_sha256su0(s, 8, 9);
        hv_v_sha256su1(s, 8, 10, 11);
        s->vreg[12] = s->vreg[6];
        hv_v_sha256_hash(s, 6, 7, 8, 1);
        hv_v_sha256_hash(s, 7, 12, 8, 0);
        sum += s->vreg[6].u64[1];
    }
    const double sha = (now() - start) / (rounds * 4.0) * 1e9;

    printf("ns per instruction: AESE/AESMC %.2f, AESD/AESIMC %.2f, PMULL/EOR %.2f, SHA256 %.2f; checksum %016llx\n",
           aes, aesd, pmull, sha, (unsigned long long)sum);
    return 0;
}
