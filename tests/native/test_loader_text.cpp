// The text helpers of the dataset loaders: lines across buffer refills, the
// quoted CSV dialect, number fields, GTFS times and ITDK placeholder addresses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "loaders/gtfs.h"
#include "loaders/itdk.h"
#include "loaders/text_input.h"

namespace nubrix {
namespace {

// Writes the content to a file of that name in the test temporary directory and returns its path.
// Binary mode keeps every "\r\n" and lone "\n" byte for byte, which the line counts and carriage
// return checks below depend on. The stream is closed when the function returns, so the caller
// opens a complete file; a reused name replaces the earlier content.
std::string temp_file(const std::string& name, const std::string& content) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
}

TEST(LineReader, LinesAcrossBufferRefills) {
    // Line lengths around and beyond the 256 KiB buffer, the last without a line feed.
    std::vector<std::string> lines;
    // Each line repeats a letter of its own, 'a' to 'j', so bytes left over from a neighbouring
    // line would show in the comparison. 262144 is 256 x 1024: the lengths fall one below, on and
    // one above the buffer size, and 700000 needs more than two buffers for a single line.
    for (std::size_t len : {0ul, 5ul, 262143ul, 262144ul, 1ul, 700000ul, 0ul, 3ul, 262145ul, 17ul})
        lines.push_back(std::string(len, static_cast<char>('a' + lines.size())));
    // The carriage return is part of the expected text: the reader splits on line feeds only and
    // leaves "\r" in the line.
    lines.back() += "\r";
    std::string content;
    // Line feeds go between lines and not after the last one, so the final line has to be
    // delivered by the end of the file.
    for (std::size_t i = 0; i < lines.size(); ++i) content += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    LineReader reader(temp_file("lines.txt", content));
    ASSERT_TRUE(reader.is_open());
    std::string_view line;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(reader.next(line)) << i;
        EXPECT_EQ(line, lines[i]) << i;
        // Numbers count from 1 and name the line just returned.
        EXPECT_EQ(reader.line_number(), i + 1);
    }
    // Asked twice because the end must be stable: a further call after the end may not return the
    // last line again.
    EXPECT_FALSE(reader.next(line));
    EXPECT_FALSE(reader.next(line));
}

TEST(LineReader, EmptyMissingAndDirectory) {
    std::string_view line;
    LineReader empty(temp_file("empty.txt", ""));
    ASSERT_TRUE(empty.is_open());
    EXPECT_FALSE(empty.next(line));
    // A lone line feed ends one empty line and starts no second one, while the empty file above
    // has no line at all.
    LineReader just_newline(temp_file("newline.txt", "\n"));
    ASSERT_TRUE(just_newline.next(line));
    EXPECT_EQ(line, "");
    EXPECT_FALSE(just_newline.next(line));
    EXPECT_FALSE(LineReader(::testing::TempDir() + "no-such-file").is_open());
    // On POSIX systems a directory can be opened for reading and fails only at the first read, so
    // a successful open alone does not prove that there is a file to read.
    EXPECT_FALSE(LineReader(::testing::TempDir()).is_open());
}

TEST(CsvRecord, QuotedRecordSpanningLinesAndBuffers) {
    // A quoted field of 600,000 characters with line feeds and doubled quotes,
    // crossing buffer refills.
    std::string big;
    // Every seventh piece has a doubled quote and a carriage return, the others a comma, and all
    // of them end in a line feed. Inside quotes these are data and must split neither the field
    // nor the record. The raw text is 514,286 bytes; each piece decodes to 5 characters, so the
    // field holds 500,000.
    for (int i = 0; i < 100000; ++i) big += (i % 7 == 0) ? "ab\"\"\r\n" : "xyz,\n";
    std::string expected;
    for (int i = 0; i < 100000; ++i) expected += (i % 7 == 0) ? "ab\"\r\n" : "xyz,\n";
    // Text after the closing quote joins the same field, hence "tail" at the end of the expected
    // value. The "\r" before a record's line feed is dropped, and the last record has no line
    // ending.
    LineReader reader(temp_file("quoted.csv", "h1,h2\r\n1,\"" + big + "\"tail,x\r\nlast"));
    CsvRecord record;
    uint64_t line = 0;
    ASSERT_EQ(read_csv_record(reader, record, line), CsvReadStatus::kRecord);
    EXPECT_EQ(record.to_vector(), (std::vector<std::string>{"h1", "h2"}));
    ASSERT_EQ(read_csv_record(reader, record, line), CsvReadStatus::kRecord);
    // The reported line is the one where the record starts, not the one where the reader stopped.
    EXPECT_EQ(line, 2u);
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[1], expected + "tail");
    EXPECT_EQ(record[2], "x");
    ASSERT_EQ(read_csv_record(reader, record, line), CsvReadStatus::kRecord);
    EXPECT_EQ(line, 100000u + 3u);  // the field's 100,000 line feeds, then the next line
    EXPECT_EQ(record.to_vector(), (std::vector<std::string>{"last"}));
    EXPECT_EQ(read_csv_record(reader, record, line), CsvReadStatus::kEnd);

    LineReader open_quote(temp_file("open.csv", "a,b\n\"never closed,\n\n"));
    ASSERT_EQ(read_csv_record(open_quote, record, line), CsvReadStatus::kRecord);
    EXPECT_EQ(read_csv_record(open_quote, record, line), CsvReadStatus::kUnclosedQuote);
    EXPECT_EQ(line, 2u);
}

TEST(CsvRecord, SplitLine) {
    CsvRecord r;
    struct Case {
        std::string line;
        std::vector<std::string> fields;
        bool closed;
    };
    // An empty line is one empty field, not none. Quotes may open in mid-field, so ab"c"d reads as
    // abcd. A final "\r" is dropped, but one inside quotes stays. With an open quote the result is
    // false and the fields read so far are still filled in.
    const std::vector<Case> cases = {
        {"", {""}, true},
        {",", {"", ""}, true},
        {"a,\"b,c\",d\r", {"a", "b,c", "d"}, true},
        {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}, true},
        {"ab\"c\"d,e", {"abcd", "e"}, true},
        {"\"a\r\",b", {"a\r", "b"}, true},
        {"\"open,x", {"open,x"}, false},
        {"\"\"", {""}, true},
    };
    // One record serves all the cases, so each split must replace the fields of the one before.
    for (const Case& c : cases) {
        EXPECT_EQ(split_quoted_csv_line(c.line, r), c.closed) << c.line;
        EXPECT_EQ(r.to_vector(), c.fields) << c.line;
    }
    EXPECT_TRUE(split_quoted_csv_line("x", r));
    // The record holds one field here, so -1 and 1 lie just outside on either side; both read as
    // empty text.
    EXPECT_EQ(r.field(-1), "");
    EXPECT_EQ(r.field(1), "");
    EXPECT_FALSE(r.is_blank());
    split_quoted_csv_line("", r);
    EXPECT_TRUE(r.is_blank());
    split_quoted_csv_line("\xEF\xBB\xBFstop_id,b", r);
    // The mark is removed from a record already split; without this step the first header name
    // would not equal "stop_id".
    r.strip_utf8_bom();
    EXPECT_EQ(r[0], "stop_id");
}

TEST(NumberFields, RealsAndIntegers) {
    struct Case {
        const char* text;
        FieldStatus status;
        double value;
    };
    // The whole field must be a number, apart from blanks around it. Hexadecimal, "inf" and "nan"
    // are malformed here although strtod accepts them, and so is 1e999, which overflows a double.
    for (const Case& c : std::vector<Case>{{"", FieldStatus::kAbsent, 0},
                                           {" \t ", FieldStatus::kAbsent, 0},
                                           {"1.5", FieldStatus::kNumber, 1.5},
                                           {" -36.82 ", FieldStatus::kNumber, -36.82},
                                           {"+2e3", FieldStatus::kNumber, 2000},
                                           {".5", FieldStatus::kNumber, 0.5},
                                           {"1,5", FieldStatus::kMalformed, 0},
                                           {"12abc", FieldStatus::kMalformed, 0},
                                           {"0x10", FieldStatus::kMalformed, 0},
                                           {"inf", FieldStatus::kMalformed, 0},
                                           {"nan", FieldStatus::kMalformed, 0},
                                           {"1e999", FieldStatus::kMalformed, 0},
                                           {"--1", FieldStatus::kMalformed, 0},
                                           {"e5", FieldStatus::kMalformed, 0},
                                           {"-", FieldStatus::kMalformed, 0}}) {
        double v = 0.0;
        EXPECT_EQ(read_real_field(c.text, v), c.status) << c.text;
        if (c.status == FieldStatus::kNumber) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        }
    }
    struct IntCase {
        const char* text;
        FieldStatus status;
        int32_t value;
    };
    // An integer may be written as a real when its value is whole: "3.0" gives 3, "3.5" is
    // malformed. One past the largest int32 is malformed, not clamped.
    for (const IntCase& c : std::vector<IntCase>{{"7", FieldStatus::kNumber, 7},
                                                 {" -3 ", FieldStatus::kNumber, -3},
                                                 {"3.0", FieldStatus::kNumber, 3},
                                                 {"2147483647", FieldStatus::kNumber, 2147483647},
                                                 {"-2147483648", FieldStatus::kNumber, -2147483647 - 1},
                                                 {"2147483648", FieldStatus::kMalformed, 0},
                                                 {"3.5", FieldStatus::kMalformed, 0},
                                                 {"three", FieldStatus::kMalformed, 0},
                                                 {"", FieldStatus::kAbsent, 0}}) {
        // No case expects -99, so finding it afterwards shows that an absent or malformed field
        // leaves the caller's value alone.
        int32_t v = -99;
        EXPECT_EQ(read_int32_field(c.text, v), c.status) << c.text;
        EXPECT_EQ(v, c.status == FieldStatus::kNumber ? c.value : -99) << c.text;
    }
}

TEST(NumberFields, LeadingNumbers) {
    struct Case {
        const char* text;
        bool reads;
        double value;
    };
    // Only the start must be a number: "1,5" gives 1, "0x10" gives 0, and "1e" gives 1 because an
    // exponent without digits is left unread. Overflow still fails: 1e999 does not fall back to a
    // shorter prefix.
    for (const Case& c : std::vector<Case>{{"1.5", true, 1.5},
                                           {" \t-36.82 S", true, -36.82},
                                           {"+2e3x", true, 2000},
                                           {"1e", true, 1},
                                           {".5", true, 0.5},
                                           {"-.5e1", true, -5},
                                           {"1,5", true, 1},
                                           {"0x10", true, 0},
                                           {"", false, 0},
                                           {" ", false, 0},
                                           {".", false, 0},
                                           {"-", false, 0},
                                           {"--1", false, 0},
                                           {"e5", false, 0},
                                           {"inf", false, 0},
                                           {"-nan", false, 0},
                                           {"1e999", false, 0},
                                           {"north", false, 0}}) {
        double v = -99.0;
        EXPECT_EQ(read_leading_real(c.text, v), c.reads) << c.text;
        EXPECT_DOUBLE_EQ(v, c.reads ? c.value : -99.0) << c.text;
    }
    struct IntCase {
        const char* text;
        bool reads;
        int32_t value;
    };
    // Reading stops at the first character that is not a digit, so "3.9" gives 3 and "1e3" gives
    // 1, not 1000. A sign must touch its digits, and values outside int32 fail.
    for (const IntCase& c : std::vector<IntCase>{{"7", true, 7},
                                                 {" -3 ", true, -3},
                                                 {"+4", true, 4},
                                                 {"3.9", true, 3},
                                                 {"1e3", true, 1},
                                                 {"10min", true, 10},
                                                 {"2147483647", true, 2147483647},
                                                 {"-2147483648", true, -2147483647 - 1},
                                                 {"2147483648", false, 0},
                                                 {"-2147483649", false, 0},
                                                 {"99999999999999999999999", false, 0},
                                                 {"three", false, 0},
                                                 {"- 3", false, 0},
                                                 {"", false, 0}}) {
        int32_t v = -99;
        EXPECT_EQ(read_leading_int32(c.text, v), c.reads) << c.text;
        EXPECT_EQ(v, c.reads ? c.value : -99) << c.text;
    }
}

TEST(GtfsTime, AcceptedAndRejected) {
    struct Case {
        const char* text;
        bool ok;
        int32_t seconds;
    };
    // Hours may pass 24: 25:10:00 is 90,600 seconds. Empty parts count as 0 if at least one part
    // has digits, and seconds may exceed 59. The limit is the int32 maximum: 596523 x 3600 + 14 x
    // 60 + 7 = 2147483647, and one second more is refused. The very long hour count must be
    // refused too, not wrapped round.
    for (const Case& c : std::vector<Case>{{"25:10:00", true, 25 * 3600 + 600},
                                           {"08:00:00", true, 28800},
                                           {"8::", true, 28800},
                                           {"::5", true, 5},
                                           {"0:0:0", true, 0},
                                           {"596523:14:07", true, 2147483647},
                                           {"0:0:2147483647", true, 2147483647},
                                           {"596523:14:08", false, 0},
                                           {"0:0:2147483648", false, 0},
                                           {"99999999999999999999999999:00:00", false, 0},
                                           {"::", false, 0},
                                           {"", false, 0},
                                           {" 8:00:00", false, 0},
                                           {"8:00", false, 0},
                                           {"8:00:00:00", false, 0},
                                           {"8:00:0a", false, 0},
                                           {"-1:00:00", false, 0}}) {
        int32_t s = -7;
        EXPECT_EQ(parse_gtfs_time(c.text, s), c.ok) << c.text;
        EXPECT_EQ(s, c.ok ? c.seconds : -7) << c.text;
    }
    // The slash is added only when the directory does not already end in one.
    EXPECT_EQ(gtfs_file_path("feed", "stops.txt"), "feed/stops.txt");
    EXPECT_EQ(gtfs_file_path("feed/", "stops.txt"), "feed/stops.txt");
}

TEST(ItdkPlaceholders, Addresses) {
    // A first number of 0 or from 224 up counts, as does a leading "ff" in either case. Leading
    // zeros do not matter, and the 32-digit number must still compare as large instead of
    // overflowing.
    for (const char* a : {"224.0.0.1", "0.1.2.3", "255.255.255.255", "ff02::1", "FF00::1", "fF", "0",
                          "99999999999999999999999999999999.1", "000.1.1.1"})
        EXPECT_TRUE(is_placeholder_address(a)) << a;
    // 223 is the last first number below the range. In "2001:db8::1" the leading digits exceed 223
    // but end at a colon, so they do not count as the first number of a dotted address; neither
    // does "1a", nor the empty part before ".1.2.3".
    for (const char* a : {"223.255.255.255", "10.0.0.1", "fe80::1", "2001:db8::1", "", "f", ".1.2.3", "a.b",
                          "1a.0.0.0"})
        EXPECT_FALSE(is_placeholder_address(a)) << a;
}

}  // namespace
}  // namespace nubrix
