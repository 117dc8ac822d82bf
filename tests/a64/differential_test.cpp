// The differential run of every instruction family: random words of each
// row, from random states, under qemu-aarch64 and through the emitted C
// (tools/a64-diff does the work; see tests/a64/README.md). A fixed seed keeps
// the run the same from one build to the next; scripts/a64-diff-long.sh runs
// many more cases with new seeds.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool have_program(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Runs the command, returns its exit status and collects what it printed.
int run_capturing(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Differential : public testing::TestWithParam<const char*> {};

// Every case ends in the same state both ways, and the batch's C compiles
// without a warning as C11 and C++20 under gcc and clang.
TEST_P(Differential, SeededRunAgreesWithQemu) {
    for (const char* program : {"qemu-aarch64", "aarch64-linux-gnu-gcc"}) {
        if (!have_program(program)) {
            GTEST_SKIP() << program << " is not installed; scripts/install-deps.sh installs it";
        }
    }
    const std::string family = GetParam();
    const std::string command = std::string(HALVARN_BINARY_DIR) + "/a64-diff --family " + family +
                                " --count 300 --seed 20261215 --check-warnings --report 10 --source-dir " +
                                HALVARN_SOURCE_DIR + " --work-dir " + HALVARN_BINARY_DIR + "/a64-diff-test";
    std::string output;
    const int status = run_capturing(command, output);
    EXPECT_EQ(status, 0) << command << "\n" << output;
}

// The crypto and CRC32C rows again with the generated build's host
// instructions (AES-NI, PCLMULQDQ, SHA-NI, SSE4.2; <halvarn/a64_host.h>),
// which the run above, compiled without them, does not reach.
TEST(DifferentialHostInstructions, CryptoRowsAgreeWithQemu) {
    for (const char* program : {"qemu-aarch64", "aarch64-linux-gnu-gcc"}) {
        if (!have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    std::string cpuinfo;
    run_capturing("grep -m1 '^flags' /proc/cpuinfo", cpuinfo);
    for (const char* feature : {" aes", " pclmulqdq", " sha_ni", " sse4_2", " ssse3"}) {
        if (cpuinfo.find(std::string(feature) + " ") == std::string::npos &&
            !cpuinfo.ends_with(std::string(feature) + "\n")) {
            GTEST_SKIP() << "this CPU lacks" << feature;
        }
    }
    std::string command = std::string(HALVARN_BINARY_DIR) + "/a64-diff --family simd --family integer";
    for (const char* row : {"aese", "aesd", "aesmc", "aesimc", "sha1c", "sha1p", "sha1m", "sha256h", "sha256h2",
                            "sha256su0", "sha256su1", "pmull_vector", "crc32cb", "crc32ch", "crc32cw", "crc32cx"}) {
        command += std::string(" --row ") + row;
    }
    command += " --count 600 --seed 20261218 --report 10 --host-flags '-maes -mpclmul -msha -msse4.2 -mssse3'"
               " --source-dir " + std::string(HALVARN_SOURCE_DIR) + " --work-dir " + HALVARN_BINARY_DIR +
               "/a64-diff-test-host";
    std::string output;
    const int status = run_capturing(command, output);
    EXPECT_EQ(status, 0) << command << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Families, Differential,
                         testing::Values("branch", "system", "integer", "memory", "fp", "simd"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
