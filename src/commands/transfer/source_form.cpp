/*
 * Guesses from a sample whether a source has another form than the one asked for, and returns at
 * most one doubt. check_source_form() first gathers the evidence, the two prefix chains and the
 * text test, then weighs it according to the form asked for. The order of the tests within a case
 * decides which doubt is reported when several would fit. Nothing is kept between calls.
 */
#include "commands/transfer/source_form.h"

#include <algorithm>
#include <cstring>

#include "support/byte_order.h"

namespace tessel {

namespace {

bool prefix_chain(std::span<const std::uint8_t> sample, std::uint64_t size, std::size_t width,
                  std::size_t record_size, std::size_t min_size) {
    // A zero length is refused even when the minimum is 0; otherwise a run of zero bytes would
    // pass as a chain of empty records.
    const std::uint64_t low = std::max<std::size_t>(min_size, 1);
    std::uint64_t at = 0;
    int links = 0;
    while (at + width <= sample.size()) {
        std::uint64_t length;
        if (width == 4) {
            std::uint32_t host;
            std::memcpy(&host, sample.data() + at, sizeof host);   // host byte order
            length = host;
        } else {
            length = get_be16(sample.data() + at);
        }
        if (length < low || length > record_size) return false;
        // Only prefixes are read, so a record may reach past the sample. With width 4 and length
        // 100, the next prefix is expected at 104.
        at += width + length;
        ++links;
        if (at == size) return true;
        // The source may end inside a last record (the load drops it).
        if (at > size) return links > 1;
    }
    // The next prefix is not wholly in the sample. Four links are enough; fewer count only when
    // the source itself ends inside that prefix, as with size 106 and the next prefix at 104.
    return links >= kChainLinks || (at + width > size && at <= size && links > 0);
}

bool looks_like_text(std::span<const std::uint8_t> sample) {
    if (std::find(sample.begin(), sample.end(), std::uint8_t{10}) == sample.end()) return false;
    std::size_t odd = 0;
    for (std::uint8_t byte : sample) {
        if (byte == 0) return false;
        if (byte < 32 && byte != 9 && byte != 10 && byte != 13 && byte != 12) ++odd;
        if (byte == 127) ++odd;
    }
    // At most 5 percent: a sample of 1000 bytes may hold 50 odd ones.
    return odd * 20 <= sample.size();
}

// Every line of the sample, with its line feed, is R bytes long.
bool lines_of_record_size(std::span<const std::uint8_t> sample, std::size_t record_size) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        if (sample[i] != 10) continue;
        // With R 80, line feeds at 79 and 159 fit. Bytes after the last line feed are not judged,
        // since the sample may cut a line.
        if (i + 1 - start != record_size) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace

FormCheck check_source_form(std::span<const std::uint8_t> sample, std::uint64_t size,
                            SeqFormat asked, std::size_t record_size, std::size_t min_size) {
    FormCheck check;
    // Also keeps the remainder by record_size below from dividing by zero.
    if (record_size == 0 || size == 0) return check;
    const bool chain4 = asked != SeqFormat::prefix4 && prefix_chain(sample, size, 4, record_size, min_size);
    const bool chain2 = asked != SeqFormat::prefix2 && prefix_chain(sample, size, 2, record_size, min_size);
    const bool text = looks_like_text(sample);
    switch (asked) {
    case SeqFormat::fixed:
        if (chain4) check.doubt = FormDoubt::reads_as_prefix4;
        else if (chain2) check.doubt = FormDoubt::reads_as_prefix2;
        else if (text && !lines_of_record_size(sample, record_size)) check.doubt = FormDoubt::reads_as_text;
        else if (size % record_size != 0) check.doubt = FormDoubt::not_multiple;
        break;
    case SeqFormat::prefix4:
    case SeqFormat::prefix2: {
        const std::size_t width = asked == SeqFormat::prefix4 ? 4 : 2;
        // The form asked for wins when its own chain holds, even if the other width forms one too.
        if (prefix_chain(sample, size, width, record_size, min_size)) break;
        if (chain4) check.doubt = FormDoubt::reads_as_prefix4;
        else if (chain2) check.doubt = FormDoubt::reads_as_prefix2;
        else if (text) check.doubt = FormDoubt::reads_as_text;
        else if (sample.size() >= width) {
            std::uint64_t first;
            if (width == 4) {
                std::uint32_t host;
                std::memcpy(&host, sample.data(), sizeof host);
                first = host;
            } else {
                first = get_be16(sample.data());
            }
            // A chain of long records can leave the sample before its fourth link, so a failed
            // chain alone raises no doubt; a first length above R does.
            if (first > record_size) {
                check.doubt = FormDoubt::prefix_too_long;
                check.first_length = first;
            }
        }
        break;
    }
    case SeqFormat::text:
        // The chains are consulted only once a zero byte has shown up, so a sample without one is
        // never reported as prefixed here.
        if (std::find(sample.begin(), sample.end(), std::uint8_t{0}) != sample.end()) {
            check.doubt = chain4 ? FormDoubt::reads_as_prefix4
                        : chain2 ? FormDoubt::reads_as_prefix2
                                 : FormDoubt::zero_bytes;
        } else if (std::find(sample.begin(), sample.end(), std::uint8_t{10}) == sample.end() &&
                   sample.size() > record_size) {
            check.doubt = FormDoubt::no_line_feed;
        }
        break;
    }
    return check;
}

}  // namespace tessel
