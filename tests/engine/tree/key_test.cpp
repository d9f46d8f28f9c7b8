/*
 * Checks the byte layout and ordering of key strings: a length byte, a key-number byte, then the
 * value. The comparison tests assemble these by hand, so they do not depend on build_key, which
 * the last test checks against exact bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/tree/memory_index.h"
#include "engine/tree/node.h"

namespace {

using tessel::KeyString;

// The length byte counts the key number but not itself: "ABC" for key 0 becomes 4, 0, 'A', 'B',
// 'C'. Values over 254 bytes would wrap it.
KeyString key_string(int key, const std::string& value) {
    KeyString k{};
    k[0] = static_cast<std::uint8_t>(value.size() + 1);
    k[1] = static_cast<std::uint8_t>(key);
    for (std::size_t i = 0; i < value.size(); ++i) k[2 + i] = static_cast<std::uint8_t>(value[i]);
    return k;
}

TEST(KeyCompare, TrailingSpacesAndControlBytes) {
    struct Case {
        std::string a, b;
        int expected;
    } cases[] = {
        {"ABC", "ABC", 0},
        {"ABC", "ABC   ", 0},          // trailing spaces do not count
        {"ABC", "ABC\x1f", 1},         // a byte below space makes the longer smaller
        {"ABC", "ABC\x21", -1},        // a byte above space makes it greater
        {"ABC", "ABC  \x1f", 1},
        {"AB", "AC", -1},
        {"\xff", "\x01", 1},           // bytes compare unsigned
        {"", " ", 0},
    };
    for (const Case& c : cases) {
        KeyString a = key_string(0, c.a), b = key_string(0, c.b);
        int r = tessel::compare_keys(a.data(), b.data());
        EXPECT_EQ((r > 0) - (r < 0), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
        int back = tessel::compare_keys(b.data(), a.data());
        EXPECT_EQ((back > 0) - (back < 0), -c.expected);
    }
}

TEST(KeyCompare, HighKeyIsAboveEveryKeyNumber) {
    KeyString high{};
    high[0] = 1;
    high[1] = tessel::kHighKeyByte;
    // These value bytes are the largest possible and the high key has none, so the key-number byte
    // alone must decide the result.
    KeyString top = key_string(119, std::string(250, '\xff'));
    EXPECT_GT(tessel::compare_keys(high.data(), top.data()), 0);
    EXPECT_TRUE(tessel::is_high_key(high.data()));
}

TEST(BuildKey, ConcatenatesSegmentsAndTranslates) {
    tessel::FCB fcb = testing_support::make_fcb(4, 512, {{{{0, 2}}}, {{{6, 2}, {1, 3}}}}, 10);
    const std::uint8_t record[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    std::uint8_t out[tessel::kKeyBuffer] = {};
    // Segments join in listed order, not by offset: "gh" from 6, then "bcd" from 1. Those 5 bytes
    // plus the key number make 6.
    EXPECT_EQ(tessel::build_key(fcb, 1, record, out), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), std::string("\x06\x01" "ghbcd"));

    fcb.has_collating = true;
    for (int i = 0; i < 256; ++i) fcb.collating[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    for (int c = 'a'; c <= 'z'; ++c) fcb.collating[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 32);
    tessel::build_key(fcb, 1, record, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), std::string("\x06\x01" "GHBCD"));
}

}  // namespace
