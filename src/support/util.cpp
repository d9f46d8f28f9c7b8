/*
 * Plain loops and thin wrappers round the C library; the static buffer in version_string is the
 * only state kept here between calls.
 */
#include "support/util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessel {

int mem_compare(const void* a, const void* b, std::size_t n) {
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    }
    return 0;
}

void copy_backward(void* destination, const void* source, std::size_t n) {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    // Counting down before the copy makes n the index, so n == 0 touches nothing. With a
    // destination below an overlapping source this order would overwrite bytes not yet read.
    while (n > 0) {
        --n;
        d[n] = s[n];
    }
}

const char* base_name(const char* path) {
    if (path == nullptr) return nullptr;
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        // A trailing separator leaves base on the zero byte, so "dir/" gives an empty string and
        // not "dir".
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    }
    return base;
}

const char* version_string(const char* release, const char* suffix) {
    static char text[128];
    if (suffix != nullptr && suffix[0] != '\0')
        std::snprintf(text, sizeof text, "%s %s", release, suffix);
    else
        std::snprintf(text, sizeof text, "%s", release);
    return text;
}

namespace {
int digit_value(char c) { return c >= '0' && c <= '9' ? c - '0' : 0; }
}  // namespace

void add_decimal(char* destination, const char* source, int width) {
    for (int p = width - 1; p >= 0; --p) {
        int s = digit_value(destination[p]) + digit_value(source[p]);
        if (s <= 9) {
            destination[p] = static_cast<char>('0' + s);
            continue;
        }
        destination[p] = static_cast<char>('0' + (s - 10));
        // The carry goes straight into destination, where the digits to the left have yet to be
        // added, so later steps pick it up. "199" + "001": the last digit becomes 0, the middle 9
        // turns to 0 and passes the carry on, the 1 becomes 2 and stops it, giving "200".
        for (int q = p - 1; q >= 0; --q) {
            if (destination[q] == '9') {
                destination[q] = '0';
                continue;
            }
            destination[q] = static_cast<char>('0' + digit_value(destination[q]) + 1);
            break;
        }
    }
}

const char* get_config(const char* name) { return std::getenv(name); }

void eprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

void eputs(const char* text) { std::fputs(text, stderr); }

}  // namespace tessel
