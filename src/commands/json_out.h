// A small writer of JSON objects for the machine-readable reports (info -j,
// check -j): one object per file, on one line of standard output. Strings
// are written as UTF-8 is expected: bytes below 32, the quote and the
// backslash escaped; any byte from 128 that does not start a valid UTF-8
// sequence is written as the escape of its Latin-1 character, so that the
// output always parses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

class JsonLine {
public:
    JsonLine& begin_object(std::string_view name = {});
    JsonLine& end_object();
    JsonLine& begin_array(std::string_view name = {});
    JsonLine& end_array();
    JsonLine& field(std::string_view name, std::string_view value);
    JsonLine& field(std::string_view name, const char* value) { return field(name, std::string_view(value)); }
    JsonLine& field(std::string_view name, long long value);
    JsonLine& field(std::string_view name, int value) { return field(name, static_cast<long long>(value)); }
    JsonLine& field(std::string_view name, unsigned long long value);
    JsonLine& field(std::string_view name, bool value);
    JsonLine& null_field(std::string_view name);
    // A number with three decimals (seconds).
    JsonLine& number_field(std::string_view name, double value);
    // An array element (name empty).
    JsonLine& value(std::string_view text) { return field({}, text); }

    const std::string& text() const { return out_; }

private:
    void key(std::string_view name);
    void string(std::string_view text);

    std::string out_;
    bool first_ = true;   // no member yet in the innermost object or array
};

// The JSON text of `text` in double quotes.
std::string json_string(std::string_view text);

}  // namespace tessel
