/*
 * Converts one record item between its stored bytes and plain text, in both directions, going by
 * the kind, usage, sign and scale of its LayoutItem. Decoding splits the storage into a sign and a
 * string of digits, and canonical then places the decimal point. Encoding runs the other way:
 * parse_decimal fits the text to the picture before the bytes are laid out. Text and floating
 * items take shorter paths of their own. No state is kept between calls; the caller passes a
 * pointer to the item's first byte, and a false result means the bytes or the text do not fit the
 * item.
 */
#include "layout/field_codec.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace tessel {

namespace {

// The index is the exponent, so kPowers[n] is the first value that needs more than n digits. The
// last index is 18, which is why decode_field tests digits < 19 before looking here.
constexpr std::uint64_t kPowers[] = {1ull,
                                     10ull,
                                     100ull,
                                     1000ull,
                                     10000ull,
                                     100000ull,
                                     1000000ull,
                                     10000000ull,
                                     100000000ull,
                                     1000000000ull,
                                     10000000000ull,
                                     100000000000ull,
                                     1000000000000ull,
                                     10000000000000ull,
                                     100000000000000ull,
                                     1000000000000000ull,
                                     10000000000000000ull,
                                     100000000000000000ull,
                                     1000000000000000000ull};

// The canonical text of a value given by its stored digits (most
// significant first), its sign and the item's scale.
std::string canonical(bool negative, const std::string& digits, int scale) {
    std::size_t first = digits.find_first_not_of('0');
    const bool zero = first == std::string::npos;
    std::string out;
    // A stored negative zero loses its sign, so zero has a single text for a given scale.
    if (negative && !zero) out.push_back('-');
    // P positions come back as zeros: digits "012" with scale -3 give "12000". Zero stays a plain
    // "0" without them.
    if (scale <= 0) {
        if (zero) return "0";
        out.append(digits, first, std::string::npos);
        out.append(static_cast<std::size_t>(-scale), '0');
        return out;
    }
    std::string d = digits;
    // One digit more than the scale leaves at least one place before the point: "5" with scale 3
    // becomes "0005" and comes out as "0.005".
    const std::size_t need = static_cast<std::size_t>(scale) + 1;
    if (d.size() < need) d.insert(0, need - d.size(), '0');
    const std::size_t point = d.size() - static_cast<std::size_t>(scale);
    std::size_t int_first = d.find_first_not_of('0');
    // Leading zeros of the integer part are dropped, but one is kept when nothing else stands
    // before the point. The decimals stay at full scale: "00123" with scale 2 gives "1.23", "000"
    // gives "0.00".
    if (int_first == std::string::npos || int_first >= point) out.push_back('0');
    else out.append(d, int_first, point - int_first);
    out.push_back('.');
    out.append(d, point, std::string::npos);
    return out;
}

std::string u64_text(std::uint64_t v) {
    // The largest 64-bit value has 20 digits. to_chars writes no terminator, so the string ends at
    // r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Fills digits with exactly item.digits characters, or returns false at the first byte that is
// neither a digit nor a valid sign.
bool decode_display(const LayoutItem& item, const std::uint8_t* p, bool& negative, std::string& digits) {
    const std::size_t n = static_cast<std::size_t>(item.digits);
    negative = false;
    const std::uint8_t* d = p;
    if (item.sign_separate) {
        // The separate sign takes a byte beyond the digits, so a trailing one sits at p[n] and a
        // leading one moves the digits on to p + 1.
        const std::uint8_t sign = item.sign_leading ? p[0] : p[n];
        if (sign == '-') negative = true;
        else if (sign != '+') return false;
        if (item.sign_leading) d = p + 1;
    }
    digits.assign(n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = d[i];
        // Only a signed item without a separate sign has a digit that may carry the sign. In an
        // unsigned item the same byte falls through to the digit check and is refused.
        const bool sign_byte = item.is_signed && !item.sign_separate &&
                               (item.sign_leading ? i == 0 : i + 1 == n);
        if (sign_byte) {
            // ASCII: a negative digit has 0x40 added (p..y); the overpunch
            // letters ({ A-I positive, } J-R negative) are read too.
            if (c >= 0x70 && c <= 0x79) {
                // For -123 with a trailing sign the bytes read "12s": 's' is 0x73, and taking off
                // 0x40 leaves '3'. The overpunched form "12L" gives the same result.
                negative = true;
                c = static_cast<std::uint8_t>(c - 0x40);
            } else if (c == '{') {
                c = '0';
            } else if (c >= 'A' && c <= 'I') {
                c = static_cast<std::uint8_t>('1' + (c - 'A'));
            } else if (c == '}') {
                negative = true;
                c = '0';
            } else if (c >= 'J' && c <= 'R') {
                negative = true;
                c = static_cast<std::uint8_t>('1' + (c - 'J'));
            }
        }
        // Sign bytes have been turned back into '0' to '9' by now, so one check covers every
        // position.
        if (c < '0' || c > '9') return false;
        digits[i] = static_cast<char>(c);
    }
    return true;
}

// Walks the nibbles in three runs: padding, n digits, then the sign nibble if the usage has one.
bool decode_packed(const LayoutItem& item, const std::uint8_t* p, bool& negative, std::string& digits) {
    const std::size_t n = static_cast<std::size_t>(item.digits);
    const bool has_sign = item.usage == Usage::packed;
    const std::size_t nibbles = item.size * 2;
    // Four digits of COMP-3 take 3 bytes, or 6 nibbles: 6 - 4 - 1 leaves one of padding. Three
    // digits of COMP-6 take 4 nibbles, again with one of padding.
    const std::size_t pad = nibbles - n - (has_sign ? 1 : 0);
    digits.clear();
    for (std::size_t k = 0; k < nibbles; ++k) {
        const unsigned v = k % 2 == 0 ? p[k / 2] >> 4 : p[k / 2] & 0x0F;
        if (k < pad) {
            if (v != 0) return false;   // a digit beyond the picture
        } else if (k < pad + n) {
            if (v > 9) return false;
            digits.push_back(static_cast<char>('0' + v));
        } else {
            // The sign nibble must be A to F; B and D mean negative and the other four positive. A
            // negative one is refused when the picture has no S.
            if (v < 0xA) return false;
            negative = v == 0xB || v == 0xD;
            if (negative && !item.is_signed) return false;
        }
    }
    // COMP-6 never reaches the sign branch, so the output has to be set here.
    if (!has_sign) negative = false;
    return true;
}

// The binary value of the item as sign and magnitude.
void decode_binary_raw(const LayoutItem& item, const std::uint8_t* p, bool& negative, std::uint64_t& magnitude) {
    std::uint64_t v = 0;
    const std::size_t n = item.size;
    if (item.usage == Usage::native) {
        // Starts at the last byte, the most significant one in little-endian order: bytes 34 12
        // give 0x1234.
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    }
    negative = false;
    // The top bit of the item's own width is its sign. Bytes FF FE in a signed 2-byte item are
    // extended to 64 bits, and negating that gives magnitude 2. The n < 8 test below avoids a
    // shift by 64, which is undefined.
    if (item.is_signed && n > 0 && (v >> (8 * n - 1)) & 1) {
        // Sign-extend, then take the magnitude.
        if (n < 8) v |= ~0ull << (8 * n);
        negative = true;
        // Unsigned arithmetic also covers the lowest 8-byte value, whose magnitude of 2^63 would
        // not fit a signed 64-bit integer.
        magnitude = ~v + 1;
    } else {
        magnitude = v;
    }
}

bool decode_float(const LayoutItem& item, const std::uint8_t* p, std::string& text) {
    char buf[64];
    std::to_chars_result r;
    if (item.usage == Usage::float32) {
        float f;
        std::memcpy(&f, p, sizeof f);
        // Infinities and NaN have no decimal text, so they count as undecodable.
        if (!std::isfinite(f)) return false;
        if (f == 0) f = 0;   // no negative zero
        // Without a precision, to_chars gives the shortest text that reads back to the same value.
        // Formatting as float matters: widened to double, 0.1f would print a long tail of digits.
        r = std::to_chars(buf, buf + sizeof buf, f);
    } else {
        double d;
        std::memcpy(&d, p, sizeof d);
        if (!std::isfinite(d)) return false;
        if (d == 0) d = 0;
        r = std::to_chars(buf, buf + sizeof buf, d);
    }
    text.assign(buf, r.ptr);
    return true;
}

// Always returns false, so a caller can set the reason and fail in one statement. reason may be
// null.
bool refuse(std::string* reason, const std::string& why) {
    if (reason) *reason = why;
    return false;
}

// Reads decimal text into its sign and the item's stored digits.
bool parse_decimal(const LayoutItem& item, std::string_view text, bool& negative, std::string& digits,
                   std::string* reason) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    negative = false;
    std::size_t i = 0;
    // One sign at most is taken; a second one reaches the loop below and is refused as not a
    // number.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string int_part, frac;
    bool point = false, any = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            (point ? frac : int_part).push_back(c);
            // A digit on either side of the point is enough, so "5." and ".5" pass while "." and
            // empty text do not. Exponents are refused.
            any = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return refuse(reason, "not a number");
        }
    }
    if (!any) return refuse(reason, "not a number");
    int scale = item.scale;
    if (scale < 0) {
        // P positions right of the digits: the low digits must be zeros.
        if (frac.find_first_not_of('0') != std::string::npos)
            return refuse(reason, "more decimals than the scale (0)");
        frac.clear();
        // With scale -3, "12000" is stored as "12", while "12500" is refused because its 500 falls
        // on the P positions.
        const std::size_t low = static_cast<std::size_t>(-scale);
        std::size_t first = int_part.find_first_not_of('0');
        if (first != std::string::npos) {
            if (int_part.size() < low || int_part.find_first_not_of('0', int_part.size() - low) != std::string::npos)
                return refuse(reason, "digits below the picture's lowest place (" + u64_text(low) +
                                          " P positions)");
            int_part.resize(int_part.size() - low);
        } else {
            // Zero is accepted however few digits it was written with, since it has nothing to
            // lose on the P positions.
            int_part = "0";
        }
        scale = 0;
    }
    if (frac.size() > static_cast<std::size_t>(scale))
        return refuse(reason, "more decimals than the scale (" + u64_text(static_cast<std::uint64_t>(scale)) + ")");
    // Padding the decimals to the full scale lets the point be dropped: "1.5" with scale 2 becomes
    // "150".
    frac.append(static_cast<std::size_t>(scale) - frac.size(), '0');
    std::string all = int_part + frac;
    std::size_t first = all.find_first_not_of('0');
    // Leading zeros go before the digits are counted, so "000123" still fits a three-digit
    // picture.
    all = first == std::string::npos ? std::string() : all.substr(first);
    const bool zero = all.empty();
    // This comes before the unsigned check below, so "-0" is accepted for an unsigned item and
    // stored as plain zero.
    if (zero) negative = false;
    // COMP-5 and COMP-X hold their whole binary range (checked by the caller).
    const bool whole_range = item.usage == Usage::native || item.usage == Usage::comp_x;
    if (!whole_range && item.digits > 0 && all.size() > static_cast<std::size_t>(item.digits))
        return refuse(reason, "more digits than the picture (" + u64_text(static_cast<std::uint64_t>(item.digits)) + ")");
    if (negative && !item.is_signed) return refuse(reason, "a negative value for an unsigned item");
    // DISPLAY and packed storage need one digit for each 9 of the picture, so "150" becomes
    // "00150" for five digits. COMP-5 and COMP-X keep just the digits they have.
    const std::size_t width = item.digits > 0 && !whole_range ? static_cast<std::size_t>(item.digits) : all.size();
    digits = std::string(width - all.size(), '0') + all;
    if (digits.empty()) digits = "0";
    return true;
}

// Expects the digits already padded by parse_decimal. A signed four-digit COMP-3 item holding -123
// gets "0123" and is written as 00 12 3D.
void put_packed(const LayoutItem& item, const std::string& digits, bool negative, std::uint8_t* p) {
    const bool has_sign = item.usage == Usage::packed;
    const std::size_t nibbles = item.size * 2;
    const std::size_t n = digits.size();
    const std::size_t pad = nibbles - n - (has_sign ? 1 : 0);
    // The nibbles are ORed in below, two to a byte, so the bytes must start at zero.
    std::memset(p, 0, item.size);
    for (std::size_t k = 0; k < nibbles; ++k) {
        unsigned v = 0;
        if (k < pad) v = 0;
        else if (k < pad + n) v = static_cast<unsigned>(digits[k - pad] - '0');
        else v = item.is_signed ? (negative ? 0xD : 0xC) : 0xF;
        p[k / 2] = static_cast<std::uint8_t>(p[k / 2] | (k % 2 == 0 ? v << 4 : v));
    }
}

}  // namespace

std::string hex_bytes(const std::uint8_t* p, std::size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHex[p[i] >> 4]);
        out.push_back(kHex[p[i] & 0x0F]);
    }
    return out;
}

// text is cleared first and stays empty when the bytes cannot be decoded. Calls nothing that
// writes to p.
bool decode_field(const LayoutItem& item, const std::uint8_t* p, std::string& text) {
    text.clear();
    if (item.kind == ItemKind::text) {
        // Only trailing spaces are dropped, the ones encode_field pads with; an all-space field
        // gives empty text.
        std::size_t n = item.size;
        while (n > 0 && p[n - 1] == ' ') --n;
        text.assign(reinterpret_cast<const char*>(p), n);
        return true;
    }
    bool negative = false;
    std::string digits;
    switch (item.usage) {
    case Usage::display:
        if (!decode_display(item, p, negative, digits)) return false;
        break;
    case Usage::packed:
    case Usage::comp6:
        if (!decode_packed(item, p, negative, digits)) return false;
        break;
    case Usage::binary:
    case Usage::native:
    case Usage::comp_x: {
        // COMP with four digits takes 2 bytes, which can hold 32767, but any magnitude of 10000 or
        // more is refused.
        std::uint64_t magnitude = 0;
        decode_binary_raw(item, p, negative, magnitude);
        // COMP and BINARY hold no more than the picture's digits; COMP-5
        // and COMP-X their whole binary range.
        if (item.usage == Usage::binary && item.digits < 19 &&
            magnitude >= kPowers[static_cast<std::size_t>(item.digits)])
            return false;
        digits = u64_text(magnitude);
        break;
    }
    case Usage::float32:
    case Usage::float64:
        // The float text already has its own point and sign, so it skips canonical and the item's
        // scale.
        return decode_float(item, p, text);
    }
    text = canonical(negative, digits, item.scale);
    return true;
}

// Uses the decoded text, so every integer usage is covered. value is meaningful only when the
// result is true: a fractional float parses in part and then fails the end check.
bool decode_integer(const LayoutItem& item, const std::uint8_t* p, long long& value) {
    std::string text;
    if (item.kind != ItemKind::number || item.scale != 0 || !decode_field(item, p, text)) return false;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// All checks are made before the first byte is written, so a refused text leaves the field as it
// was.
bool encode_field(const LayoutItem& item, std::string_view text, std::uint8_t* p, std::string* reason) {
    if (item.kind == ItemKind::text) {
        if (text.size() > item.size)
            return refuse(reason, "longer than the field (" + u64_text(item.size) + " bytes)");
        std::memcpy(p, text.data(), text.size());
        std::memset(p + text.size(), ' ', item.size - text.size());
        return true;
    }
    if (item.usage == Usage::float32 || item.usage == Usage::float64) {
        std::string_view t = text;
        while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
        while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
        // from_chars does not accept a leading plus, so it is removed here.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        const char* end = t.data() + t.size();
        if (item.usage == Usage::float32) {
            float f = 0;
            auto r = std::from_chars(t.data(), end, f);
            // Requiring r.ptr to reach the end refuses trailing characters, and isfinite refuses
            // "inf" and "nan", which from_chars would accept.
            if (t.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(f))
                return refuse(reason, "not a number");
            std::memcpy(p, &f, sizeof f);
        } else {
            double d = 0;
            auto r = std::from_chars(t.data(), end, d);
            if (t.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(d))
                return refuse(reason, "not a number");
            std::memcpy(p, &d, sizeof d);
        }
        return true;
    }
    bool negative = false;
    std::string digits;
    if (!parse_decimal(item, text, negative, digits, reason)) return false;
    switch (item.usage) {
    case Usage::display: {
        const std::size_t n = digits.size();
        std::uint8_t* d = p;
        if (item.sign_separate) {
            if (item.sign_leading) {
                p[0] = negative ? '-' : '+';
                d = p + 1;
            } else {
                p[n] = negative ? '-' : '+';
            }
        }
        std::memcpy(d, digits.data(), n);
        if (item.is_signed && !item.sign_separate && negative) {
            // Only a negative value marks its digit: the '3' (0x33) of -123 becomes 's' (0x73).
            // Positive values keep plain digits.
            std::uint8_t& s = item.sign_leading ? d[0] : d[n - 1];
            s = static_cast<std::uint8_t>(s + 0x40);
        }
        return true;
    }
    case Usage::packed:
    case Usage::comp6:
        put_packed(item, digits, negative, p);
        return true;
    case Usage::binary:
    case Usage::native:
    case Usage::comp_x: {
        // No 64-bit value has more than 20 digits. A 20-digit one can still be too large, and
        // from_chars reports that.
        if (digits.size() > 20) return refuse(reason, "too large for the field");
        std::uint64_t m = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), m);
        if (r.ec != std::errc()) return refuse(reason, "too large for the field");
        const std::size_t n = item.size;
        // The largest unsigned value of n bytes, 65535 for two. Eight bytes are handled apart
        // because shifting by 64 is undefined.
        const std::uint64_t limit = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
        if (item.is_signed) {
            // Two's complement reaches one further below zero than above: two bytes hold -32768 to
            // 32767.
            const std::uint64_t max_pos = limit >> 1;
            if ((!negative && m > max_pos) || (negative && m > max_pos + 1))
                return refuse(reason, "too large for the field");
        } else if (m > limit) {
            return refuse(reason, "too large for the field");
        }
        // Negating in 64 bits and keeping the low n bytes gives the narrower two's complement: -2
        // in two bytes is FFFE.
        const std::uint64_t v = negative ? ~m + 1 : m;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t byte = static_cast<std::uint8_t>(v >> (8 * i));
            if (item.usage == Usage::native) p[i] = byte;
            else p[n - 1 - i] = byte;
        }
        return true;
    }
    default:
        return refuse(reason, "not a number");
    }
}

// Writes the starting value of an item: spaces for text, zero for a number.
void encode_default(const LayoutItem& item, std::uint8_t* p) {
    if (item.kind == ItemKind::text) {
        std::memset(p, ' ', item.size);
        return;
    }
    if (item.usage == Usage::float32 || item.usage == Usage::float64) {
        std::memset(p, 0, item.size);
        return;
    }
    // Zero bytes would not do for every usage: DISPLAY needs '0' characters and perhaps a '+', and
    // COMP-3 a sign nibble, so zero goes through the normal encoder.
    encode_field(item, "0", p, nullptr);
}

}  // namespace tessel
