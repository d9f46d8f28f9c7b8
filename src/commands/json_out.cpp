/*
 * Builds JSON text by appending to one string, with no tree behind it. Members and nested
 * containers pass through key(), which places the comma and the quoted name, and strings go
 * through json_string for escaping. A single first_ flag tells whether a comma is due, so the
 * caller must close containers in the reverse order of opening them.
 */
#include "commands/json_out.h"

#include <cstdio>

namespace tessel {

namespace {

// Length of the valid UTF-8 sequence at p (0 when it is not one).
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // C0 and C1 give 0 because they could only begin overlong two-byte forms; so do the
    // continuation bytes 80 to BF.
    std::size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF.
    if (n == 3 && ((lead == 0xE0 && byte(at + 1) < 0xA0) || (lead == 0xED && byte(at + 1) >= 0xA0))) return 0;
    // U+10FFFF is F4 8F BF BF, so F4 followed by 90 or more lies beyond it.
    if (n == 4 && ((lead == 0xF0 && byte(at + 1) < 0x90) || (lead == 0xF4 && byte(at + 1) >= 0x90))) return 0;
    return n;
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 32 || c == 127) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (c >= 128) {
            const std::size_t n = utf8_length(text, i);
            if (n > 0) {
                out.append(text.substr(i, n));
                i += n;
                continue;
            }
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

void JsonLine::key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    // An array element has an empty name and gets the comma alone.
    if (!name.empty()) {
        out_ += json_string(name);
        out_ += ':';
    }
}

JsonLine& JsonLine::begin_object(std::string_view name) {
    // The outermost object starts the text and takes neither comma nor name.
    if (!out_.empty()) key(name);
    out_ += '{';
    first_ = true;
    return *this;
}

JsonLine& JsonLine::end_object() {
    out_ += '}';
    // The closed object is itself a member of what encloses it, so a comma is due there next; this
    // is why one flag serves without a stack.
    first_ = false;
    return *this;
}

JsonLine& JsonLine::begin_array(std::string_view name) {
    key(name);
    out_ += '[';
    first_ = true;
    return *this;
}

JsonLine& JsonLine::end_array() {
    out_ += ']';
    first_ = false;
    return *this;
}

JsonLine& JsonLine::field(std::string_view name, std::string_view value) {
    key(name);
    out_ += json_string(value);
    return *this;
}

JsonLine& JsonLine::field(std::string_view name, long long value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::field(std::string_view name, unsigned long long value) {
    key(name);
    out_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::field(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::null_field(std::string_view name) {
    key(name);
    out_ += "null";
    return *this;
}

JsonLine& JsonLine::number_field(std::string_view name, double value) {
    key(name);
    char text[64];
    // Negative values are written as 0.000.
    std::snprintf(text, sizeof text, "%.3f", value < 0 ? 0.0 : value);
    out_ += text;
    return *this;
}

}  // namespace tessel
