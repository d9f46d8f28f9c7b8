// A look at the first bytes of a load source before loading: does it fit the
// form the options ask for? A file of length-prefixed records read as fixed
// records, or text lines read as records of another size, loads as garbage
// without any error; the load warns instead (the load still runs).
//
// What is tested, on the first kFormSample bytes and the source's size:
//   prefix chain   from offset 0, a length L with max(1, minimum) <= L <= R,
//                  then L bytes, then the next length ..., either reaching
//                  the end of the source (or a last record or prefix it
//                  cuts short) or running on for at least kChainLinks
//                  records within the sample
//   text           a line feed, no zero byte, and at most 1 in 20 bytes
//                  outside printable ASCII, tab, CR, LF and bytes from 128
//   fixed          the size is a multiple of R; a sample that reads as text
//                  fits when every line (with its line feed) is R bytes long
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "commands/transfer/sequential.h"

namespace tessel {

constexpr std::size_t kFormSample = 64 * 1024;
constexpr int kChainLinks = 4;

enum class FormDoubt {
    none,
    reads_as_prefix4,   // the bytes form a 4-byte (host order) prefix chain
    reads_as_prefix2,   // the bytes form a 2-byte big-endian prefix chain
    reads_as_text,      // the bytes are text lines
    not_multiple,       // fixed: the size is not a multiple of R
    prefix_too_long,    // prefixed: the first length is more than R
    zero_bytes,         // text: the sample holds zero bytes
    no_line_feed,       // text: no line feed in a sample longer than R
};

struct FormCheck {
    FormDoubt doubt = FormDoubt::none;
    std::uint64_t first_length = 0;   // prefix_too_long: the length read
};

// sample: the first bytes of the source (all of it when size <= its length);
// size: the source's whole size; record_size R and min_size of the file.
FormCheck check_source_form(std::span<const std::uint8_t> sample, std::uint64_t size,
                            SeqFormat asked, std::size_t record_size, std::size_t min_size);

}  // namespace tessel
