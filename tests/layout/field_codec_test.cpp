// The field codec: exact bytes of every usage to canonical text and back,
// and invalid content found, never read as a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout/copybook.h"
#include "layout/field_codec.h"

namespace {

// Parses a one-field copybook whose clauses follow the name F, so a row such as "COMP-1" needs no
// PIC. The item is found by name, so its position in the layout does not matter.
tessel::LayoutItem one(const std::string& clauses) {
    tessel::Layout l;
    tessel::LayoutError e;
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value. After a failed parse the caller still gets an item.
    EXPECT_TRUE(tessel::parse_copybook("t.cpy", "01 R.\n 05 F " + clauses + ".\n", l, &e)) << e.text;
    for (const auto& i : l.items)
        if (i.name == "F") return i;
    return {};
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// Each row is checked in both directions, so its bytes must be the one form the encoder writes for
// that text. Byte order differs by usage: COMP FF 85 is read high byte first, 65413 - 65536 =
// -123, while COMP-5 39 30 is read low byte first, 0x3039 = 12345.
TEST(FieldCodec, DecodesAndEncodesExactBytes) {
    struct Case {
        const char* clauses;
        std::vector<std::uint8_t> stored;
        const char* text;
    } cases[] = {
        {"PIC 9(5)", bytes("00042"), "42"},
        {"PIC 9(3)", bytes("000"), "0"},
        {"PIC S9(3)V99", bytes("1234u"), "-123.45"},   // trailing sign: 5 + 0x40
        {"PIC S9(3)V99", bytes("12345"), "123.45"},
        {"PIC S9(3) SIGN LEADING", bytes("q23"), "-123"},
        {"PIC S9(3) SIGN TRAILING SEPARATE", bytes("123-"), "-123"},
        {"PIC S9(3) SIGN LEADING SEPARATE CHARACTER", bytes("+007"), "7"},
        {"PIC V99", bytes("05"), "0.05"},
        {"PIC 9(3)PP", bytes("123"), "12300"},
        {"PIC VPP99", bytes("12"), "0.0012"},
        {"PIC S9(5) COMP-3", {0x12, 0x34, 0x5D}, "-12345"},
        {"PIC S9(4)V9 COMP-3", {0x12, 0x34, 0x5C}, "1234.5"},
        {"PIC 9(4) COMP-3", {0x00, 0x12, 0x3F}, "123"},
        {"PIC 9(4) COMP-6", {0x12, 0x34}, "1234"},
        {"PIC 9(3) COMP-6", {0x01, 0x23}, "123"},
        {"PIC S9(4) COMP", {0xFF, 0x85}, "-123"},
        {"PIC 9(9) BINARY", {0x3B, 0x9A, 0xC9, 0xFF}, "999999999"},
        {"PIC S9(3)V99 COMP", {0xFF, 0xFF, 0xFF, 0xFF}, "-0.01"},
        {"PIC S9(18) COMP-5", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, "-9223372036854775808"},
        {"PIC 9(4) COMP-5", {0x39, 0x30}, "12345"},   // beyond the picture: the whole range
        {"PIC 9(5) COMP-X", {0x01, 0x86, 0xA0}, "100000"},
        {"PIC X(2) COMP-X", {0xFF, 0xFF}, "65535"},
        {"COMP-1", {0x00, 0x00, 0xC8, 0x42}, "100"},
        {"COMP-2", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F}, "0.5"},
        {"COMP-2", {0x00, 0x80, 0xE0, 0x37, 0x79, 0xC3, 0x41, 0x43}, "1e+16"},
        {"PIC X(6)", bytes("a,\"b  "), "a,\"b"},
        {"PIC X(3)", bytes("   "), ""},
        {"PIC ZZ9.99-", bytes(" 12.50-"), " 12.50-"},
    };
    for (const Case& c : cases) {
        const auto item = one(c.clauses);
        // decode_field gets a pointer and no length, so a row of the wrong size has to end the
        // test before the call.
        ASSERT_EQ(item.size, c.stored.size()) << c.clauses;
        std::string text;
        EXPECT_TRUE(tessel::decode_field(item, c.stored.data(), text)) << c.clauses;
        EXPECT_EQ(text, c.text) << c.clauses;
        // No row stores 0xEE, so a byte the encoder leaves unwritten shows up in the comparison.
        std::vector<std::uint8_t> back(item.size, 0xEE);
        std::string why;
        // Encodes the expected text, not the decoded one, so a decoding error cannot hide or cause
        // an encoding error.
        EXPECT_TRUE(tessel::encode_field(item, c.text, back.data(), &why)) << c.clauses << why;
        EXPECT_EQ(back, c.stored) << c.clauses;
    }
}

// Kept apart from the two-way table because the trip is not symmetric: a stored negative zero
// decodes to text without a sign, and "-0.00" encodes to the positive form.
TEST(FieldCodec, NegativeZeroIsZero) {
    std::string text;
    const auto packed = one("PIC S9(3) COMP-3");
    const std::uint8_t pz[] = {0x00, 0x0D};
    EXPECT_TRUE(tessel::decode_field(packed, pz, text));
    EXPECT_EQ(text, "0");
    const auto zoned = one("PIC S9V99");
    // 'p' is 0x70, the digit 0 (0x30) plus 0x40 for the minus sign. The text keeps both decimals
    // of the scale.
    EXPECT_TRUE(tessel::decode_field(zoned, reinterpret_cast<const std::uint8_t*>("00p"), text));
    EXPECT_EQ(text, "0.00");
    // One digit before the point and two after it; the sign shares the last digit's byte and takes
    // none of its own.
    std::uint8_t out[3];
    EXPECT_TRUE(tessel::encode_field(zoned, "-0.00", out, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "000");
}

TEST(FieldCodec, InvalidContentIsFound) {
    struct Case {
        const char* clauses;
        std::vector<std::uint8_t> stored;
    } cases[] = {
        {"PIC 9(3)", bytes("1A3")},
        {"PIC 9(3)", bytes("   ")},              // spaces are no zero
        {"PIC S9(3) SIGN LEADING SEPARATE", bytes(" 123")},
        {"PIC S9(3) COMP-3", {0x12, 0x35}},      // sign nibble below A
        {"PIC S9(3) COMP-3", {0x1A, 0x3C}},      // digit nibble above 9
        {"PIC S9(4) COMP-3", {0x10, 0x00, 0x0C}},// pad nibble holds a digit
        {"PIC 9(3) COMP-3", {0x12, 0x3D}},       // negative in an unsigned item
        {"PIC 9(4) COMP", {0x27, 0x10}},         // 10000: past 4 digits
        {"PIC S9(2) COMP", {0x9C}},              // -100
        {"COMP-1", {0x00, 0x00, 0x80, 0x7F}},    // infinity
    };
    for (const Case& c : cases) {
        const auto item = one(c.clauses);
        // With the size right, a refusal can only come from the content.
        ASSERT_EQ(item.size, c.stored.size()) << c.clauses;
        // Starts non-empty to prove that a failed decode clears the text and leaves no stale value
        // behind.
        std::string text = "junk";
        EXPECT_FALSE(tessel::decode_field(item, c.stored.data(), text)) << c.clauses << " gave " << text;
        EXPECT_EQ(text, "");
    }
    EXPECT_EQ(tessel::hex_bytes(reinterpret_cast<const std::uint8_t*>("JK"), 2), "4A4B");
}

// The limit is the picture, not just the storage: -10000 would fit the two bytes of S9(4) COMP but
// has five digits. For 9(3)PP the lowest place is hundreds, so the 45 in 12345 has nowhere to go.
// One COMP-X byte ends at 255, so 256 is refused.
TEST(FieldCodec, RefusesValuesThatDoNotFit) {
    struct Case {
        const char* clauses;
        const char* text;
        const char* why;
    } cases[] = {
        {"PIC 9(3)", "1000", "more digits than the picture (3)"},
        {"PIC 9(3)V9", "1.25", "more decimals than the scale (1)"},
        {"PIC 9(3)", "-1", "a negative value for an unsigned item"},
        {"PIC 9(3)", "12a", "not a number"},
        {"PIC 9(3)", "", "not a number"},
        {"PIC X(2)", "abc", "longer than the field (2 bytes)"},
        {"PIC 9(3)PP", "12345", "digits below the picture's lowest place (2 P positions)"},
        {"PIC S9(4) COMP", "-10000", "more digits than the picture (4)"},
        {"COMP-1", "1e99", "not a number"},
        {"PIC X(1) COMP-X", "256", "too large for the field"},
    };
    for (const Case& c : cases) {
        const auto item = one(c.clauses);
        // The fill makes a write visible: a refused value must leave the caller's buffer exactly
        // as it was, with no partial result.
        std::vector<std::uint8_t> out(item.size, 0xEE);
        std::string why;
        EXPECT_FALSE(tessel::encode_field(item, c.text, out.data(), &why)) << c.clauses << " " << c.text;
        // Compared as a whole, so rewording a reason in the codec, or changing which check comes
        // first, means changing this table.
        EXPECT_EQ(why, c.why) << c.clauses << " " << c.text;
        EXPECT_EQ(out, std::vector<std::uint8_t>(item.size, 0xEE)) << "written although refused";
    }
}
