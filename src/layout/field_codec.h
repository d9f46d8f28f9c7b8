// The values of the elementary items of a record layout as text, and back.
//
// Numbers are exact decimal text, never read through floating point:
// "-" for a negative value (no "+"), the integer part without leading zeros
// ("0" when it is zero), and when the item has decimal places a "." and
// exactly that many digits. P positions right of the digits give trailing
// zeros (PIC 9(3)PP: digits 123 are 12300), P positions left of them leading
// zeros of the fraction (PIC VPP99: digits 12 are 0.0012). A negative zero is
// written as zero. COMP-1 and COMP-2 give the shortest text that reads back
// as the same float or double.
//
// Text items are their bytes with trailing spaces removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "layout/copybook.h"

namespace tessel {

// The text of an elementary item whose bytes start at p (item.size of
// them). Returns false, with text empty, when the bytes are no valid value
// of the item: a byte that is no digit (spaces too) or no sign in a DISPLAY
// number, a digit nibble above 9 or a sign nibble below A in COMP-3, a pad
// nibble that is not 0, a COMP or BINARY value past the picture's digits, a
// COMP-1 or COMP-2 that is no finite number.
bool decode_field(const LayoutItem& item, const std::uint8_t* p, std::string& text);

// The whole integer value of an integer item (an OCCURS DEPENDING ON
// count). false when its bytes are invalid or it does not fit 64 bits.
bool decode_integer(const LayoutItem& item, const std::uint8_t* p, long long& value);

// Writes text as the value of an elementary item at p (item.size bytes).
// Numbers take an optional sign, digits and an optional point with digits
// (COMP-1 and COMP-2 also an exponent). Returns false with *reason set when
// the value does not fit: more digits than the picture, more decimals than
// the scale, a text longer than the field, not a number for a number, a
// negative value for an unsigned item. Nothing is written then.
bool encode_field(const LayoutItem& item, std::string_view text, std::uint8_t* p, std::string* reason);

// The item's value when a load gives none: spaces for text, zero for numbers.
void encode_default(const LayoutItem& item, std::uint8_t* p);

// Upper-case hexadecimal of n bytes ("4A4B").
std::string hex_bytes(const std::uint8_t* p, std::size_t n);

}  // namespace tessel
