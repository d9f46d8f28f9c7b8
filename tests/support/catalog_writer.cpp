/*
 * Collects message entries and turns them into a catalog image only when the bytes are asked for.
 * The setters return the object itself so that calls chain, and writing to disk goes through the
 * same image building. Nothing is validated, which lets tests produce wrong headers, false counts
 * and wild offsets on purpose.
 */
#include "support/catalog_writer.h"

#include <algorithm>
#include <map>

#include "harness/temp_dir.h"

namespace testing_support {

namespace {

// Overwrites bytes already in out, highest byte first, so at + width must lie inside it: 30 in
// width 4 becomes 00 00 00 1E.
void put_be(std::string& out, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        out[at + i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFF);
}

}  // namespace

CatalogWriter& CatalogWriter::add(int number, std::vector<std::string> stored, int count) {
    // Taken before stored is moved from. An explicit 0 is kept, so an entry can claim no strings
    // and still have some.
    int n = count < 0 ? static_cast<int>(stored.size()) : count;
    messages_.push_back({number, std::move(stored), n, false, 0});
    return *this;
}

CatalogWriter& CatalogWriter::entry(int number, std::uint32_t offset, std::uint16_t count) {
    messages_.push_back({number, {}, count, true, offset});
    return *this;
}

CatalogWriter& CatalogWriter::tail(std::string bytes) {
    tail_ = std::move(bytes);
    return *this;
}

CatalogWriter& CatalogWriter::magic(std::uint32_t value) {
    magic_ = value;
    return *this;
}

CatalogWriter& CatalogWriter::version(std::uint16_t value) {
    version_ = value;
    return *this;
}

std::string CatalogWriter::bytes() const {
    int highest = 0;
    for (const Message& m : messages_) highest = std::max(highest, m.number);
    // The last entry starts at 6 * (highest + 1) and is 6 bytes long: highest 3 gives 30, where
    // the first string begins.
    std::size_t table_end = 6 * (static_cast<std::size_t>(highest) + 1) + 6;
    std::string out(table_end, '\0');
    put_be(out, 0, magic_, 4);
    put_be(out, 4, version_, 2);
    for (int n = 1; n <= highest; ++n) put_be(out, 6 * (n + 1), 0xFFFFFFFF, 4);
    for (const Message& m : messages_) {
        std::size_t at = 6 * (static_cast<std::size_t>(m.number) + 1);
        // Read before this message's strings are appended. A message without strings therefore
        // points at whatever comes next, the tail if it is the last one.
        std::uint32_t offset = m.raw ? m.offset : static_cast<std::uint32_t>(out.size());
        put_be(out, at, offset, 4);
        put_be(out, at + 4, static_cast<std::uint16_t>(m.count), 2);
        for (const std::string& s : m.stored) {
            out += s;
            out += '\0';
        }
    }
    return out + tail_;
}

void CatalogWriter::write(const std::string& path) const { write_file(path, bytes()); }

std::string catalog_escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c < 32) {
            // Two octal digits are enough below 32: byte 27 gives 3 and 3, hence \033. A backslash
            // in text is passed through unescaped.
            out += "\\0";
            out += static_cast<char>('0' + c / 8);
            out += static_cast<char>('0' + c % 8);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace testing_support
