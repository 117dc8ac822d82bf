/*
 * Tests the reading of key files at two levels. The first table and a random test drive
 * scan_key_text, which turns text into an ordered list of names and values. The second table
 * drives Generator::ParseKeys, which reads a file, fills the keys map and warns about required
 * names that are absent. The helpers in between build texts, maps and warnings from one list of
 * names; the count of 19 and the warnings of the duplicate row are written by hand and must be
 * changed along with that list.
 */
#include "gen/generator.h"
#include "gen/key_scanner.h"

#include "driver_test_util.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using gomra::gen::Generator;
using gomra::gen::GeneratorOptions;
using gomra::gen::KeyEntry;
using gomra::gen::scan_key_text;

struct ScanCase {
    const char* label;
    std::string text;
    std::vector<KeyEntry> expected;
};

// The rows fix these rules. Blanks, line ends included, may stand around the equals sign, so "a ="
// followed by a line "b = 2" gives a the value "b = 2". A value runs to the next newline or
// carriage return and loses its trailing blanks. A # opens a comment only where a new word would
// start, not inside a name or value. A lone word is dropped when another word follows, and an
// equals sign without a name discards its value.
const std::vector<ScanCase> kScanCases = {
    {"empty_text", "", {}},
    {"only_whitespace", " \t\r\n\v\f", {}},
    {"plain_entry", "a=b", {{"a", "b"}}},
    {"spaces_around_equals", "name = value\n", {{"name", "value"}}},
    {"tabs_and_trailing_blanks", "\tname\t=\tvalue \t \n", {{"name", "value"}}},
    {"vertical_tab_and_form_feed_are_blanks", "\va\f=\v1\f\n", {{"a", "1"}}},
    {"windows_line_ends", "a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
    {"carriage_return_alone_ends_value", "a = 1\rb = 2", {{"a", "1"}, {"b", "2"}}},
    {"last_line_without_line_end", "a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}},
    {"comment_lines", "# c = d\n   # x = y\n\t#z=1\na = 1\n", {{"a", "1"}}},
    {"comment_without_line_end", "# only a comment", {}},
    {"hash_inside_value_is_kept", "a = 1#2 # not a comment\n", {{"a", "1#2 # not a comment"}}},
    {"hash_inside_name_is_kept", "a#b = 1\n", {{"a#b", "1"}}},
    {"hash_after_a_lone_word_starts_a_comment", "word #x = 1\nb = 2\n", {{"b", "2"}}},
    {"duplicates_both_reported", "a = 1\na = 2\n", {{"a", "1"}, {"a", "2"}}},
    {"empty_name_stores_nothing", "= 5\nb = 6\n", {{"b", "6"}}},
    {"empty_name_value_skipped_whole", "= x = y\nb = 6\n", {{"b", "6"}}},
    {"value_on_next_line", "a =\nb = 2\nc = 3\n", {{"a", "b = 2"}, {"c", "3"}}},
    {"value_after_blank_lines", "a =  \r\n\r\n  v\r\n", {{"a", "v"}}},
    {"lone_word_is_dropped", "word\nb = 2\n", {{"b", "2"}}},
    {"lone_word_then_equals_on_next_line", "word\n= x\n", {{"word", "x"}}},
    {"two_words_then_equals", "foo bar = x\n", {{"bar", "x"}}},
    {"name_at_end_of_text", "abc", {}},
    {"name_and_blanks_at_end_of_text", "a = 1\nabc   ", {{"a", "1"}}},
    {"equals_at_end_of_text", "abc =", {}},
    {"equals_and_blanks_at_end_of_text", "abc =   \n  ", {}},
    {"blanks_inside_value_kept", "a = 1 2  3  \n", {{"a", "1 2  3"}}},
    {"second_equals_belongs_to_value", "a=b=c\n", {{"a", "b=c"}}},
    {"case_is_kept", "Master_Key_0a = AbCd\n", {{"Master_Key_0a", "AbCd"}}},
    {"high_bytes_pass_through", "\xff = \xfe\x80\n", {{"\xff", "\xfe\x80"}}},
    {"nul_byte_inside_value", std::string("a = 1\0 2\n", 9), {{"a", std::string("1\0 2", 4)}}},
    {"typical_key_line", "master_key_00 = 0123456789abcdef0123456789ABCDEF\n",
     {{"master_key_00", "0123456789abcdef0123456789ABCDEF"}}},
};

class ScanKeyTextTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanKeyTextTest, ReturnsEntriesInOrder) {
    const ScanCase& row = GetParam();
    const std::vector<KeyEntry> entries = scan_key_text(row.text);
    // A wrong count ends the test before the loop could read past the end of row.expected.
    ASSERT_EQ(entries.size(), row.expected.size());
    for (size_t index = 0; index < entries.size(); ++index) {
        EXPECT_EQ(entries[index].name, row.expected[index].name) << "entry " << index;
        EXPECT_EQ(entries[index].value, row.expected[index].value) << "entry " << index;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ScanKeyTextTest, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.label); });

// Covers the six blanks used in the table above; it must stay in step with the scanner, since the
// random test judges names and values by it.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Random texts over the characters the scanner cares about: it must always
// end, and every entry must keep the shape a key file line can give it.
TEST(ScanKeyTextRandom, EntriesKeepTheirShapeOnAnyInput) {
    // The NUL is added as a char because the conversion from a literal stops at the first NUL.
    const std::string alphabet = std::string(" \t\n\r\v\f=#ab\xff") + '\0';
    // mt19937 yields the same sequence on every platform, so a fixed seed repeats the same texts
    // on each run.
    std::mt19937 random(20261215);
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 48, ' ');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        for (const KeyEntry& entry : scan_key_text(text)) {
            ASSERT_FALSE(entry.name.empty());
            ASSERT_NE(entry.name.front(), '#');
            // Must come before the calls to front and back, which are undefined on an empty
            // string.
            ASSERT_FALSE(entry.value.empty());
            for (char c : entry.name) ASSERT_TRUE(c != '=' && !is_blank(c));
            for (char c : entry.value) ASSERT_TRUE(c != '\n' && c != '\r');
            ASSERT_FALSE(is_blank(entry.value.front()));
            ASSERT_FALSE(is_blank(entry.value.back()));
        }
    }
}

const char* const kRequiredNames[] = {
    "master_key_00", "master_key_01", "master_key_02", "master_key_03", "master_key_04",
    "master_key_05", "master_key_06", "master_key_07", "master_key_08", "master_key_09",
    "master_key_0A", "master_key_0B", "master_key_0C", "master_key_0D", "master_key_0E",
    "master_key_0F", "titlekek_source", "header_key_source", "key_area_key_application_00",
};

// Gives one line per required name apart from left_out, compared by content; a name that is not in
// the list leaves nothing out.
std::string all_required_keys_except(const std::string& left_out) {
    std::string text;
    for (const char* name : kRequiredNames) {
        if (name != left_out) text.append(name).append(" = 00112233445566778899aabbccddeeff\n");
    }
    return text;
}

// The result is compared as one whole text, so names must be given in the order the generator
// reports them.
std::string warnings_for(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += "[Generator] Warning: Required key not found: " + name + "\n";
    return text;
}

std::string all_warnings() { return warnings_for(std::vector<std::string>(std::begin(kRequiredNames), std::end(kRequiredNames))); }

enum class KeyPath { File, Directory, Missing };

struct ParseKeysCase {
    const char* label;
    KeyPath kind;
    std::string contents;
    bool result;
    // The first line holds the scratch path, which differs from run to run, so the test itself
    // adds it.
    std::string expected_stdout_after_first_line;
    std::string expected_stderr;
    std::unordered_map<std::string, std::string> expected_keys;
};

// Must stay above kParseKeysCases: these objects are initialised from top to bottom, and the table
// copies this string.
const std::string kParsedZero = "[Generator] Parsed 0 keys from prod.keys\n";

// Mirrors all_required_keys_except with the same names and value, then adds extra, which wins over
// a required name.
std::unordered_map<std::string, std::string> required_map_with(const std::string& left_out,
                                                             std::unordered_map<std::string, std::string> extra) {
    std::unordered_map<std::string, std::string> keys;
    for (const char* name : kRequiredNames) {
        if (name != left_out) keys[name] = "00112233445566778899aabbccddeeff";
    }
    for (auto& [name, value] : extra) keys[name] = value;
    return keys;
}

// The parsed count is the number of distinct names stored, not of lines or required names: three
// lines with titlekek_source twice count as 2, and 18 required keys plus master_key_0a count as 19
// yet still leave master_key_0A missing. Absent keys bring warnings but a true result; only a
// failure to open gives false.
const std::vector<ParseKeysCase> kParseKeysCases = {
    {"empty_file", KeyPath::File, "", true, kParsedZero, all_warnings(), {}},
    {"every_required_key", KeyPath::File, all_required_keys_except(""), true,
     "[Generator] Parsed 19 keys from prod.keys\n", "", required_map_with("", {})},
    {"lower_case_a_does_not_satisfy", KeyPath::File,
     all_required_keys_except("master_key_0A") + "master_key_0a = 11\n", true,
     "[Generator] Parsed 19 keys from prod.keys\n", warnings_for({"master_key_0A"}),
     required_map_with("master_key_0A", {{"master_key_0a", "11"}})},
    {"duplicate_counts_once_last_wins", KeyPath::File,
     "titlekek_source = 01\r\nheader_key_source = 02\r\ntitlekek_source = 03\r\n", true,
     "[Generator] Parsed 2 keys from prod.keys\n",
     warnings_for({"master_key_00", "master_key_01", "master_key_02", "master_key_03", "master_key_04",
                   "master_key_05", "master_key_06", "master_key_07", "master_key_08", "master_key_09",
                   "master_key_0A", "master_key_0B", "master_key_0C", "master_key_0D", "master_key_0E",
                   "master_key_0F", "key_area_key_application_00"}),
     {{"titlekek_source", "03"}, {"header_key_source", "02"}}},
    {"comments_and_empty_names_store_nothing", KeyPath::File, "# master_key_00 = 1\n= 2\n", true, kParsedZero,
     all_warnings(), {}},
    {"directory_does_not_open", KeyPath::Directory, "", false, "", "[Generator] Failed to open prod.keys\n", {}},
    {"missing_file", KeyPath::Missing, "", false, "", "[Generator] Failed to open prod.keys\n", {}},
};

class ParseKeysTest : public ::testing::TestWithParam<ParseKeysCase> {};

TEST_P(ParseKeysTest, FillsKeysAndReports) {
    const ParseKeysCase& row = GetParam();
    driver_test::ScratchDirectory scratch;
    const std::string path = scratch / "prod.keys";
    if (row.kind == KeyPath::File) driver_test::write_text(path, row.contents);
    // A Missing row creates nothing, so its path does not exist.
    if (row.kind == KeyPath::Directory) driver_test::fs::create_directory(path);

    GeneratorOptions options;
    options.keys_path = path;
    Generator generator(options);
    // Starts as the opposite of the expected value, so a pass needs the call to set it.
    bool result = !row.result;
    const driver_test::Printed printed = driver_test::capture([&] { result = generator.ParseKeys(); });

    EXPECT_EQ(result, row.result);
    EXPECT_EQ(printed.standard_output,
              "[Generator] Parsing prod.keys from " + path + "\n" + row.expected_stdout_after_first_line);
    EXPECT_EQ(printed.standard_error, row.expected_stderr);
    // Map equality ignores order but fails on extra or absent entries as well as on wrong values.
    EXPECT_EQ(generator.keys, row.expected_keys);
}

INSTANTIATE_TEST_SUITE_P(Files, ParseKeysTest, ::testing::ValuesIn(kParseKeysCases),
                         [](const ::testing::TestParamInfo<ParseKeysCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
