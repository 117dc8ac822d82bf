/* Host instructions the helpers may use for AArch64 instructions that have an
 * x86 equivalent computing the same bits: AES rounds (AES-NI), carry-less
 * multiply (PCLMULQDQ), SHA-1 and SHA-256 rounds (SHA-NI), CRC32C (SSE4.2).
 *
 * Chosen when the generated code is compiled, from the compiler's own target
 * macros: halvarn_add_generated_output passes -maes -mpclmul -msha -msse4.2
 * -mssse3 for the features the build machine's CPU has, so the helpers inline
 * to the host instruction with no run-time test. Without those flags (another
 * architecture, another compiler, a portable build) every helper takes its
 * portable C form; both forms give the same results. */
#ifndef HALVARN_A64_HOST_H
#define HALVARN_A64_HOST_H

#if defined(__x86_64__) || defined(__i386__)
#if defined(__AES__) && defined(__SSE2__)
#define HV_HOST_AES 1
#endif
#if defined(__PCLMUL__) && defined(__SSE2__)
#define HV_HOST_PCLMUL 1
#endif
#if defined(__SHA__) && defined(__SSE2__)
#define HV_HOST_SHA 1
#endif
#if defined(__SSE4_2__) && defined(__x86_64__)
#define HV_HOST_CRC32C 1
#endif
#if defined(HV_HOST_AES) || defined(HV_HOST_PCLMUL) || defined(HV_HOST_SHA) || defined(HV_HOST_CRC32C)
#include <immintrin.h>
#endif
#endif

#endif
