/*
 * Converts the records of one layout between their bytes and text, as CSV rows or JSON objects, in
 * both directions. The constructor decides which redefinitions are visible, then derives the
 * column names, the flat column list and a default record; the other methods depend on that state.
 * CSV follows the flat columns, while JSON walks the item tree recursively, and both leave single
 * values to the field codec. Bytes that are no valid value go out as hexadecimal with a finding,
 * and the encoders accept that hexadecimal back. Both encoders start from the default record and
 * return the record length, or 0 on failure.
 */
#include "layout/record_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "layout/field_codec.h"

namespace tessel {

namespace {

// Bounds the recursion of JsonParser::value. The outermost value has depth 0, so a value at depth
// 64 still parses and one at depth 65 fails.
constexpr int kJsonDepthMax = 64;

// Makes the key for comparing names without regard to case; names that are shown keep their own
// spelling. The cast to unsigned char is needed because toupper is undefined for a negative char.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Subscripts run from the outermost table inwards: {2,3} gives "(2,3)". An item outside any table
// gets no parentheses at all.
std::string subscript_text(const std::vector<int>& subs) {
    if (subs.empty()) return "";
    std::string s = "(";
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(subs[i]);
    }
    return s + ")";
}

const char* usage_name(Usage u) {
    switch (u) {
    case Usage::display: return "DISPLAY";
    case Usage::binary: return "COMP";
    case Usage::native: return "COMP-5";
    case Usage::comp_x: return "COMP-X";
    case Usage::packed: return "COMP-3";
    case Usage::comp6: return "COMP-6";
    case Usage::float32: return "COMP-1";
    case Usage::float64: return "COMP-2";
    }
    return "";
}

// The reason put in a finding when decode_field refuses the bytes. Binary and floating items get
// their own wording because their bytes can be wrong without any bad digit or sign.
std::string invalid_why(const LayoutItem& item) {
    if (item.usage == Usage::binary) return "COMP value past the picture's digits";
    if (item.usage == Usage::float32 || item.usage == Usage::float64)
        return std::string(usage_name(item.usage)) + " value is no finite number";
    return std::string("invalid ") + usage_name(item.usage) + " number";
}

// Takes both cases, since hex_bytes writes upper case and append_json_string writes lower case. v
// is left unset on false, so callers must test the result first.
bool hex_digit(char c, unsigned& v) {
    if (c >= '0' && c <= '9') v = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') v = static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') v = static_cast<unsigned>(c - 'a' + 10);
    else return false;
    return true;
}

// "HEX" of exactly n bytes into p (the bytes of invalid content given back).
bool put_hex(const std::string& hex, std::uint8_t* p, std::size_t n) {
    if (hex.size() != n * 2) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned a, b;
        if (!hex_digit(hex[2 * i], a) || !hex_digit(hex[2 * i + 1], b)) return false;
        p[i] = static_cast<std::uint8_t>(a << 4 | b);
    }
    return true;
}

// Recursive descent over the text with a single position i_, which each method leaves just past
// what it has consumed. The parser holds a reference to the text, so the string must outlive it.
class JsonParser {
public:
    JsonParser(const std::string& t) : t_(t) {}
    bool parse(JsonValue& v, std::string* why) {
        if (!value(v, 0)) {
            if (why) *why = why_.empty() ? "not JSON" : why_;
            return false;
        }
        space();
        if (i_ != t_.size()) {
            if (why) *why = "text after the JSON value";
            return false;
        }
        return true;
    }

private:
    const std::string& t_;
    std::size_t i_ = 0;
    std::string why_;

    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
    }
    // Keeps the first reason only, so the innermost and most exact message survives while the
    // callers unwind. Returning false lets a caller report and leave in one statement.
    bool fail(const char* w) {
        if (why_.empty()) why_ = w;
        return false;
    }
    // compare stops at the end of the text, so a cut-off word such as "tru" is unequal instead of
    // being read past the end.
    bool literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (t_.compare(i_, n, word) != 0) return fail("not JSON");
        i_ += n;
        return true;
    }
    // Splits the code point into groups of six bits, with the remaining high bits in the lead
    // byte. For example 0x20AC takes the three-byte branch and becomes E2 82 AC.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // Expects i_ just after the "u" and moves it past four digits. The length is tested first, so
    // the loop can index without a check of its own. "00e9" gives 0xE9.
    bool hex4(unsigned& v) {
        if (i_ + 4 > t_.size()) return fail("a bad \\u escape");
        v = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned d;
            if (!hex_digit(t_[i_++], d)) return fail("a bad \\u escape");
            v = v << 4 | d;
        }
        return true;
    }
    // The caller has already seen the quote at i_. On success i_ is past the closing quote and out
    // holds the unescaped bytes; bytes of 0x80 and above that stand unescaped in the text are
    // copied unchanged.
    bool string(std::string& out) {
        ++i_;   // the opening quote
        out.clear();
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            // JSON allows control characters in a string only as escapes, and append_json_string
            // writes them that way.
            if (static_cast<unsigned char>(c) < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= t_.size()) break;
            const char e = t_[i_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp;
                if (!hex4(cp)) return false;
                // Characters past 0xFFFF come as two escapes, a high and a low surrogate, that
                // make one code point. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
                    i_ += 2;
                    unsigned lo;
                    if (!hex4(lo)) return false;
                    if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                // \u0000-\u00FF are the bytes themselves (as the unload writes them).
                if (cp < 0x100) out.push_back(static_cast<char>(cp));
                else utf8(out, cp);
                break;
            }
            default: return fail("a bad escape in a string");
            }
        }
        return fail("a string without its closing quote");
    }
    // Parses one value into v, which must be empty: members and elements are appended, and nothing
    // is cleared here. Leading white space is skipped; what follows the value is left to the
    // caller.
    bool value(JsonValue& v, int depth) {
        if (depth > kJsonDepthMax) return fail("nested too deep");
        space();
        if (i_ >= t_.size()) return fail("a value expected");
        const char c = t_[i_];
        if (c == '{') {
            v.type = JsonValue::Type::object;
            ++i_;
            space();
            if (i_ < t_.size() && t_[i_] == '}') {
                ++i_;
                return true;
            }
            for (;;) {
                space();
                if (i_ >= t_.size() || t_[i_] != '"') return fail("a key expected");
                std::string key;
                if (!string(key)) return false;
                space();
                if (i_ >= t_.size() || t_[i_] != ':') return fail("':' expected");
                ++i_;
                // The key and an empty value are added together, so keys[i] and values[i] stay a
                // pair. The nested call then fills that value in place. Duplicate keys are kept,
                // in their order in the text.
                v.keys.push_back(std::move(key));
                v.values.emplace_back();
                if (!value(v.values.back(), depth + 1)) return false;
                space();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < t_.size() && t_[i_] == '}') {
                    ++i_;
                    return true;
                }
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v.type = JsonValue::Type::array;
            ++i_;
            space();
            if (i_ < t_.size() && t_[i_] == ']') {
                ++i_;
                return true;
            }
            for (;;) {
                // After a comma this loop demands another value, so "[1,]" fails at the bracket
                // with "a value expected".
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1)) return false;
                space();
                if (i_ < t_.size() && t_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < t_.size() && t_[i_] == ']') {
                    ++i_;
                    return true;
                }
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v.type = JsonValue::Type::string;
            return string(v.text);
        }
        if (c == 't' || c == 'f') {
            v.type = JsonValue::Type::boolean;
            v.text = c == 't' ? "true" : "false";
            return literal(v.text.c_str());
        }
        if (c == 'n') {
            v.type = JsonValue::Type::null;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.type = JsonValue::Type::number;
            // Only collects the characters that can occur in a number and does not check their
            // order. The text stays exact, with no conversion to floating point, and encode_field
            // decides later whether it is a number that fits the item.
            const std::size_t start = i_;
            while (i_ < t_.size() && (std::isdigit(static_cast<unsigned char>(t_[i_])) || t_[i_] == '-' ||
                                      t_[i_] == '+' || t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E'))
                ++i_;
            v.text = t_.substr(start, i_ - start);
            return true;
        }
        return fail("a value expected");
    }
};

}  // namespace

bool parse_json(const std::string& text, JsonValue& value, std::string* why) {
    // A value left from an earlier call would otherwise keep its members, because the parser
    // appends to it.
    value = JsonValue{};
    JsonParser p(text);
    return p.parse(value, why);
}

// Quotes only where a comma, a quote or a line break would split the field, and doubles the quotes
// inside: a"b becomes "a""b".
void append_csv_field(std::string& out, const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        out += value;
        return;
    }
    out.push_back('"');
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// The length of the UTF-8 sequence that starts at value[i], 0 when the
// bytes there are no valid UTF-8.
std::size_t utf8_length(const std::string& value, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    std::size_t n = 0;
    unsigned min = 0;
    // C0 and C1 are left out because they could only start an overlong two-byte form, and F5 and
    // above would pass 0x10FFFF. Continuation bytes cannot start a sequence, so they give 0 as
    // well.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > value.size()) return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
    // 0x07 for four.
    unsigned cp = c & (0xFFu >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char d = static_cast<unsigned char>(value[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (d & 0x3Fu);
    }
    // Refuses overlong forms, values past the Unicode range and surrogates. E0 80 80 has the right
    // shape but yields 0, below the minimum 0x800 of three bytes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
    return n;
}

void append_json_string(std::string& out, const std::string& value) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char ch = value[i];
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c >= 0x80) {
            // Valid UTF-8 as it is; any other byte as the character of its
            // value (\u00XX), which the load reads back as that byte.
            const std::size_t n = utf8_length(value, i);
            if (n > 0) {
                out.append(value, i, n);
                // The loop adds one more, so i lands on the byte after the sequence.
                i += n - 1;
            } else {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            }
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

// The steps depend on each other: visibility first, then the base names of the visible items, then
// the columns that use those names, and last the default record. record is the index of the
// record's own item, and shown lists the redefinitions to present in place of the items they
// redefine.
RecordText::RecordText(const Layout& layout, int record, const std::vector<int>& shown)
    : layout_(layout), record_(record), size_(layout.items[static_cast<std::size_t>(record)].size) {
    hidden_.assign(layout_.items.size(), false);
    // Without a choice in shown, the redefined item is visible and its redefinitions are hidden,
    // so the same bytes do not appear twice.
    for (std::size_t i = 0; i < layout_.items.size(); ++i) hidden_[i] = layout_.items[i].redefines >= 0;
    for (int c : shown) {
        const int target = layout_.items[static_cast<std::size_t>(c)].redefines;
        if (target < 0) continue;
        hidden_[static_cast<std::size_t>(target)] = true;
        // Exactly one view of the shared bytes stays visible. If shown names two redefinitions of
        // the same item, the later one wins, since this pass hides the earlier one again.
        for (std::size_t i = 0; i < layout_.items.size(); ++i)
            if (layout_.items[i].redefines == target) hidden_[i] = static_cast<int>(i) != c;
    }
    // The names of the items that become columns, qualified where shared.
    std::vector<int> elementary;
    // An explicit stack walks the visible tree. A hidden group is dropped with everything below
    // it, because its children are never pushed.
    std::vector<int> todo{record};
    while (!todo.empty()) {
        const int i = todo.back();
        todo.pop_back();
        const LayoutItem& item = layout_.items[static_cast<std::size_t>(i)];
        if (hidden_[static_cast<std::size_t>(i)]) continue;
        // Remembers the visible table whose number of occurrences is held in another item. The
        // length calculations and the CSV methods work with this one table, and a negative table_
        // means that the record has a fixed size.
        if (item.depending >= 0) table_ = i;
        if (item.children.empty()) {
            if (!item.filler()) elementary.push_back(i);
            continue;
        }
        // Pushed in reverse, so that the children are popped in the order of the layout.
        for (auto k = item.children.rbegin(); k != item.children.rend(); ++k) todo.push_back(*k);
    }
    base_names_.assign(layout_.items.size(), "");
    // The groups around an item, nearest first and without FILLER, whose name could not qualify
    // anything.
    auto ancestors = [&](int i) {
        std::vector<int> a;
        for (int p = layout_.items[static_cast<std::size_t>(i)].parent; p >= 0;
             p = layout_.items[static_cast<std::size_t>(p)].parent)
            if (!layout_.items[static_cast<std::size_t>(p)].filler()) a.push_back(p);
        return a;
    };
    // Finds a distinct name for each visible item. If DAY stands in both START-DATE and END-DATE,
    // the columns become "DAY OF START-DATE" and "DAY OF END-DATE". A name that occurs once stays
    // as it is.
    for (int i : elementary) {
        const LayoutItem& item = layout_.items[static_cast<std::size_t>(i)];
        const std::string u = upper(item.name);
        std::vector<int> others;
        for (int j : elementary)
            if (j != i && upper(layout_.items[static_cast<std::size_t>(j)].name) == u) others.push_back(j);
        std::string name = item.name;
        if (!others.empty()) {
            const std::vector<int> mine = ancestors(i);
            bool done = false;
            // Takes the nearest group whose name is not also around one of the items of the same
            // name, which keeps the qualification to a single OF.
            for (int a : mine) {
                const std::string an = upper(layout_.items[static_cast<std::size_t>(a)].name);
                bool shared = false;
                for (int j : others)
                    for (int b : ancestors(j))
                        if (upper(layout_.items[static_cast<std::size_t>(b)].name) == an) shared = true;
                if (!shared) {
                    name += " OF " + layout_.items[static_cast<std::size_t>(a)].name;
                    done = true;
                    break;
                }
            }
            // No single group tells the item apart, so all its named groups are listed except the
            // record itself, which every column shares.
            if (!done)
                for (int a : mine)
                    if (a != record_) name += " OF " + layout_.items[static_cast<std::size_t>(a)].name;
        }
        base_names_[static_cast<std::size_t>(i)] = name;
    }
    std::vector<int> subs;
    add_columns(record, 0, subs, -1, 0);
    // FILLER and other bytes without a visible item stay spaces; defaults then puts each visible
    // item's own default over them.
    blank_.assign(size_, ' ');
    defaults(record, 0, blank_.data());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        names_.push_back(columns_[c].name);
        // emplace keeps the first entry, so if two columns had equal names, the lookup would find
        // the earlier one.
        by_name_.emplace(upper(columns_[c].name), static_cast<int>(c));
    }
}

// Adds one column for each occurrence up to the maximum, so the columns are the same for every
// record whatever its count. shift is the distance that the occurrences of the outer tables add.
// subs is shared by the whole recursion, so each push needs its pop.
void RecordText::add_columns(int index, std::size_t shift, std::vector<int>& subs, int table, int occurrence) {
    const LayoutItem& item = layout_.items[static_cast<std::size_t>(index)];
    if (hidden_[static_cast<std::size_t>(index)]) return;
    const int count = item.occurs ? item.occurs_max : 1;
    for (int k = 1; k <= count; ++k) {
        // item.offset is that of the first occurrence. With a table of 5-byte entries at offset 10
        // and a child at 12, the child's second occurrence has a shift of 5 and lies at 17.
        const std::size_t s = shift + static_cast<std::size_t>(k - 1) * item.size;
        if (item.occurs) subs.push_back(k);
        // Every column inside a table with a count item carries that table and its occurrence
        // number, so a row can skip it with one comparison. Inner tables of fixed size pass the
        // outer values on.
        const int t = item.depending >= 0 ? index : table;
        const int o = item.depending >= 0 ? k : occurrence;
        if (item.children.empty()) {
            if (!item.filler())
                columns_.push_back({index, item.offset + s,
                                    base_names_[static_cast<std::size_t>(index)] + subscript_text(subs), t, o});
        } else {
            for (int c : item.children) add_columns(c, s, subs, t, o);
        }
        if (item.occurs) subs.pop_back();
    }
}

// The length with the fewest occurrences: a table at offset 10 with 5-byte entries and a minimum
// of 1 gives 15. Nothing after the table is added.
std::size_t RecordText::min_record_size() const {
    if (table_ < 0) return size_;
    const LayoutItem& t = layout_.items[static_cast<std::size_t>(table_)];
    return t.offset + t.size * static_cast<std::size_t>(t.occurs_min);
}

// Ignores case, unlike the keys of a JSON object, which json_fill compares exactly. Returns -1 for
// an unknown name.
int RecordText::column_of(const std::string& name) const {
    auto it = by_name_.find(upper(name));
    return it == by_name_.end() ? -1 : it->second;
}

// Gives the number of occurrences to read. A valid count is returned even if the record is too
// short for it, so that value() reports the missing occurrences. Otherwise the result is the
// number of whole occurrences that fit.
int RecordText::table_count(int table, const std::uint8_t* rec, std::size_t n,
                            std::vector<FieldFinding>* findings) const {
    const LayoutItem& t = layout_.items[static_cast<std::size_t>(table)];
    const LayoutItem& c = layout_.items[static_cast<std::size_t>(t.depending)];
    // With n = 27, the table at 10 and 5-byte entries, 17 / 5 gives 3 whole occurrences. The test
    // also keeps the unsigned subtraction from wrapping when the record ends before the table.
    std::size_t fit = n > t.offset ? (n - t.offset) / t.size : 0;
    fit = std::min<std::size_t>(fit, static_cast<std::size_t>(t.occurs_max));
    long long count = 0;
    // An unreadable count gets no finding here, because the count item is a value of its own and
    // is reported when it is decoded.
    if (c.offset + c.size > n || !decode_integer(c, rec + c.offset, count)) return static_cast<int>(fit);
    if (count < t.occurs_min || count > t.occurs_max) {
        if (findings)
            findings->push_back({base_names_[static_cast<std::size_t>(t.depending)], c.offset,
                                 hex_bytes(rec + c.offset, c.size),
                                 "count " + std::to_string(count) + " outside " + std::to_string(t.occurs_min) +
                                     " to " + std::to_string(t.occurs_max) + " of " +
                                     (t.filler() ? std::string("FILLER") : t.name)});
        return static_cast<int>(fit);
    }
    return static_cast<int>(count);
}

// Turns one column into text. On failure text holds the hexadecimal of the bytes that are there,
// one finding is added, and invalid tells the caller to mark the output. An item that is cut off
// by the end of the record is not decoded at all.
bool RecordText::value(const Column& c, const std::uint8_t* rec, std::size_t n, std::string& text,
                       std::vector<FieldFinding>& findings, bool& invalid) const {
    const LayoutItem& item = layout_.items[static_cast<std::size_t>(c.item)];
    invalid = false;
    if (c.offset + item.size > n) {
        const std::size_t have = c.offset < n ? n - c.offset : 0;
        // The start is held to n, so no pointer beyond the record is formed. An item that starts
        // past the end gives an empty text.
        text = hex_bytes(rec + std::min(c.offset, n), have);
        findings.push_back({c.name, c.offset, text, "past the end of the record (" + std::to_string(n) + " bytes)"});
        invalid = true;
        return false;
    }
    if (decode_field(item, rec + c.offset, text)) return true;
    text = hex_bytes(rec + c.offset, item.size);
    findings.push_back({c.name, c.offset, text, invalid_why(item)});
    invalid = true;
    return false;
}

// Passes no findings list, so that a question about one column does not report a bad count again.
bool RecordText::column_present(int i, const std::uint8_t* rec, std::size_t n) const {
    const Column& c = columns_[static_cast<std::size_t>(i)];
    if (c.offset + layout_.items[static_cast<std::size_t>(c.item)].size > n) return false;
    return c.table < 0 || c.occurrence <= table_count(c.table, rec, n, nullptr);
}

std::string RecordText::csv_header() const {
    std::string out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (i) out.push_back(',');
        append_csv_field(out, names_[i]);
    }
    out.push_back('\n');
    return out;
}

void RecordText::csv_row(const std::uint8_t* rec, std::size_t n, std::string& out,
                         std::vector<FieldFinding>& findings) const {
    // Read once per row, so a count out of range gives one finding and not one for each
    // occurrence.
    const int count = table_ >= 0 ? table_count(table_, rec, n, &findings) : 0;
    std::string text;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i) out.push_back(',');
        const Column& c = columns_[i];
        // The comma is already written, so an occurrence past the count leaves an empty field and
        // the row keeps as many fields as the header.
        if (c.table >= 0 && c.occurrence > count) continue;
        bool invalid = false;
        value(c, rec, n, text, findings, invalid);
        if (invalid) {
            out.push_back('#');
            out += text;
        } else {
            append_csv_field(out, text);
        }
    }
    out.push_back('\n');
}

// The same walk as csv_row without the output: it collects the findings that a CSV row of this
// record would give.
void RecordText::check(const std::uint8_t* rec, std::size_t n, std::vector<FieldFinding>& findings) const {
    const int count = table_ >= 0 ? table_count(table_, rec, n, &findings) : 0;
    std::string text;
    for (const Column& c : columns_) {
        if (c.table >= 0 && c.occurrence > count) continue;
        bool invalid = false;
        value(c, rec, n, text, findings, invalid);
    }
}

// Writes one occurrence of an item and calls json_group for a group, which calls back for the
// children. subs holds the subscripts without parentheses, such as "2,3", and serves only for the
// names in findings.
void RecordText::json_item(int index, std::size_t shift, const std::uint8_t* rec, std::size_t n,
                           std::string& out, std::vector<FieldFinding>& findings, const std::string& subs) const {
    const LayoutItem& item = layout_.items[static_cast<std::size_t>(index)];
    if (!item.children.empty()) {
        out.push_back('{');
        bool first = true;
        json_group(index, shift, rec, n, out, findings, subs, first);
        out.push_back('}');
        return;
    }
    // A temporary column lets value() serve JSON too. It needs no table, since json_group has
    // already limited the occurrences.
    Column c{index, item.offset + shift,
             base_names_[static_cast<std::size_t>(index)] + (subs.empty() ? "" : "(" + subs + ")"), -1, 0};
    std::string text;
    bool invalid = false;
    value(c, rec, n, text, findings, invalid);
    if (invalid) {
        out += "{\"invalid\": \"" + text + "\"}";
    } else if (item.kind == ItemKind::number) {
        // The number goes out without quotes: the codec's form has no plus sign and no leading
        // zeros, as JSON requires.
        out += text;
    } else {
        append_json_string(out, text);
    }
}

// Writes the members of a group without the braces. first is shared with the nested calls for
// FILLER groups, so that commas are right where their members join those of the group above.
void RecordText::json_group(int group, std::size_t shift, const std::uint8_t* rec, std::size_t n,
                            std::string& out, std::vector<FieldFinding>& findings, const std::string& subs,
                            bool& first) const {
    const LayoutItem& g = layout_.items[static_cast<std::size_t>(group)];
    for (int child : g.children) {
        const LayoutItem& item = layout_.items[static_cast<std::size_t>(child)];
        if (hidden_[static_cast<std::size_t>(child)]) continue;
        if (item.filler()) {
            // The named items inside a FILLER group belong to the group above.
            if (!item.children.empty() && !item.occurs) json_group(child, shift, rec, n, out, findings, subs, first);
            continue;
        }
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, item.name);
        out.push_back(':');
        if (!item.occurs) {
            json_item(child, shift, rec, n, out, findings, subs);
            continue;
        }
        // Only the occurrences that the count allows are written, so the array is as long as the
        // table in this record.
        const int count = item.depending >= 0 ? table_count(child, rec, n, &findings) : item.occurs_max;
        out.push_back('[');
        for (int k = 1; k <= count; ++k) {
            if (k > 1) out.push_back(',');
            const std::string s = subs.empty() ? std::to_string(k) : subs + "," + std::to_string(k);
            json_item(child, shift + static_cast<std::size_t>(k - 1) * item.size, rec, n, out, findings, s);
        }
        out.push_back(']');
    }
}

void RecordText::json_row(const std::uint8_t* rec, std::size_t n, std::string& out,
                          std::vector<FieldFinding>& findings) const {
    const LayoutItem& r = layout_.items[static_cast<std::size_t>(record_)];
    if (r.children.empty()) {
        // A record of one elementary item: an object with its name.
        out.push_back('{');
        append_json_string(out, r.name);
        out.push_back(':');
        json_item(record_, 0, rec, n, out, findings, "");
        out += "}\n";
        return;
    }
    out.push_back('{');
    bool first = true;
    json_group(record_, 0, rec, n, out, findings, "", first);
    out += "}\n";
}

// Fills all occurrences up to the maximum, not just those of a count, so blank_ is a full-size
// record. Hidden items are skipped, or they would overwrite the visible view of the same bytes.
void RecordText::defaults(int index, std::size_t shift, std::uint8_t* rec) const {
    const LayoutItem& item = layout_.items[static_cast<std::size_t>(index)];
    if (hidden_[static_cast<std::size_t>(index)]) return;
    const int count = item.occurs ? item.occurs_max : 1;
    for (int k = 0; k < count; ++k) {
        const std::size_t s = shift + static_cast<std::size_t>(k) * item.size;
        if (item.children.empty()) {
            if (!item.filler()) encode_default(item, rec + item.offset + s);
        } else {
            for (int c : item.children) defaults(c, s, rec);
        }
    }
}

// Derives the length from the count already encoded in rec, so it must run after the values are
// written. 0 stands for failure, with column and why set where they are given.
std::size_t RecordText::length_of(const std::uint8_t* rec, std::string* column, std::string* why) const {
    if (table_ < 0) return size_;
    const LayoutItem& t = layout_.items[static_cast<std::size_t>(table_)];
    const LayoutItem& c = layout_.items[static_cast<std::size_t>(t.depending)];
    long long count = 0;
    if (!decode_integer(c, rec + c.offset, count) || count < t.occurs_min || count > t.occurs_max) {
        if (column) *column = base_names_[static_cast<std::size_t>(t.depending)];
        if (why)
            *why = "the count is outside " + std::to_string(t.occurs_min) + " to " + std::to_string(t.occurs_max);
        return 0;
    }
    // A count of 3 with 5-byte entries from offset 10 gives 25.
    return t.offset + t.size * static_cast<std::size_t>(count);
}

// values and given need one entry for each column, in column order, and rec needs room for the
// full record size. A column that is not given keeps its default. On failure rec may be partly
// filled, and only the returned 0 tells.
std::size_t RecordText::encode_csv(const std::vector<std::string>& values, const std::vector<bool>& given,
                                   std::uint8_t* rec, std::string* column, std::string* why) const {
    std::memcpy(rec, blank_.data(), size_);
    // The count first: the occurrences past it may be empty.
    long long count = -1;
    if (table_ >= 0) {
        const LayoutItem& t = layout_.items[static_cast<std::size_t>(table_)];
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (columns_[i].item != t.depending || !given[i]) continue;
            const LayoutItem& c = layout_.items[static_cast<std::size_t>(t.depending)];
            // Encodes and reads back, so that the comparison uses the number that is really in the
            // record.
            if (!encode_field(c, values[i], rec + columns_[i].offset, why) ||
                !decode_integer(c, rec + columns_[i].offset, count)) {
                if (column) *column = columns_[i].name;
                return 0;
            }
        }
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (!given[i]) continue;
        const Column& c = columns_[i];
        const LayoutItem& item = layout_.items[static_cast<std::size_t>(c.item)];
        if (c.table >= 0 && count >= 0 && c.occurrence > count) {
            // Past the count: no room in the record for a value.
            if (values[i].empty()) continue;
            if (column) *column = c.name;
            if (why) *why = "a value past the count (" + std::to_string(count) + ") of the table";
            return 0;
        }
        const std::string& v = values[i];
        // "#HEX" of a number: bytes that the unload could not read, given back.
        if (item.kind == ItemKind::number && !v.empty() && v[0] == '#' &&
            put_hex(v.substr(1), rec + c.offset, item.size))
            continue;
        if (!encode_field(item, v, rec + c.offset, why)) {
            if (column) *column = c.name;
            return 0;
        }
    }
    return length_of(rec, column, why);
}

// Writes one occurrence, the counterpart of json_item. Groups go on to json_fill, and an
// elementary value must have the JSON type of its item. Errors name the item without subscripts.
bool RecordText::json_put(int index, std::size_t shift, const JsonValue& v, std::uint8_t* rec, std::string* column,
                          std::string* why) const {
    const LayoutItem& item = layout_.items[static_cast<std::size_t>(index)];
    if (!item.children.empty()) {
        if (v.type != JsonValue::Type::object) {
            if (column) *column = item.name;
            if (why) *why = "an object expected for a group";
            return false;
        }
        return json_fill(index, shift, v, rec, column, why);
    }
    std::uint8_t* p = rec + item.offset + shift;
    // Accepts the object that json_item writes for undecodable bytes: {"invalid": "4A4B"} restores
    // a 2-byte item exactly. It is tested before the type check, which would refuse an object
    // here.
    if (v.type == JsonValue::Type::object && v.keys.size() == 1 && v.keys[0] == "invalid" &&
        v.values[0].type == JsonValue::Type::string && put_hex(v.values[0].text, p, item.size))
        return true;
    // A number may also come as a string, because v.text holds its characters in both cases. A
    // text item takes no bare number.
    const bool number_ok = item.kind == ItemKind::number ? v.type == JsonValue::Type::number ||
                                                               v.type == JsonValue::Type::string
                                                         : v.type == JsonValue::Type::string;
    if (!number_ok) {
        if (column) *column = item.name;
        if (why) *why = item.kind == ItemKind::number ? "not a number" : "a string expected";
        return false;
    }
    if (!encode_field(item, v.text, p, why)) {
        if (column) *column = item.name;
        return false;
    }
    return true;
}

// Writes the members in the order of the object, so a repeated key is encoded again over the same
// bytes. Items that no key names keep what is in rec, which starts as the defaults.
bool RecordText::json_fill(int group, std::size_t shift, const JsonValue& object, std::uint8_t* rec,
                           std::string* column, std::string* why) const {
    const LayoutItem& g = layout_.items[static_cast<std::size_t>(group)];
    for (std::size_t m = 0; m < object.keys.size(); ++m) {
        const std::string& key = object.keys[m];
        const JsonValue& v = object.values[m];
        // The key names a child (or a child of a FILLER group).
        int found = -1;
        // The list grows during the search: the children of a FILLER group without OCCURS are
        // added at its end, matching how json_group lifts them into the group above. The loop goes
        // by index because insert can move the elements.
        std::vector<int> look(g.children.begin(), g.children.end());
        for (std::size_t k = 0; k < look.size() && found < 0; ++k) {
            const LayoutItem& c = layout_.items[static_cast<std::size_t>(look[k])];
            if (hidden_[static_cast<std::size_t>(look[k])]) continue;
            if (c.filler()) {
                if (!c.occurs) look.insert(look.end(), c.children.begin(), c.children.end());
                continue;
            }
            if (c.name == key) found = look[k];
        }
        if (found < 0) {
            if (column) *column = key;
            if (why) *why = "no such item in the copybook";
            return false;
        }
        const LayoutItem& item = layout_.items[static_cast<std::size_t>(found)];
        // null leaves the default in place, as a missing key does.
        if (v.type == JsonValue::Type::null) continue;
        if (!item.occurs) {
            if (!json_put(found, shift, v, rec, column, why)) return false;
            continue;
        }
        if (v.type != JsonValue::Type::array || v.items.size() > static_cast<std::size_t>(item.occurs_max)) {
            if (column) *column = key;
            if (why)
                *why = v.type != JsonValue::Type::array ? "an array expected"
                                                        : "more than " + std::to_string(item.occurs_max) + " occurrences";
            return false;
        }
        // Kept for encode_json, which can compare it with the count only after all members are
        // read, since the count may come later in the object than the table.
        if (found == table_) table_given_ = v.items.size();
        for (std::size_t k = 0; k < v.items.size(); ++k)
            if (!json_put(found, shift + k * item.size, v.items[k], rec, column, why)) return false;
    }
    return true;
}

// rec needs room for the full record size, as blank_ is copied whole. An empty object for a record
// of one item returns the default record.
std::size_t RecordText::encode_json(const JsonValue& object, std::uint8_t* rec, std::string* column,
                                    std::string* why) const {
    std::memcpy(rec, blank_.data(), size_);
    if (object.type != JsonValue::Type::object) {
        if (column) *column = "";
        if (why) *why = "a JSON object expected";
        return 0;
    }
    const LayoutItem& r = layout_.items[static_cast<std::size_t>(record_)];
    if (r.children.empty()) {
        for (std::size_t m = 0; m < object.keys.size(); ++m) {
            const std::string& key = object.keys[m];
            const JsonValue& v = object.values[m];
            if (key != r.name) {
                if (column) *column = key;
                if (why) *why = "no such item in the copybook";
                return 0;
            }
            if (!json_put(record_, 0, v, rec, column, why)) return 0;
        }
        return size_;
    }
    // Reset for each object, because the table's key may be missing and the number from the
    // previous record would then be compared.
    table_given_ = 0;
    if (!json_fill(record_, 0, object, rec, column, why)) return 0;
    const std::size_t length = length_of(rec, column, why);
    // Recovers the count from the length: (25 - 10) / 5 = 3. More elements than that are refused,
    // as they would lie past the returned length; with fewer, the remaining occurrences keep their
    // defaults.
    if (length > 0 && table_ >= 0) {
        const LayoutItem& t = layout_.items[static_cast<std::size_t>(table_)];
        const std::size_t count = (length - t.offset) / t.size;
        if (table_given_ > count) {
            if (column) *column = t.name;
            if (why) *why = std::to_string(table_given_) + " occurrences past the count (" + std::to_string(count) + ")";
            return 0;
        }
    }
    return length;
}

}  // namespace tessel
