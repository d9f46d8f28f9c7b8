// Record compression: a run-length encoding with short items for the three
// fill bytes of typical records (see compress.h for the items).
#include "engine/records/compress.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/storage/errors.h"
#include "engine/storage/fcb.h"

namespace tessel {

int ix_compress_factor = 70;

namespace {

// Output with a hard limit: compression is only worth keeping when the
// result is shorter than the record, so the encoder gives up as soon as the
// output would reach the record's length. That also bounds the buffer.
struct Emitter {
    std::vector<std::uint8_t>& out;
    std::size_t limit;
    bool overflow = false;

    void put(std::uint8_t b) {
        if (out.size() + 1 >= limit) {
            overflow = true;
            return;
        }
        out.push_back(b);
    }
};

bool is_fill(std::uint8_t b) { return b == 0x00 || b == 0x20 || b == 0x30; }

std::uint8_t fill_item(std::uint8_t b) {
    return b == 0x00 ? kItemZeros : b == 0x20 ? kItemSpaces : kItemDigitZeros;
}

// Emits one finished run of r bytes b. Returns false when version-2
// compression must be abandoned.
bool emit_run(int version, std::uint8_t b, int r, Emitter& e) {
    if (version >= 3 && is_fill(b)) {
        while (r >= 3) {
            int n = std::min(r, kMaxRun);
            e.put(fill_item(b));
            e.put(static_cast<std::uint8_t>(n));
            r -= n;
        }
    }
    if (version == 2 && b == kItemRun) return false;
    while (r > 3) {
        int n = std::min(r, kMaxRun);
        e.put(kItemRun);
        e.put(b);
        e.put(static_cast<std::uint8_t>(n));
        r -= n;
    }
    for (; r > 0; --r) {
        if (version >= 3 && b >= kItemEscape && b <= kItemRun) e.put(kItemEscape);
        e.put(b);
    }
    return true;
}

}  // namespace

int compress_bytes(int version, std::span<const std::uint8_t> record,
                   std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(record.size() + 30);
    Emitter e{out, record.size()};
    std::size_t i = 0;
    bool ok = true;
    while (i < record.size() && ok && !e.overflow) {
        std::uint8_t b = record[i];
        std::size_t j = i + 1;
        while (j < record.size() && record[j] == b) ++j;
        // A run longer than an int can hold cannot occur: records are at most
        // 65535 bytes.
        ok = emit_run(version, b, static_cast<int>(j - i), e);
        i = j;
    }
    if (!ok || e.overflow || out.size() >= record.size()) {
        out.assign(record.begin(), record.end());
        return static_cast<int>(record.size());
    }
    return static_cast<int>(out.size());
}

int expand_bytes(int version, std::span<const std::uint8_t> stored, int max_length,
                 std::vector<std::uint8_t>& out) {
    out.clear();
    const std::size_t max = static_cast<std::size_t>(std::max(max_length, 0));
    auto put_run = [&](std::uint8_t b, std::size_t n) {
        if (out.size() + n > max) return false;
        out.insert(out.end(), n, b);
        return true;
    };
    std::size_t i = 0;
    const std::size_t size = stored.size();
    while (i < size) {
        std::uint8_t b = stored[i];
        bool ok;
        if (b == kItemRun) {
            if (i + 3 > size) return -1;
            ok = put_run(stored[i + 1], stored[i + 2]);
            i += 3;
        } else if (version >= 3 && b >= kItemEscape && b < kItemRun) {
            if (i + 2 > size) return -1;
            std::uint8_t arg = stored[i + 1];
            switch (b) {
            case kItemEscape: ok = put_run(arg, 1); break;
            case kItemZeros: ok = put_run(0x00, arg); break;
            case kItemDigitZeros: ok = put_run(0x30, arg); break;
            default: ok = put_run(0x20, arg); break;
            }
            i += 2;
        } else {
            ok = put_run(b, 1);
            i += 1;
        }
        if (!ok) return -1;
    }
    return static_cast<int>(out.size());
}

std::vector<std::uint8_t>& compress_buffer() {
    static std::vector<std::uint8_t> buffer;
    return buffer;
}

int compress_record(const FCB& fcb, const std::uint8_t* record, int length) {
    return compress_bytes(fcb.version,
                          std::span<const std::uint8_t>(record, static_cast<std::size_t>(length)),
                          compress_buffer());
}

int decompress_record(const FCB& fcb, std::uint8_t* destination, const std::uint8_t* stored,
                      int stored_length) {
    static std::vector<std::uint8_t> expanded;
    int n = expand_bytes(fcb.version,
                         std::span<const std::uint8_t>(stored, static_cast<std::size_t>(stored_length)),
                         fcb.max_record, expanded);
    if (n <= 0) return ix_broken(85);
    std::memcpy(destination, expanded.data(), static_cast<std::size_t>(n));
    return n;
}

int compression_factor(const FCB& fcb) {
    int f = fcb.compression;
    if (fcb.version == 2 || f == 1) f = ix_compress_factor;
    if (f == 1) f = 70;
    // A compression byte above 100 (a damaged header) would size a record's
    // space below its stored length.
    return std::clamp(f, 0, 100);
}

int allocated_size(const FCB& fcb, int stored_length, int record_length) {
    int a = record_length;
    if (fcb.compression != 0) {
        // Signed on purpose: S - U is never positive, and the quotient is
        // truncated toward zero.
        a = record_length + (stored_length - record_length) * compression_factor(fcb) / 100;
    }
    a = std::max(a, stored_length);
    if (fcb.version >= 4) a = std::max(a, 6);
    else if (fcb.version == 3) a = std::max(a, 4);
    return a;
}

// ---- record scrambling: a position-dependent byte shift over the stored bytes of
// a record. The step constant is fixed for every file and record:
// kScrambleStep = 0x9E3779B9 (only its low byte, 0xB9, affects the result;
// being odd, it walks through all 256 shift values before repeating).

void scramble(std::uint8_t* bytes, std::size_t length, std::uint32_t seed) {
    std::uint32_t shift = seed;
    for (std::size_t i = 0; i < length; ++i, shift += kScrambleStep)
        bytes[i] = static_cast<std::uint8_t>(bytes[i] + (shift & 0xFF));
}

void unscramble(std::uint8_t* bytes, std::size_t length, std::uint32_t seed) {
    std::uint32_t shift = seed;
    for (std::size_t i = 0; i < length; ++i, shift += kScrambleStep)
        bytes[i] = static_cast<std::uint8_t>(bytes[i] - (shift & 0xFF));
}

}  // namespace tessel
