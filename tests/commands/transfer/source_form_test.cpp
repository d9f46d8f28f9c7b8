// The look at a load source before loading: which sources the form asked for
// fits, and which it does not (the load warns about those).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "commands/transfer/source_form.h"

namespace {

using tessel::FormDoubt;
using tessel::SeqFormat;

std::string host32(std::uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    return std::string(b, 4);
}
std::string be16(std::uint16_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// n records of the 4-byte (or 2-byte) prefixed form, lengths cycling 5..12.
std::string prefixed(int n, bool two) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        const int length = 5 + i % 8;
        s += two ? be16(static_cast<std::uint16_t>(length)) : host32(static_cast<std::uint32_t>(length));
        s += std::string(static_cast<std::size_t>(length), static_cast<char>('A' + i % 26));
    }
    return s;
}

TEST(SourceForm, EachFormFitsItselfAndIsNamedWhenReadAsAnother) {
    const std::size_t R = 12;
    const std::string text = "0001 Miller & Sons\n0002 Abbott\n0003 Carver Office\n";
    const std::string fixed_binary = std::string("\x7f\x01\x02\x03\xff\xfe\x00\x00\x10\x20\x30\x40", 12) +
                                     std::string("\x90\x91\x92\x93\x00\x01\x02\x03\x04\x05\x06\x07", 12);
    struct Case {
        const char* what;
        std::string bytes;
        SeqFormat asked;
        FormDoubt want;
    } cases[] = {
        {"prefix4 as itself", prefixed(100, false), SeqFormat::prefix4, FormDoubt::none},
        {"prefix2 as itself", prefixed(100, true), SeqFormat::prefix2, FormDoubt::none},
        {"prefix4 cut inside its last record", prefixed(3, false) + host32(9) + "abc", SeqFormat::prefix4,
         FormDoubt::none},
        {"text as itself", text, SeqFormat::text, FormDoubt::none},
        {"fixed binary as itself", fixed_binary, SeqFormat::fixed, FormDoubt::none},
        {"fixed text lines of R bytes each", "0001 Miller\n0002 Abbott\n", SeqFormat::fixed, FormDoubt::none},
        // The mix-ups an operator makes.
        {"prefix4 read as fixed", prefixed(100, false), SeqFormat::fixed, FormDoubt::reads_as_prefix4},
        {"prefix2 read as fixed", prefixed(100, true), SeqFormat::fixed, FormDoubt::reads_as_prefix2},
        {"prefix2 read as prefix4", prefixed(100, true), SeqFormat::prefix4, FormDoubt::reads_as_prefix2},
        {"prefix4 read as prefix2", prefixed(100, false), SeqFormat::prefix2, FormDoubt::reads_as_prefix4},
        {"text read as fixed", text, SeqFormat::fixed, FormDoubt::reads_as_text},
        {"text read as prefix4", text, SeqFormat::prefix4, FormDoubt::reads_as_text},
        {"prefix4 read as text", prefixed(100, false), SeqFormat::text, FormDoubt::reads_as_prefix4},
        {"binary read as text", fixed_binary, SeqFormat::text, FormDoubt::zero_bytes},
        {"fixed with a partial last record", fixed_binary + "\x01\x02\x03", SeqFormat::fixed,
         FormDoubt::not_multiple},
        {"binary read as prefix4", std::string("\xff\xff\x00\x01", 4) + fixed_binary, SeqFormat::prefix4,
         FormDoubt::prefix_too_long},
        {"one long line read as text", std::string(200, 'x'), SeqFormat::text, FormDoubt::no_line_feed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        const tessel::FormCheck check =
            tessel::check_source_form({data, c.bytes.size()}, c.bytes.size(), c.asked, R, 0);
        EXPECT_EQ(static_cast<int>(check.doubt), static_cast<int>(c.want));
        if (c.want == FormDoubt::prefix_too_long) { EXPECT_EQ(check.first_length, 0x0100FFFFu); }
    }
}

// Only the first bytes are looked at: a long prefixed file whose sample ends
// inside a record still reads as that form; a chain that breaks within the
// sample does not.
TEST(SourceForm, ASampleOfALargeFileIsEnough) {
    const std::string whole = prefixed(20000, false);
    const auto* data = reinterpret_cast<const std::uint8_t*>(whole.data());
    const std::size_t sample = tessel::kFormSample;
    ASSERT_GT(whole.size(), sample);
    EXPECT_EQ(tessel::check_source_form({data, sample}, whole.size(), SeqFormat::fixed, 12, 0).doubt,
              FormDoubt::reads_as_prefix4);
    EXPECT_EQ(tessel::check_source_form({data, sample}, whole.size(), SeqFormat::prefix4, 12, 0).doubt,
              FormDoubt::none);
    // Lengths below the file's minimum record size break the chain; what is
    // left against fixed records of 12 bytes is the size (250000 bytes).
    EXPECT_EQ(tessel::check_source_form({data, sample}, whole.size(), SeqFormat::fixed, 12, 8).doubt,
              FormDoubt::not_multiple);
}

}  // namespace
