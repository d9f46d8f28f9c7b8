// Record layouts read from COBOL copybooks: the data description entries of
// a record (levels 01-49 and 77; 66 and 88 are skipped), with the size and
// offset of every item as GnuCOBOL lays them out by default.
//
// Storage of the elementary items (n = digits of the picture, 9s only; P
// positions take no storage):
//
//   DISPLAY number     n bytes, ASCII digits; an embedded sign adds 0x40 to
//                      the first (LEADING) or last (TRAILING, the default)
//                      digit of a negative value; SIGN SEPARATE adds a byte
//                      holding '+' or '-' before or after the digits
//   COMP-3 / PACKED    n / 2 + 1 bytes: a digit per nibble, high first, a
//                      leading 0 nibble when n is even, then the sign nibble
//                      (C positive, D negative, F unsigned)
//   COMP-6             (n + 1) / 2 bytes, digits only (a leading 0 nibble
//                      when n is odd)
//   COMP / COMP-4 /    big-endian two's complement (unsigned without S);
//   BINARY             1, 2, 4 or 8 bytes for 1-2, 3-4, 5-9, 10-18 digits
//   COMP-5             the same sizes, little-endian (native)
//   COMP-X             big-endian, unsigned unless S: the fewest bytes that
//                      hold n nines (PIC X(k) COMP-X: k bytes)
//   COMP-1 / COMP-2    IEEE float (4 bytes) / double (8), little-endian
//   text               PIC X, A, N (2 bytes each) and every edited picture
//                      (Z * + - CR DB . , B 0 / $ E): the picture's size
//
// SYNCHRONIZED aligns a binary or floating item to a multiple of its own
// size from the start of the record, with unnamed slack bytes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

enum class Usage {
    display,
    binary,    // COMP, COMP-4, BINARY, COMPUTATIONAL: big-endian, truncated to the picture
    native,    // COMP-5: little-endian, the whole binary range
    comp_x,    // COMP-X: big-endian, the whole binary range
    packed,    // COMP-3, PACKED-DECIMAL
    comp6,     // COMP-6: packed without a sign nibble
    float32,   // COMP-1
    float64,   // COMP-2
};

enum class ItemKind { group, number, text };

struct LayoutItem {
    int level = 0;
    std::string name;          // as written; empty for FILLER
    int parent = -1;           // index in Layout::items, -1 for a record
    std::vector<int> children;
    ItemKind kind = ItemKind::group;
    Usage usage = Usage::display;
    bool usage_given = false;
    int digits = 0;            // 9 positions
    int scale = 0;             // decimal places; negative for P positions right of the digits
    bool is_signed = false;
    bool sign_leading = false;
    bool sign_separate = false;
    bool sign_given = false;
    bool sync = false;
    std::size_t offset = 0;    // from the start of the record
    std::size_t size = 0;      // of one occurrence
    int occurs_min = 1, occurs_max = 1;   // 1, 1 without OCCURS
    bool occurs = false;
    int depending = -1;        // item holding the count of an OCCURS DEPENDING ON
    std::string depending_name;
    int redefines = -1;        // the item this one redefines
    std::string redefines_name;
    int line = 0, column = 0;  // where the entry starts
    std::string file;          // the copybook it was read from

    bool filler() const { return name.empty(); }
};

struct Layout {
    std::vector<LayoutItem> items;
    std::vector<int> records;  // the 01 and 77 items in the order written
};

// The error of a copybook that cannot be read: "file:line:col: what was
// expected", or "file: why" when the file itself cannot be read.
struct LayoutError {
    std::string text;
};

// Reads the copybook at path, with every COPY statement in it (found beside
// the copybook that names it). Fixed or free form is told from the text;
// a copybook whose first level is not 01 is the body of one record.
// Returns false with *error set when it cannot be read.
bool read_copybook(const std::string& path, Layout& layout, LayoutError* error);

// The same from text in memory (path names it in errors; COPY looks beside it).
bool parse_copybook(const std::string& path, const std::string& text, Layout& layout,
                    LayoutError* error);

// The whole size of a record item (its occurrences at their maximum).
std::size_t record_size(const Layout& layout, int record);

// The record that a file of max_size bytes per record uses: the one named
// `wanted` (case-insensitive) when it is not empty, else the first whose size
// is max_size. -1 when there is none.
int pick_record(const Layout& layout, std::size_t max_size, const std::string& wanted);

}  // namespace tessel
