// Which keys the OPEN OUTPUT watch keeps a table for, and what it answers
// when a key has none: a key made of the bytes of a watched key without
// duplicates is new whenever that key is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cobol/bulk_output.h"

using tessel::cobol::Description;
using tessel::cobol::KeyDescription;
using tessel::cobol::KeyPart;
using tessel::cobol::ValueWatch;

namespace {

KeyDescription key(std::vector<KeyPart> parts, bool duplicates) {
    KeyDescription k;
    k.parts = std::move(parts);
    k.duplicates = duplicates;
    for (const KeyPart& p : k.parts) k.length += p.length;
    return k;
}

Description description(std::vector<KeyDescription> keys) {
    Description d;
    d.max_record = d.min_record = 60;
    d.keys = std::move(keys);
    return d;
}

}  // namespace

TEST(ValueWatch, KeysMadeOfAWatchedUniqueKeyGetNoTable) {
    struct Case {
        const char* what;
        std::vector<KeyDescription> keys;
        std::vector<bool> watched;
    };
    const Case cases[] = {
        {"id, city with duplicates, name + id",
         {key({{0, 10}}, false), key({{40, 20}}, true), key({{10, 30}, {0, 10}}, false)},
         {true, true, false}},
        {"name + id declared before id", {key({{10, 30}, {0, 10}}, false), key({{0, 10}}, false)}, {false, true}},
        {"two keys of the same bytes: the first is watched",
         {key({{0, 10}}, false), key({{0, 10}}, false)},
         {true, false}},
        {"the same bytes in another order", {key({{0, 5}, {10, 5}}, false), key({{10, 5}, {0, 5}}, true)}, {true, false}},
        {"overlapping, neither inside the other", {key({{0, 10}}, false), key({{5, 10}}, false)}, {true, true}},
        {"a key with duplicates holding a unique one", {key({{0, 20}}, true), key({{0, 10}}, false)}, {false, true}},
        {"a unique key holding only a key with duplicates",
         {key({{0, 10}}, true), key({{0, 20}}, false)},
         {true, true}},
        {"bytes split over parts that cover a key between them",
         {key({{20, 4}}, false), key({{18, 3}, {21, 5}}, false)},
         {true, false}},
        {"one byte short", {key({{20, 4}}, false), key({{18, 3}, {22, 5}}, false)}, {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ValueWatch::keys_to_watch(description(c.keys)), c.watched);
    }
}

// Records of id (0, 4), city (4, 4, duplicates) and name + id (8, 4 and 0, 4):
// a repeated city is a notice, a repeated id is unsure whatever the name,
// and a repeated name with a new id is new.
TEST(ValueWatch, AnswersForAKeyWithoutATableComeFromTheKeyItHolds) {
    const Description d = description(
        {key({{0, 4}}, false), key({{4, 4}}, true), key({{8, 4}, {0, 4}}, false)});
    ValueWatch watch(d, 1u << 16);
    auto check = [&](const std::string& r) {
        std::string record = r;
        record.resize(60, ' ');
        const auto outcome = watch.check(reinterpret_cast<const std::uint8_t*>(record.data()));
        if (outcome != ValueWatch::kUnsure) watch.add();
        return outcome;
    };
    EXPECT_EQ(check("0001AAAAnam1"), ValueWatch::kNew);
    EXPECT_EQ(check("0002BBBBnam1"), ValueWatch::kNew);
    EXPECT_EQ(check("0003AAAAnam2"), ValueWatch::kDuplicateNotice);
    EXPECT_EQ(check("0001CCCCnam9"), ValueWatch::kUnsure);
    EXPECT_EQ(check("0002BBBBnam1"), ValueWatch::kUnsure);
}
