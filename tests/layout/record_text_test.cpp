// Text forms of values: CSV fields, JSON strings (valid UTF-8 kept, other
// bytes escaped so that they read back as the same bytes) and the JSON reader.
#include <gtest/gtest.h>

#include <string>

#include "layout/record_text.h"

TEST(RecordText, CsvFieldsAreQuotedWhenTheyMustBe) {
    struct Case {
        std::string value, field;
    } cases[] = {{"plain", "plain"},        {"", ""},
                 {"a,b", "\"a,b\""},        {"say \"hi\"", "\"say \"\"hi\"\"\""},
                 {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}};
    for (const Case& c : cases) {
        std::string out;
        tessel::append_csv_field(out, c.value);
        EXPECT_EQ(out, c.field) << c.value;
    }
}

TEST(RecordText, JsonStringsAreValidAndReadBackAsTheSameBytes) {
    struct Case {
        std::string bytes, json;
    } cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("\x00\x1F\x7F", 3), "\"\\u0000\\u001f\\u007f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},            // UTF-8 as it is
        {"caf\xE9", "\"caf\\u00e9\""},                  // a Latin-1 byte
        {"\xC3", "\"\\u00c3\""},                        // a cut sequence
        {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate is no UTF-8
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const Case& c : cases) {
        std::string out;
        tessel::append_json_string(out, c.bytes);
        EXPECT_EQ(out, c.json);
        tessel::JsonValue v;
        std::string why;
        ASSERT_TRUE(tessel::parse_json(out, v, &why)) << why;
        EXPECT_EQ(v.text, c.bytes) << c.json;
    }
}

TEST(RecordText, JsonReaderRefusesWhatIsNotJson) {
    const char* bad[] = {"", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "\"open", "{\"a\":1} x", "nul",
                         "\"\\q\""};
    for (const char* text : bad) {
        tessel::JsonValue v;
        std::string why;
        EXPECT_FALSE(tessel::parse_json(text, v, &why)) << text;
        EXPECT_NE(why, "") << text;
    }
    // Nesting past the limit is refused, not followed down the stack.
    tessel::JsonValue v;
    EXPECT_FALSE(tessel::parse_json(std::string(100000, '['), v, nullptr));
    ASSERT_TRUE(tessel::parse_json("{\"A\":[1,{\"B\":\"x\"}],\"C\":null}", v, nullptr));
    ASSERT_EQ(v.keys.size(), 2u);
    EXPECT_EQ(v.values[0].items[1].values[0].text, "x");
}
