// Shared by the convert reader targets: splits an input into two files and
// drives a reader from open to the end, checking what it delivers.
//
//   OFFSET 0  SIZE 2  length L of the first file, big-endian
//          2       L  the first file
//        2+L    rest  the second file
// An L beyond the input makes the whole rest the first file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert/convert.h"
#include "fuzz_common.h"

namespace fuzz {

// Where the record bytes are summed into, so that their reads are not dropped.
inline volatile unsigned record_sum = 0;

inline void write_pair(const std::uint8_t* data, std::size_t size, const char* first,
                       const char* second) {
    std::size_t length = size >= 2 ? (std::size_t{data[0]} << 8 | data[1]) : 0;
    const std::uint8_t* p = size >= 2 ? data + 2 : data;
    std::size_t rest = size >= 2 ? size - 2 : size;
    if (length > rest) length = rest;
    write_file(first, p, length);
    if (second == nullptr) return;
    write_file(second, p + length, rest - length);
}

// Opens `name` with `reader` and reads every record. A description outside
// what make_converted_file accepts, a record whose length is outside the
// description's sizes, or more records than `limit` is a fault.
inline void read_through(tessel::ForeignReader& reader, const char* name, long long limit) {
    using namespace tessel;
    ConversionDescription d;
    if (!reader.open(name, d)) return;
    if (d.record_size < 1 || d.key_count < 1 || d.key_count > kMaxConvertKeys) __builtin_trap();
    if (d.max_record_size != 0 && d.max_record_size < d.record_size) __builtin_trap();
    const int largest = d.max_record_size != 0 ? d.max_record_size : d.record_size;
    long long count = 0;
    unsigned sum = 0;
    for (;;) {
        const std::uint8_t* record = nullptr;
        int length = -1;
        const ReadResult r = reader.next(record, length);
        if (r != ReadResult::record) break;
        if (++count > limit) __builtin_trap();
        if (length == 0) {
            length = d.record_size;
        } else if (length < d.record_size || length > largest) {
            __builtin_trap();
        }
        if (record == nullptr) __builtin_trap();
        // Every byte of the record must be readable (the sanitizer sees to that).
        for (int i = 0; i < length; ++i) sum += record[i];
    }
    (void)reader.complete(count);
    reader.close();
    record_sum = record_sum + sum;
}

}  // namespace fuzz
