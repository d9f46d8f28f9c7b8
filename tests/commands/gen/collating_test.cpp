/*
 * Checks how a collating text becomes a table that gives each of the 256 byte values a weight. The
 * first test builds tables from short texts and looks up chosen bytes, covering shared weights,
 * ranges, decimal codes and comments. The second feeds a text byte by byte to a CollatingBuilder,
 * whose finish must return the same table as build_collating_table.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "commands/gen/gen.h"

using namespace tessel;

namespace {

// Characters a case does not name follow in code order after the named ones;
// the cases check a few of them too.
struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<int, int>> weights;  // byte value, weight
};

}  // namespace

TEST(CollatingTable, BuildsWeightsFromTheSequence) {
    // Weights of unnamed bytes are worked out from what was placed. In the first case six
    // characters share three weights, so byte 0 gets 3 and byte 255 gets 3 + 255 - 6 = 252. In
    // "0-9" ten digits take ten weights, so ':' with code 58 keeps 58.
    const Case cases[] = {
        {"pairs share a weight", "a&A b&B c&C",
         {{'a', 0}, {'A', 0}, {'b', 1}, {'B', 1}, {'c', 2}, {'C', 2},
          {0, 3}, {1, 4}, {'@', 3 + '@'}, {'D', 3 + 'D' - 3}, {255, 255 - 3}}},
        {"ascending range", "0-9", {{'0', 0}, {'5', 5}, {'9', 9}, {0, 10}, {'/', 10 + '/'}, {':', ':'}}},
        {"descending range", "9-0", {{'9', 0}, {'8', 1}, {'0', 9}, {0, 10}}},
        {"range skips placed characters", "c a-e", {{'c', 0}, {'a', 1}, {'b', 2}, {'d', 3}, {'e', 4}}},
        {"range before any character starts at code 0", "-\\002", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"range may end in '&'", "%-&", {{'%', 0}, {'&', 1}, {0, 2}}},
        {"decimal codes", "\\065\\0 6\n6 \\200", {{'A', 0}, {'B', 1}, {200, 2}, {0, 3}}},
        {"a code acts as its character", "a\\038A", {{'a', 0}, {'A', 0}, {0, 1}}},
        {"codes above 255 are dropped", "\\999x", {{'x', 0}, {0, 1}}},
        {"codes of '|' and '\\' are plain characters", "\\124\\092x", {{'|', 0}, {'\\', 1}, {'x', 2}}},
        {"comment runs to the line end", "b | c a\na", {{'b', 0}, {'a', 1}, {0, 2}, {'c', 'c'}}},
        {"comment without a line end at the end", "b a | last line", {{'b', 0}, {'a', 1}, {0, 2}}},
        {"'&' first does not go below 0", "&a&b", {{'a', 0}, {'b', 0}, {0, 1}}},
        {"repeated character keeps its weight", "a b a c", {{'a', 0}, {'b', 1}, {'c', 2}}},
        {"empty file is the identity", "", {{0, 0}, {'A', 'A'}, {255, 255}}},
    };
    for (const auto& c : cases) {
        CollatingTable t = build_collating_table(c.text);
        for (auto [byte, weight] : c.weights)
            EXPECT_EQ(t[byte], weight) << c.name << ": byte " << byte;
    }
}

TEST(CollatingTable, WithoutAmpersandEveryByteGetsItsOwnWeight) {
    // Feeding byte by byte through the builder gives the same table as a
    // whole text, and a sequence without '&' is a permutation of 0..255.
    std::string text = "zyx 9-0 \\255 | comment\n-\\010 Q";
    CollatingBuilder builder;
    for (char c : text) builder.feed(static_cast<unsigned char>(c));
    CollatingTable fed = builder.finish();
    EXPECT_EQ(fed, build_collating_table(text));
    // There are 256 bytes and 256 possible weights, so finding no weight twice is enough to prove
    // that each one is used.
    std::vector<bool> seen(256);
    for (int b = 0; b < 256; ++b) {
        EXPECT_FALSE(seen[fed[b]]) << "weight " << int(fed[b]) << " twice";
        seen[fed[b]] = true;
    }
}
