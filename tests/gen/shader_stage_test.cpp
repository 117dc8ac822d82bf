/*
 * Tests how the generator finds shader files in a RomFS tree, turns them into SPIR-V, and writes
 * the modules, a pipeline cache and a provenance entry. Tests build a temporary tree, call
 * TranslateShaders and then WriteShaders or WriteProvenance on the same Generator, since the
 * translated words live in that object between the calls. Expected modules come from running the
 * translator directly on the same bytes. The system decides the directory order, so tests that
 * depend on it ask discovery for the order first or compare sets.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "gen/generator.h"
#include "shader/shader.h"
#include "shader/spirv_generator.h"
#include "tests/shader/spirv_test_helpers.h"

namespace {

using gomra::gen::Generator;
using gomra::gen::GeneratorOptions;
using gomra::gen::NsoModule;
using gomra::shader::NvnShaderStage;
using gomra::shader::ShaderTranslator;
using spirv_test::Words;
using spirv_test::words_equal;

using Bytes = std::vector<uint8_t>;

// Each word gives eight bytes, lowest first, so 0x785 becomes 85 07 followed by six zero bytes.
// Both instruction constants therefore have a size that is a multiple of 8, which the raw parse
// requires.
Bytes little_endian_words(const std::vector<uint64_t>& words) {
    Bytes bytes;
    for (const uint64_t word : words) {
        for (int byte = 0; byte < 8; ++byte) bytes.push_back(static_cast<uint8_t>(word >> (8 * byte)));
    }
    return bytes;
}

// Overwrites four bytes in place and does not grow the vector, so offset + 4 must not exceed its
// size.
void put_u32(Bytes& bytes, size_t offset, uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) bytes[offset + byte] = static_cast<uint8_t>(value >> (8 * byte));
}

// An NVN container: 96-byte header, code right after it.
Bytes make_container(const Bytes& code, NvnShaderStage stage) {
    Bytes bytes(96 + code.size(), 0);
    put_u32(bytes, 0x00, 0x384E564E);
    put_u32(bytes, 0x04, 1);
    // The code offset equals the header size, so it has to change together with the 96 used for
    // the allocation and the copy.
    put_u32(bytes, 0x10, 96);
    put_u32(bytes, 0x14, static_cast<uint32_t>(code.size()));
    put_u32(bytes, 0x3C, static_cast<uint32_t>(stage));
    std::copy(code.begin(), code.end(), bytes.begin() + 96);
    return bytes;
}

// IADD R1 <- R2 + R3 + R0 (register layout), EXIT, MOV R4 <- R1.
const Bytes kIaddExitCode = little_endian_words({0x10 | 7u << 8 | 1u << 13 | 2ull << 26 | 3ull << 39, 0x785});
// A single word with no header, so tests use it to reach the raw bytecode path.
const Bytes kMovCode = little_endian_words({0x00 | 7u << 8 | 4u << 13 | 1ull << 26});

// Gives each test its own directory tree, with path strings that stay valid until TearDown deletes
// it. The shader and output directories are left for the tests or the generator to create, which
// lets a test start without them.
class ShaderStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/halvarn_shader_stage_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        romfs_ = root_ + "/romfs";
        output_ = root_ + "/out";
        shader_dir_ = romfs_ + "/shader";
        ASSERT_TRUE(tw::common::create_directories(romfs_));
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Positional initialisation ties this to the field order of GeneratorOptions. The exefs and
    // key paths are only names here; SetUp creates neither.
    GeneratorOptions options() const { return {root_ + "/exefs", romfs_, root_ + "/prod.keys", output_, false}; }

    void write(const std::string& path, const Bytes& bytes) {
        ASSERT_TRUE(tw::common::create_directories(std::filesystem::path(path).parent_path().string()));
        ASSERT_TRUE(tw::common::write_file(path, bytes.data(), bytes.size())) << path;
    }

    static Bytes read(const std::string& path) { return tw::common::read_file(path).bytes; }

    struct Captured {
        std::string out;
        std::string err;
        bool result = false;
    };

    // Runs the action with both streams redirected and keeps its result with what it printed.
    // Captures cannot nest, so an action must not call this again. Discarding the returned value,
    // as some tests do, just keeps the log out of the test output.
    template <typename Action>
    static Captured capture(Action action) {
        Captured captured;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        captured.result = action();
        captured.out = ::testing::internal::GetCapturedStdout();
        captured.err = ::testing::internal::GetCapturedStderr();
        return captured;
    }

    // Rebuilds the stage's expected result without the Generator: the container parse goes first,
    // and bytes it rejects are retried as raw code with the Fragment stage. An empty result means
    // that a parse or the translation failed, so callers check for it before comparing; otherwise
    // two failures could look equal.
    static Words translate_like_the_stage(const Bytes& bytes) {
        ShaderTranslator translator;
        const tw::common::span view(bytes.data(), bytes.size());
        std::optional<gomra::shader::ParsedShader> parsed = translator.parse_shader_container(view);
        if (!parsed) parsed = translator.parse_maxwell_bytecode(view, NvnShaderStage::Fragment);
        if (!parsed) return {};
        auto code = translator.translate_to_spirv(*parsed, {true, true, parsed->header.stage});
        return code ? code->words : Words{};
    }

    // SPIR-V files are expected with the low byte of each word first, whatever the host order, so
    // N words become 4 * N bytes.
    static Bytes word_bytes(const Words& words) {
        Bytes bytes;
        for (const uint32_t word : words) {
            for (int byte = 0; byte < 4; ++byte) bytes.push_back(static_cast<uint8_t>(word >> (8 * byte)));
        }
        return bytes;
    }

    std::string root_, romfs_, output_, shader_dir_;
};

// The listing order of the system, expanded depth first: what discovery must return.
void expected_walk(const std::string& directory, std::vector<std::string>& files) {
    const auto names = tw::common::list_directory(directory);
    if (!names) return;
    for (const std::string& name : *names) {
        const std::string path = directory + "/" + name;
        // The directory check comes before the suffix check, so a directory named dir.bfsha is
        // descended into instead of being listed. Recursing at once puts its files at the place of
        // the directory in the listing.
        if (tw::common::path_kind(path) == tw::common::PathKind::Directory) {
            expected_walk(path, files);
        } else if (name.ends_with(".bfsha")) {
            files.push_back(path);
        }
    }
}

// Six of the eleven entries end in exactly .bfsha, including the bare .bfsha; the rest differ in
// case or do not end in the suffix.
TEST_F(ShaderStageTest, DiscoveryIsDepthFirstInListingOrderWithCaseSensitiveSuffix) {
    const struct {
        const char* relative;
        bool found;
    } entries[] = {
        {"a.bfsha", true},          {".bfsha", true},          {"A.BFSHA", false},
        {"b.Bfsha", false},         {"bfsha", false},          {"c.bfsha.bak", false},
        {"sub/c.bfsha", true},      {"sub/deeper/d.bfsha", true}, {"sub/notes.txt", false},
        {"dir.bfsha/e.bfsha", true}, {"z/y/x/w.bfsha", true},
    };
    std::set<std::string> wanted;
    for (const auto& entry : entries) {
        write(shader_dir_ + "/" + entry.relative, {1, 2, 3});
        if (entry.found) wanted.insert(shader_dir_ + "/" + entry.relative);
    }

    std::vector<std::string> files{"kept"};
    Generator::FindBfshaFilesRecursive(shader_dir_, files);
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front(), "kept");  // results are appended
    files.erase(files.begin());

    // The set shows that the right files were found, the size rules out duplicates the set would
    // hide, and the walk below settles the order.
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), wanted);
    EXPECT_EQ(files.size(), wanted.size());
    std::vector<std::string> expected;
    expected_walk(shader_dir_, expected);
    EXPECT_EQ(files, expected);
    // "dir.bfsha" is a directory: searched, never listed itself.
    EXPECT_EQ(std::count(files.begin(), files.end(), shader_dir_ + "/dir.bfsha"), 0);
}

TEST_F(ShaderStageTest, DiscoveryOfAMissingDirectoryAddsNothing) {
    std::vector<std::string> files;
    Generator::FindBfshaFilesRecursive(shader_dir_, files);
    EXPECT_TRUE(files.empty());
}

// Links to directories are followed; a link cycle is entered once and ends.
TEST_F(ShaderStageTest, DiscoveryFollowsDirectoryLinksAndSurvivesLinkCycles) {
    write(shader_dir_ + "/a.bfsha", {});
    write(shader_dir_ + "/sub/b.bfsha", {});
    write(root_ + "/elsewhere/c.bfsha", {});
    // Link targets are resolved from the directory that holds the link. self and sub/up both lead
    // back to the shader directory, while ../../../elsewhere climbs from shader/sub through shader
    // and romfs to the root and reaches elsewhere/c.bfsha.
    ASSERT_EQ(::symlink(".", (shader_dir_ + "/self").c_str()), 0);
    ASSERT_EQ(::symlink("..", (shader_dir_ + "/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink("../../../elsewhere", (shader_dir_ + "/sub/linked").c_str()), 0);

    std::vector<std::string> files;
    Generator::FindBfshaFilesRecursive(shader_dir_, files);
    const std::set<std::string> found(files.begin(), files.end());
    // A second visit through a link would add paths such as self/a.bfsha and push the count past
    // three. The linked file is reported under the path through the link, not its real location.
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(found, (std::set<std::string>{shader_dir_ + "/a.bfsha", shader_dir_ + "/sub/b.bfsha",
                                            shader_dir_ + "/sub/linked/c.bfsha"}));
}

// Finding no shaders counts as success: writing still creates the directory, but an empty
// pipeline_cache leaves no cache file behind.
TEST_F(ShaderStageTest, NoShaderDirectoryLogsAndWritesOnlyTheDirectory) {
    Generator generator(options());
    const Captured translated = capture([&] { return generator.TranslateShaders(); });
    EXPECT_TRUE(translated.result);
    EXPECT_EQ(translated.out, "[Generator] Translating shaders from RomFS\n"
                              "[Generator] No shader files found in " + shader_dir_ + "\n");
    EXPECT_EQ(translated.err, "");
    EXPECT_TRUE(generator.shader_spirv.empty());
    EXPECT_TRUE(generator.pipeline_cache.empty());

    const Captured written = capture([&] { return generator.WriteShaders(); });
    EXPECT_TRUE(written.result);
    EXPECT_EQ(written.out, "[Generator] Writing shader SPIR-V and pipeline cache\n"
                           "[Generator] Shaders written to " + output_ + "/shaders\n");
    EXPECT_EQ(tw::common::path_kind(output_ + "/shaders"), tw::common::PathKind::Directory);
    EXPECT_EQ(tw::common::list_directory(output_ + "/shaders")->size(), 0u);
    EXPECT_EQ(tw::common::path_kind(output_ + "/pipeline_cache.bin"), tw::common::PathKind::Missing);
}

// Three files, the second unparsable: keys 0 and 2, files named after "main".
TEST_F(ShaderStageTest, KeysKeepGapsAndFilesAreNamedAfterTheFirstModule) {
    // Empty files come first just to learn the listing order. The contents are then assigned by
    // position, so the unparsable file is the second one processed on any file system.
    for (const char* name : {"one.bfsha", "two.bfsha", "three.bfsha"}) write(shader_dir_ + "/" + name, {});
    std::vector<std::string> order;
    Generator::FindBfshaFilesRecursive(shader_dir_, order);
    ASSERT_EQ(order.size(), 3u);
    const Bytes container = make_container(kIaddExitCode, NvnShaderStage::Vertex);
    // Ten bytes is not a multiple of 8, so the raw fallback rejects it after the container parse
    // has failed.
    const Bytes unparsable(10, 0xAB);
    write(order[0], container);
    write(order[1], unparsable);
    write(order[2], kMovCode);
    const Words first = translate_like_the_stage(container);
    const Words third = translate_like_the_stage(kMovCode);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(third.empty());

    Generator generator(options());
    // Two modules are needed to show that the first alone receives the shaders and gives the files
    // their name.
    for (const char* name : {"main", "sdk"}) {
        NsoModule module;
        module.name = name;
        generator.modules.push_back(module);
    }
    const Captured translated = capture([&] { return generator.TranslateShaders(); });
    EXPECT_TRUE(translated.result);
    EXPECT_EQ(translated.out,
              "[Generator] Translating shaders from RomFS\n"
              "[Generator] Found 3 shader file(s)\n"
              "[Generator] Processing shader: " + order[0] + "\n" +
              "[Generator] Translated shader 0 to SPIR-V (" + std::to_string(first.size()) + " words)\n" +
              "[Generator] Processing shader: " + order[1] + "\n" +
              "[Generator] NVN container parse failed, trying raw Maxwell bytecode\n"
              "[Generator] Processing shader: " + order[2] + "\n" +
              "[Generator] NVN container parse failed, trying raw Maxwell bytecode\n"
              "[Generator] Translated shader 2 to SPIR-V (" + std::to_string(third.size()) + " words)\n");
    EXPECT_EQ(translated.err,
              "[Generator] Failed to parse shader: " + order[1] + " - Shader code size not multiple of 8 bytes\n");

    // The failed file used up key 1, so the keys follow the position in the listing rather than
    // the number of successes.
    ASSERT_EQ(generator.shader_spirv.size(), 2u);
    EXPECT_TRUE(words_equal(generator.shader_spirv.at(0), first));
    EXPECT_TRUE(words_equal(generator.shader_spirv.at(2), third));
    EXPECT_EQ(generator.modules[0].shaders, generator.shader_spirv);
    EXPECT_TRUE(generator.modules[1].shaders.empty());
    // The last word is the number of translated shaders, 2 here, and not the highest key plus one,
    // which would be 3.
    EXPECT_EQ(generator.pipeline_cache, (std::vector<uint32_t>{1, 0, 0, 0, 2}));
    EXPECT_EQ(generator.GetTotalShaderCount(), 2u);
    for (const auto& [key, words] : generator.shader_spirv) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(spirv_test::disassembles(words));
    }

    const Captured written = capture([&] { return generator.WriteShaders(); });
    EXPECT_TRUE(written.result);
    EXPECT_EQ(written.err, "");
    const std::string spv0 = output_ + "/shaders/main_shader_0.spv";
    const std::string spv2 = output_ + "/shaders/main_shader_2.spv";
    EXPECT_EQ(read(spv0), word_bytes(first));
    EXPECT_EQ(read(spv2), word_bytes(third));
    const std::vector<std::string> listed = *tw::common::list_directory(output_ + "/shaders");
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{"main_shader_0.spv", "main_shader_2.spv"}));
    // The five cache words become 20 bytes, low byte first, so the final 2 is written as 2, 0, 0,
    // 0.
    EXPECT_EQ(read(output_ + "/pipeline_cache.bin"),
              (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));

    // Map order decides which .spv comes first; the set of lines is fixed.
    const std::string line0 = "[Generator] Wrote shader: " + spv0 + " (" + std::to_string(first.size() * 4) + " bytes)\n";
    const std::string line2 = "[Generator] Wrote shader: " + spv2 + " (" + std::to_string(third.size() * 4) + " bytes)\n";
    const std::string head = "[Generator] Writing shader SPIR-V and pipeline cache\n";
    const std::string tail = "[Generator] Wrote pipeline cache: " + output_ + "/pipeline_cache.bin (20 bytes)\n"
                             "[Generator] Shaders written to " + output_ + "/shaders\n";
    EXPECT_TRUE(written.out == head + line0 + line2 + tail || written.out == head + line2 + line0 + tail)
        << written.out;
}

// The counts come from memory after translation alone; WriteShaders is not called here.
// pipeline_cache_size counts 32-bit words, so it is 5 where the file would have 20 bytes.
TEST_F(ShaderStageTest, ProvenanceCountsTheStoredShaders) {
    write(shader_dir_ + "/a.bfsha", kMovCode);
    write(shader_dir_ + "/b.bfsha", make_container(kIaddExitCode, NvnShaderStage::Compute));
    Generator generator(options());
    NsoModule module;
    module.name = "main";
    generator.modules.push_back(module);
    capture([&] { return generator.TranslateShaders(); });
    ASSERT_TRUE(tw::common::create_directories(output_));
    const Captured provenance = capture([&] { return generator.WriteProvenance(); });
    ASSERT_TRUE(provenance.result) << provenance.err;
    const Bytes text = read(output_ + "/provenance.toml");
    const std::string contents(text.begin(), text.end());
    EXPECT_NE(contents.find("[shaders]\ncount = 2\npipeline_cache_size = 5\n"), std::string::npos) << contents;
}

// An empty file is no container; the raw fallback accepts it and the module is the bare preamble.
TEST_F(ShaderStageTest, EmptyShaderFileBecomesThePreambleModule) {
    // Zero is a multiple of 8, so the size check that stops a ten-byte file lets this one through.
    write(shader_dir_ + "/empty.bfsha", {});
    Generator generator(options());
    NsoModule module;
    module.name = "main";
    generator.modules.push_back(module);
    const Captured translated = capture([&] { return generator.TranslateShaders(); });
    EXPECT_EQ(translated.out, "[Generator] Translating shaders from RomFS\n"
                              "[Generator] Found 1 shader file(s)\n"
                              "[Generator] Processing shader: " + shader_dir_ + "/empty.bfsha\n"
                              "[Generator] NVN container parse failed, trying raw Maxwell bytecode\n"
                              "[Generator] Translated shader 0 to SPIR-V (50 words)\n");
    EXPECT_EQ(translated.err, "");
    // The raw path assumes the Fragment stage, so the reference is an empty Fragment program
    // translated directly. The 50 words in the log above are tied to this preamble and change with
    // it.
    const auto preamble = gomra::shader::spirv::translate_shader({}, NvnShaderStage::Fragment, {});
    ASSERT_TRUE(preamble.has_value());
    ASSERT_EQ(generator.shader_spirv.count(0), 1u);
    EXPECT_TRUE(words_equal(generator.shader_spirv.at(0), preamble->words));
    EXPECT_TRUE(spirv_test::disassembles(generator.shader_spirv.at(0)));
}

// Translation fills shader_spirv even with no module, but the total counts shaders held by
// modules, which gives 0. The .spv files take their name from a module, so none are written, while
// the cache still is.
TEST_F(ShaderStageTest, WithoutModulesOnlyThePipelineCacheIsWritten) {
    write(shader_dir_ + "/a.bfsha", kMovCode);
    Generator generator(options());
    capture([&] { return generator.TranslateShaders(); });
    EXPECT_EQ(generator.shader_spirv.size(), 1u);
    EXPECT_EQ(generator.GetTotalShaderCount(), 0u);
    EXPECT_EQ(generator.pipeline_cache, (std::vector<uint32_t>{1, 0, 0, 0, 1}));

    const Captured written = capture([&] { return generator.WriteShaders(); });
    EXPECT_TRUE(written.result);
    EXPECT_EQ(written.out, "[Generator] Writing shader SPIR-V and pipeline cache\n"
                           "[Generator] Wrote pipeline cache: " + output_ + "/pipeline_cache.bin (20 bytes)\n"
                           "[Generator] Shaders written to " + output_ + "/shaders\n");
    EXPECT_EQ(tw::common::list_directory(output_ + "/shaders")->size(), 0u);
    EXPECT_EQ(read(output_ + "/pipeline_cache.bin").size(), 20u);
}

// A found name that cannot be opened keeps its key: the next file gets key 1.
TEST_F(ShaderStageTest, UnopenableShaderIsReportedAndSkipped) {
    ASSERT_TRUE(tw::common::create_directories(shader_dir_));
    ASSERT_EQ(::symlink("nowhere", (shader_dir_ + "/broken.bfsha").c_str()), 0);
    // A plain blocking open for reading on a FIFO with no writer would wait forever, so the test
    // would hang instead of fail if the stage tried one.
    ASSERT_EQ(::mkfifo((shader_dir_ + "/pipe.bfsha").c_str(), 0600), 0);
    write(shader_dir_ + "/ok.bfsha", kMovCode);
    std::vector<std::string> order;
    Generator::FindBfshaFilesRecursive(shader_dir_, order);
    ASSERT_EQ(order.size(), 3u);

    Generator generator(options());
    const Captured translated = capture([&] { return generator.TranslateShaders(); });
    std::string expected_err;
    // The system sets the order, so the key is worked out from the listing. If ok.bfsha comes last
    // of the three, the others have taken 0 and 1 and it gets key 2. The errors are collected in
    // the same order.
    uint64_t good_key = 0;
    for (size_t position = 0; position < order.size(); ++position) {
        if (order[position].ends_with("ok.bfsha")) {
            good_key = position;
        } else {
            expected_err += "[Generator] Failed to open shader: " + order[position] + "\n";
        }
    }
    EXPECT_EQ(translated.err, expected_err);
    ASSERT_EQ(generator.shader_spirv.size(), 1u);
    EXPECT_EQ(generator.shader_spirv.count(good_key), 1u);
}

// Provokes an open failure and a write failure for each of the two outputs. A directory in the
// file's place makes the open fail, while a link to /dev/full opens normally and then refuses the
// data with a no-space error. The cache cases use no module, so no shader file is written and the
// cache is the first output that can fail.
TEST_F(ShaderStageTest, OutputFailuresStopWritingAndNameThePath) {
    const struct {
        const char* label;
        bool with_module;
        const char* blocked_entry;  // relative to the output directory
        const char* link_target;    // nullptr: make the entry a directory
        std::string expected_err;
    } cases[] = {
        {"shader open", true, "shaders/main_shader_0.spv", nullptr,
         "[Generator] Failed to open shader output: {out}/shaders/main_shader_0.spv\n"},
        {"shader write", true, "shaders/main_shader_0.spv", "/dev/full",
         "[Generator] Failed to write shader output: {out}/shaders/main_shader_0.spv\n"},
        {"cache open", false, "pipeline_cache.bin", nullptr,
         "[Generator] Failed to open pipeline cache output: {out}/pipeline_cache.bin\n"},
        {"cache write", false, "pipeline_cache.bin", "/dev/full",
         "[Generator] Failed to write pipeline cache output: {out}/pipeline_cache.bin\n"},
    };
    write(shader_dir_ + "/a.bfsha", kMovCode);
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.label);
        std::error_code ignored;
        std::filesystem::remove_all(output_, ignored);
        ASSERT_TRUE(tw::common::create_directories(output_ + "/shaders"));
        const std::string blocked = output_ + "/" + test_case.blocked_entry;
        if (test_case.link_target) {
            ASSERT_EQ(::symlink(test_case.link_target, blocked.c_str()), 0);
        } else {
            ASSERT_TRUE(tw::common::create_directories(blocked));
        }
        Generator generator(options());
        if (test_case.with_module) {
            NsoModule module;
            module.name = "main";
            generator.modules.push_back(module);
        }
        capture([&] { return generator.TranslateShaders(); });
        const Captured written = capture([&] { return generator.WriteShaders(); });
        EXPECT_FALSE(written.result);
        std::string expected_err = test_case.expected_err;
        // 5 is the length of {out}, which marks the place of a directory known only at run time;
        // each message has it once.
        expected_err.replace(expected_err.find("{out}"), 5, output_);
        EXPECT_EQ(written.err, expected_err);
        EXPECT_EQ(written.out.find("Shaders written to"), std::string::npos);
        if (test_case.with_module) {
            // Stopping at the shader means the pipeline cache is not written either.
            EXPECT_EQ(tw::common::path_kind(output_ + "/pipeline_cache.bin"), tw::common::PathKind::Missing);
        }
    }
}

}  // namespace
