/*
 * Byte strings go through SeqReader, SeqWriter and parse_transfer_options, and the results are
 * compared with hand-built values. read_all places the input in a temporary stream, calls next()
 * until it stops returning a record, and gathers records, final status, truncation reports and the
 * state of the buffer behind short records. write_all runs the other way and returns the bytes
 * that reached the stream. The write test joins both, feeding the expected bytes back through
 * read_all. Tests that need a status in mid-stream drive a reader or writer directly.
 */
#include "commands/transfer/sequential.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tessel {
namespace {

// A stdio stream holding `bytes`, positioned at the start.
std::FILE* stream_of(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

// Copies the integer in the machine's own byte order, so the prefix4 expectations follow the host,
// while the prefix2 inputs are spelled out high byte first.
std::string host32(std::uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    return std::string(b, 4);
}

struct ReadOutcome {
    std::vector<std::string> records;
    SeqRead last = SeqRead::end;
    std::vector<unsigned long> truncated_lines;
    bool tails_zero = true;   // every byte past a record's length reads 0
};

ReadOutcome read_all(SeqFormat format, std::size_t r, const std::string& bytes) {
    ReadOutcome out;
    std::FILE* f = stream_of(bytes);
    SeqReader reader(f, format, r);
    // The lambda captures nothing and reaches the outcome through ctx, so out must stay in place
    // until the last next() call.
    reader.on_truncate(
        [](unsigned long line, void* ctx) {
            static_cast<ReadOutcome*>(ctx)->truncated_lines.push_back(line);
        },
        &out);
    // The status is stored before it is tested, so last ends up holding the first result that is
    // not a record.
    while ((out.last = reader.next()) == SeqRead::record) {
        // The explicit length keeps zero bytes inside a record, and the copy is taken before the
        // next call refills the buffer.
        out.records.emplace_back(reinterpret_cast<const char*>(reader.data()), reader.length());
        // Reads up to r bytes whatever the record's length: for "cd" with r = 4, bytes 2 and 3
        // must be zero.
        for (std::size_t i = reader.length(); i < r; ++i)
            if (reader.data()[i] != 0) out.tails_zero = false;
    }
    std::fclose(f);
    return out;
}

using S = std::vector<std::string>;

TEST(SequentialRead, EachFormatYieldsWholeRecordsAndStopsAtAPartialOne) {
    // The count is needed because the literal starts with a zero byte and would otherwise give an
    // empty string.
    const std::string bin("\x00\x0a\x0d\xff", 4);   // bytes no image format treats specially
    struct Case {
        const char* name;
        SeqFormat format;
        std::size_t r;
        std::string input;
        S want;
    } cases[] = {
        {"fixed, trailing partial record", SeqFormat::fixed, 4, bin + "efgh" + "ij", {bin, "efgh"}},
        {"fixed, empty source", SeqFormat::fixed, 4, "", {}},
        {"prefix4, ends inside a prefix", SeqFormat::prefix4, 4,
         host32(3) + "abc" + host32(0) + host32(4) + bin + "\x01\x00", {"abc", "", bin}},
        {"prefix4, ends inside a record", SeqFormat::prefix4, 4, host32(2) + "ab" + host32(3) + "x",
         {"ab"}},
        {"prefix2, big-endian lengths", SeqFormat::prefix2, 300,
         std::string("\x00\x03" "abc" "\x01\x00", 7) + std::string(256, 'q') + std::string("\x00", 1),
         {"abc", std::string(256, 'q')}},
        {"prefix2, ends inside a record", SeqFormat::prefix2, 4, std::string("\x00\x04" "ab", 4), {}},
        {"text, CR LF and LF, unfinished last line", SeqFormat::text, 4, "ab\r\ncd\n\nxyz",
         {"ab", "cd", ""}},
        {"text, CR not before LF stays", SeqFormat::text, 4, "a\rb\nc\r", {"a\rb"}},
        {"text, binary bytes inside a line", SeqFormat::text, 4, std::string("\x00\xff\n", 3),
         {std::string("\x00\xff", 2)}},
    };
    for (const auto& c : cases) {
        ReadOutcome got = read_all(c.format, c.r, c.input);
        EXPECT_EQ(got.records, c.want) << c.name;
        // A partial record at the end gives the same status as a clean end: 10 bytes in fixed
        // records of 4 yield two records, then end, and the last two bytes are dropped.
        EXPECT_EQ(got.last, SeqRead::end) << c.name;
        EXPECT_TRUE(got.tails_zero) << c.name;
    }
}

TEST(SequentialRead, LengthPrefixAboveRecordSizeIsRefused) {
    // 70000 exceeds both the record size of 10 and 16 bits. A length cut to 16 bits would show up
    // as 4464 in declared_length().
    std::FILE* f = stream_of(host32(2) + "ab" + host32(70000) + "zz");
    SeqReader reader(f, SeqFormat::prefix4, 10);
    ASSERT_EQ(reader.next(), SeqRead::record);
    EXPECT_EQ(reader.next(), SeqRead::oversize);
    EXPECT_EQ(reader.declared_length(), 70000u);
    std::fclose(f);
}

TEST(SequentialRead, LongTextLinesAreCutToRecordSizeAndReportedOncePerLine) {
    // With R = 3 the rest of a long line is skipped up to its line feed: "abcdef" yields "abc",
    // and "def" does not become a record of its own.
    ReadOutcome got = read_all(SeqFormat::text, 3, "abcdef\nxy\nabc\r\n\nlongerline\nqrstu");
    EXPECT_EQ(got.records, (S{"abc", "xy", "abc", "", "lon"}));
    // Line 3 is exactly R bytes before its CR LF: not truncated. The unfinished
    // line 6 is still read (and reported) though it is not a record.
    EXPECT_EQ(got.truncated_lines, (std::vector<unsigned long>{1, 5, 6}));
}

TEST(SequentialRead, CarriageReturnAtTheEndOfAReadChunkStillPairsWithLineFeed) {
    // The reader works in 64 KiB chunks: put the CR last in the first chunk.
    std::string line(65535, 'x');
    // 65535 bytes and the CR fill 65536 exactly, so the LF opens the second chunk. R = 70000
    // leaves room, so a CR wrongly kept would appear as a 65536th byte instead of being cut off.
    ReadOutcome got = read_all(SeqFormat::text, 70000, line + "\r\nz\n");
    ASSERT_EQ(got.records.size(), 2u);
    EXPECT_EQ(got.records[0], line);
    EXPECT_EQ(got.records[1], "z");
    EXPECT_TRUE(got.truncated_lines.empty());
}

TEST(SequentialRead, ShorterRecordClearsTheBytesOfTheLongerOneBeforeIt) {
    std::FILE* f = stream_of(std::string("\x00\x04" "wxyz" "\x00\x00", 8));
    SeqReader reader(f, SeqFormat::prefix2, 4);
    ASSERT_EQ(reader.next(), SeqRead::record);
    ASSERT_EQ(reader.next(), SeqRead::record);
    EXPECT_EQ(reader.length(), 0u);
    // Looks at all R bytes although the length is 0; "wxyz" from the first record must be gone.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.data()), 4), std::string(4, '\0'));
    std::fclose(f);
}

std::string write_all(SeqFormat format, std::size_t r, const S& records) {
    std::FILE* f = std::tmpfile();
    SeqWriter writer(f, format, r);
    for (const auto& rec : records)
        EXPECT_TRUE(writer.put(reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size()));
    std::fflush(f);
    // The writer started at offset 0, so the position after the flush is the number of bytes it
    // produced.
    std::string out(static_cast<std::size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

TEST(SequentialWrite, ExactBytesOfEachFormat) {
    const S recs = {"ab", "", "wxyz"};
    struct Case {
        SeqFormat format;
        std::string want;
    } cases[] = {
        {SeqFormat::fixed, std::string("ab\0\0" "\0\0\0\0" "wxyz", 12)},
        {SeqFormat::prefix4, host32(2) + "ab" + host32(0) + host32(4) + "wxyz"},
        {SeqFormat::prefix2, std::string("\x00\x02" "ab" "\x00\x00" "\x00\x04" "wxyz", 12)},
        {SeqFormat::text, "ab\n\nwxyz\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_all(c.format, 4, recs), c.want) << static_cast<int>(c.format);
        // What the writer produced, the reader gives back (fixed pads to R).
        ReadOutcome back = read_all(c.format, 4, c.want);
        if (c.format == SeqFormat::fixed) {
            // Fixed records carry no length, so "ab" comes back as four bytes and the empty record
            // as four zeros.
            EXPECT_EQ(back.records, (S{std::string("ab\0\0", 4), std::string(4, '\0'), "wxyz"}));
        } else {
            EXPECT_EQ(back.records, recs);
        }
    }
}

TEST(SequentialWrite, FullDeviceIsAShortWrite) {
    std::FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    // Without buffering the device's error reaches put() itself; with a buffer, three bytes would
    // be accepted and the failure would surface at a later flush or close.
    std::setvbuf(f, nullptr, _IONBF, 0);
    SeqWriter writer(f, SeqFormat::prefix2, 8);
    EXPECT_FALSE(writer.put(reinterpret_cast<const std::uint8_t*>("abc"), 3));
    std::fclose(f);
}

TEST(TransferOptions, LettersGroupsAndTheFirstName) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int first_name;
        bool b, t, v;
    } cases[] = {
        {{"-bV", "src", "dst"}, true, 1, true, false, true},
        {{"-B", "-", "-v", "src", "-t"}, true, 3, true, false, true},   // "-" alone is no letter
        {{"src", "-t"}, true, 0, false, false, false},
        {{"-tx", "src", "dst"}, false, 0, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        // argv needs writable characters, and its pointers lead into these strings, so copy must
        // not change while argv is in use.
        auto copy = c.args;
        for (auto& a : copy) argv.push_back(a.data());
        TransferOptions o;
        // argv starts with the first argument, not a program name, and first_name is an index into
        // it. Parsing stops at the first name: in the second case "src" is at 3, and the "-t"
        // behind it leaves t false.
        bool ok = parse_transfer_options(static_cast<int>(argv.size()), argv.data(), "bdlnrtv", o);
        ASSERT_EQ(ok, c.ok) << c.args[0];
        if (!ok) continue;
        EXPECT_EQ(o.first_name, c.first_name) << c.args[0];
        EXPECT_EQ(o.b, c.b) << c.args[0];
        EXPECT_EQ(o.t, c.t) << c.args[0];
        EXPECT_EQ(o.v, c.v) << c.args[0];
    }
    TransferOptions o;
    std::string r = "-r";
    char* argv[] = {r.data()};
    EXPECT_FALSE(parse_transfer_options(1, argv, "btv", o));   // unload knows no r
}

}  // namespace
}  // namespace tessel
