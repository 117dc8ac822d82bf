// End to end: halvarn-gen runs on small fixture games; its console output and
// the whole output tree are compared with reviewed golden files (time stamps
// masked), then the generated code is compiled against runtime/, linked and
// run.
//
// To regenerate the golden files after a reviewed change, run the test with
// HALVARN_UPDATE_GOLDEN=1 in the environment and review the diff.

#include "common/file_io.h"
#include "tests/codegen/test_files.h"
#include "fixtures/nso_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using halvarn::testing_files::kHostLinkFlags;
using halvarn::testing_files::ReadText;
using halvarn::testing_files::TempDir;
namespace fs = std::filesystem;

const std::string kGoldenRoot = std::string(HALVARN_SOURCE_DIR) + "/tests/e2e/golden";
const std::string kRuntimeInclude = std::string(HALVARN_SOURCE_DIR) + "/runtime/include";
const std::string kRuntimeLibrary = std::string(HALVARN_BINARY_DIR) + "/libhalvarn_runtime.a";

struct Word {
    const char* assembly;
    uint32_t word;
};

// The main module of the fixture game. Control leaves the code three ways
// (a call, a conditional and a plain branch outside the code), a
// compare-and-branch names a block the function lacks, and the last word is
// not an instruction, so its label ends the function.
const std::vector<Word> kMainCode = {
    {"movz x0, #5", 0xD28000A0},   {"add x0, x0, #3", 0x91000C00}, {"cmp x0, #8", 0xF100201F},
    {"b.eq #8", 0x54000040},       {"movz x1, #1", 0xD2800021},    {"fmov s0, #1.0", 0x1E2E1000},
    {"fadd s1, s0, s0", 0x1E202801}, {"fmov v2.4s, #1.0", 0x4F03F602}, {"mov w3, v2.s[1]", 0x0E0C3C43},
    {"str x0, [x5, #8]", 0xF90004A0}, {"ldr x6, [x5, #16]", 0xF94008A6}, {"svc #0x27", 0xD40004E1},
    {"bl #0x100", 0x94000040},     {"b.ne #-0x100", 0x54FFF801},   {"cbz x4, #8", 0xB4000044},
    {"b #-0x1000", 0x17FFFC00},    {"ret", 0xD65F03C0},            {".inst 0xffffffff", 0xFFFFFFFF},
};

const std::vector<Word> kSubsdkCode = {
    {"fmul d0, d1, d2", 0x1E620820},
    {"fcvtzs x7, d0", 0x9E780007},
    {"ret", 0xD65F03C0},
};

constexpr const char* kFixtureKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::vector<uint8_t> Bytes(const std::vector<Word>& words) {
    std::vector<uint8_t> bytes;
    for (const Word& word : words) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(word.word >> shift));
    }
    return bytes;
}

int RunCommand(const std::string& command, const std::string& log) {
    int status = std::system((command + " >" + log + " 2>&1").c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

// Every assembly line re-assembled by llvm-mc gives the word in the table.
TEST(EndToEnd, FixtureWordsAreRealEncodings) {
    TempDir dir;
    std::string source;
    std::vector<uint32_t> expected;
    for (const auto* table : {&kMainCode, &kSubsdkCode}) {
        for (const Word& word : *table) {
            source += std::string(word.assembly) + "\n";
            expected.push_back(word.word);
        }
    }
    ASSERT_TRUE(tw::common::write_file(dir.path() + "/fixture.s", source));
    std::string log = dir.path() + "/listing.txt";
    ASSERT_EQ(RunCommand("llvm-mc -triple=aarch64 -show-encoding " + dir.path() + "/fixture.s", log), 0) << ReadText(log);
    std::istringstream listing(ReadText(log));
    std::vector<uint32_t> assembled;
    for (std::string line; std::getline(listing, line);) {
        size_t start = line.find("encoding: [");
        if (start != std::string::npos) {
            unsigned b[4] = {};
            ASSERT_EQ(std::sscanf(line.c_str() + start, "encoding: [0x%x,0x%x,0x%x,0x%x]", &b[0], &b[1], &b[2], &b[3]), 4);
            assembled.push_back(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
        } else if (line.find(".inst") != std::string::npos || line.find(".word") != std::string::npos) {
            assembled.push_back(0xFFFFFFFF);
        }
    }
    EXPECT_EQ(assembled, expected);
}

// The inputs of one run, written into the run's directory.
struct Game {
    std::vector<std::pair<std::string, halvarn::support::NsoFixture>> modules;
    std::string keys;
};

std::string KeyFile(const char* application_key) {
    std::string text = "# fixture keys (made up)\n";
    for (int i = 0; i < 16; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "master_key_%02X", i);
        text += std::string(name) + " = 00000000000000000000000000000000\n";
    }
    text += "titlekek_source = 00000000000000000000000000000000\n";
    text += "header_key_source = 00000000000000000000000000000000\n";
    if (application_key) text += std::string("key_area_key_application_00 = ") + application_key + "\n";
    return text;
}

halvarn::support::NsoFixture Module(const std::vector<uint8_t>& text, bool encrypt) {
    halvarn::support::NsoFixture fixture;
    fixture.segments[0].bytes = text;
    fixture.segments[0].compress = true;
    fixture.segments[0].encrypt = encrypt;
    fixture.segments[1].bytes = {1, 2, 3, 4};
    fixture.segments[1].memory_offset = 0x1000;
    fixture.segments[2].memory_offset = 0x2000;
    fixture.key = *halvarn::support::parse_key_hex(kFixtureKey);
    return fixture;
}

struct GoldenCase {
    const char* name;
    std::function<Game()> game;
    int exit_code;
    // Host program run against the generated code of a successful run (empty: none).
    std::string runner;
};

const std::string kRunner = R"(#include <cstdio>
static void dump(const gm::TwCpuState& ctx) {
    for (int k : {0, 1, 3, 4, 5, 6, 7}) std::printf("x%d = %llu\n", k, (unsigned long long)ctx.x[k]);
    std::printf("nzcv = %08x\n", ctx.nzcv);
    std::printf("s1 = %g\n", (double)tw_v_get_s(&ctx.v[1]));
    std::printf("v2 lanes = %g %g %g %g\n", (double)tw_v_get_lane_s(&ctx.v[2], 0), (double)tw_v_get_lane_s(&ctx.v[2], 1),
                (double)tw_v_get_lane_s(&ctx.v[2], 2), (double)tw_v_get_lane_s(&ctx.v[2], 3));
    const auto& stats = tw::runtime::stats();
    std::printf("faults = %llu, unresolved calls = %llu (last 0x%llx), svc = %llu (last 0x%x)\n",
                (unsigned long long)stats.memory_faults, (unsigned long long)stats.unresolved_calls,
                (unsigned long long)stats.last_unresolved_target, (unsigned long long)stats.svc_calls, stats.last_svc);
}
int main() {
    RegisterAllFunctions();
    auto& memory = tw::runtime::guest_memory();
    if (!memory.map(0x80000, 0x100)) return 2;
    unsigned long long forty_two = 42;
    memory.write(0x80010, &forty_two, 8);
    gm::TwCpuState ctx = {0};
    gm::tw_cpu_init(&ctx);
    ctx.x[4] = 1;  // the compare-and-branch then leaves through its end label
    ctx.x[5] = 0x80000;
    tw_rt_call(&ctx, 0x7100000000ULL);
    unsigned long long stored = 0;
    memory.read(0x80008, &stored, 8);
    std::printf("[0x80008] = %llu\n", stored);
    dump(ctx);
    tw_v_set_d(&ctx.v[1], 1.5);
    tw_v_set_d(&ctx.v[2], -3.0);
    tw_rt_call(&ctx, 0x7100000000ULL + 0x10000);
    std::printf("subsdk0: x7 = %lld\n", (long long)ctx.x[7]);
    return 0;
}
)";

const GoldenCase kCases[] = {
    {"two_modules",
     [] {
         Game game;
         game.modules.push_back({"main", Module(Bytes(kMainCode), true)});
         game.modules.push_back({"subsdk0", Module(Bytes(kSubsdkCode), false)});
         game.modules.back().second.segments[0].memory_offset = 0x10000;
         game.keys = KeyFile(kFixtureKey);
         return game;
     },
     0, kRunner},
    {"no_key_plain_module",
     [] {
         Game game;
         game.modules.push_back({"main", Module(Bytes(kSubsdkCode), false)});
         game.keys = KeyFile(nullptr);
         return game;
     },
     0, ""},
    {"empty_text_stops_the_run",
     [] {
         Game game;
         game.modules.push_back({"main", Module({}, false)});
         game.modules.push_back({"subsdk0", Module(Bytes(kSubsdkCode), false)});
         game.keys = KeyFile(kFixtureKey);
         return game;
     },
     1, ""},
};

// Time stamps are the one part of the output that changes from run to run.
std::string MaskTimestamps(std::string text) {
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
    return std::regex_replace(text, stamp, "YYYY-MM-DD hh:mm:ss");
}

// Relative paths of everything below `root`, directories with a trailing "/", sorted.
std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> entries;
    if (!fs::exists(root)) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string relative = fs::relative(entry.path(), root).string();
        entries.push_back(entry.is_directory() ? relative + "/" : relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

bool UpdatingGoldens() {
    const char* update = std::getenv("HALVARN_UPDATE_GOLDEN");
    return update && *update && std::string(update) != "0";
}

// Compares `actual` with the golden file, or rewrites the golden file.
void CheckGolden(const std::string& golden_path, const std::string& actual) {
    if (UpdatingGoldens()) {
        tw::common::create_directories(fs::path(golden_path).parent_path().string());
        ASSERT_TRUE(tw::common::write_file(golden_path, actual)) << golden_path;
        return;
    }
    ASSERT_TRUE(tw::common::opens_for_reading(golden_path)) << "missing golden file " << golden_path;
    EXPECT_EQ(actual, ReadText(golden_path)) << "differs from " << golden_path;
}

void PrintTo(const GoldenCase& row, std::ostream* out) { *out << row.name; }

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, OutputTreeMatchesAndBuilds) {
    const GoldenCase& row = GetParam();
    const std::string golden = kGoldenRoot + "/" + row.name;
    TempDir dir;
    const std::string& run = dir.path();
    Game game = row.game();
    ASSERT_TRUE(tw::common::create_directories(run + "/exefs"));
    ASSERT_TRUE(tw::common::create_directories(run + "/romfs/shader"));
    ASSERT_TRUE(tw::common::create_directories(run + "/romfs/nvn"));
    for (const auto& [name, fixture] : game.modules) {
        ASSERT_TRUE(halvarn::support::write_nso_file(run + "/exefs/" + name, fixture));
    }
    ASSERT_TRUE(tw::common::write_file(run + "/prod.keys", game.keys));

    // Relative paths keep the console output and the provenance file free of
    // the temporary directory's name.
    std::string command = "cd " + run + " && " + HALVARN_GEN_PATH +
                          " --exefs exefs --romfs romfs --keys prod.keys --out out >stdout.txt 2>stderr.txt";
    int status = std::system(command.c_str());
    ASSERT_NE(status, -1);
    EXPECT_EQ(WEXITSTATUS(status), row.exit_code);
    CheckGolden(golden + "/stdout.txt", ReadText(run + "/stdout.txt"));
    CheckGolden(golden + "/stderr.txt", ReadText(run + "/stderr.txt"));

    const std::string out = run + "/out";
    std::vector<std::string> tree = Tree(out);
    CheckGolden(golden + "/tree.txt", Join(tree));
    for (const std::string& entry : tree) {
        if (entry.back() == '/') continue;
        std::string contents = ReadText(out + "/" + entry);
        if (entry == "provenance.toml") contents = MaskTimestamps(contents);
        CheckGolden(golden + "/out/" + entry, contents);
    }
    if (row.exit_code != 0) return;

    // Build: every part file, main.c, and registration.h after every module header.
    const std::string cxx = "g++ -std=c++20 -O1 -fno-strict-aliasing -w -I" + kRuntimeInclude;
    const std::string log = run + "/build.txt";
    std::string objects;
    std::string registration;
    for (const std::string& entry : tree) {
        fs::path path(entry);
        if (path.extension() == ".h" && path.has_parent_path() &&
            path.stem() == path.parent_path().filename()) {
            registration += "#include \"" + entry + "\"\n";
        }
        if (path.extension() == ".c" && path.has_parent_path()) {
            std::string object = run + "/" + path.parent_path().string() + "_" + path.stem().string() + ".o";
            ASSERT_EQ(RunCommand(cxx + " -x c++ -c " + out + "/" + entry + " -o " + object, log), 0) << ReadText(log);
            objects += " " + object;
        }
    }
    registration += "#include \"registration.h\"\n";
    ASSERT_EQ(RunCommand(cxx + " -x c++ -c " + out + "/main.c -o " + run + "/main.o", log), 0) << ReadText(log);
    ASSERT_TRUE(tw::common::write_file(run + "/register_all.cpp",
                                       registration + "void register_all() { RegisterAllFunctions(); }\n"));
    ASSERT_EQ(RunCommand(cxx + " -I" + out + " -c " + run + "/register_all.cpp -o " + run + "/register_all.o", log), 0)
        << ReadText(log);
    ASSERT_EQ(RunCommand("g++ " + run + "/main.o " + run + "/register_all.o" + objects + " " + kRuntimeLibrary + kHostLinkFlags +
                             " -o " + run + "/game",
                         log),
              0)
        << ReadText(log);
    ASSERT_EQ(RunCommand(run + "/game", log), 0) << ReadText(log);
    CheckGolden(golden + "/main_run.txt", ReadText(log));

    if (row.runner.empty()) return;
    ASSERT_TRUE(tw::common::write_file(run + "/runner.cpp", registration + row.runner));
    ASSERT_EQ(RunCommand(cxx + " -I" + out + " " + run + "/runner.cpp" + objects + " " + kRuntimeLibrary + kHostLinkFlags + " -o " + run +
                             "/runner",
                         log),
              0)
        << ReadText(log);
    ASSERT_EQ(RunCommand(run + "/runner", log), 0) << ReadText(log);
    CheckGolden(golden + "/runner.txt", ReadText(log));
}

INSTANTIATE_TEST_SUITE_P(Games, Golden, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
