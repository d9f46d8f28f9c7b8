#include "support/messages.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/byte_order.h"
#include "support/util.h"

namespace tessel {

namespace {

constexpr std::uint32_t kCatalogMagic = 0x5154016D;
constexpr std::uint16_t kCatalogVersion = 0x0105;
constexpr std::uint32_t kOffsetMissing = 0xFFFFFFFF;
constexpr std::size_t kEntrySize = 6;
constexpr const char* kMissingText = "\"Message %s missing\"";

std::FILE* catalog = nullptr;

// The result ring. Fixed storage: a lookup can never fail for want of memory.
char ring[kMsgRingMax][kMsgTextSize];
int ring_size = kMsgRingMax;
int ring_last = 0;

char* next_buffer() {
    ring_last = (ring_last + 1) % ring_size;
    return ring[ring_last];
}

const char* produce(const char* format, long long a, long long b = 0) {
    char* out = next_buffer();
    std::snprintf(out, kMsgTextSize, format, a, b);
    return out;
}

const char* missing_text(int number) {
    char* out = next_buffer();
    if (number == 0) {
        std::snprintf(out, kMsgTextSize, "%s", kMissingText);
    } else {
        char hash_number[24];
        std::snprintf(hash_number, sizeof hash_number, "#%d", number);
        std::snprintf(out, kMsgTextSize, "\"Message %s missing\"", hash_number);
    }
    return out;
}

// Decodes the stored escapes of raw (length n) into out, which holds at
// least n + 1 bytes: the decoded text is never longer than the stored one.
void decode_escapes(const char* raw, std::size_t n, char* out) {
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = raw[i];
        if (c != '\\' || i + 1 == n) {
            out[o++] = c;  // a final backslash stays a backslash
            continue;
        }
        char e = raw[i + 1];
        if (e == 'n') {
            out[o++] = '\n';
            ++i;
        } else if (e == 't') {
            out[o++] = '\t';
            ++i;
        } else if (e == '"') {
            out[o++] = '"';
            ++i;
        } else if (e == '0' && i + 3 < n) {
            unsigned a = static_cast<unsigned char>(raw[i + 2]);
            unsigned b = static_cast<unsigned char>(raw[i + 3]);
            out[o++] = static_cast<char>(static_cast<unsigned char>((a - '0') * 8u + (b - '0')));
            i += 3;
        } else {
            // Any other pair, a second backslash included, and a \0 cut
            // short by the end of the string, is kept as it is; the second
            // character of the pair starts no escape of its own.
            out[o++] = c;
            out[o++] = e;
            ++i;
        }
    }
    out[o] = '\0';
}

// Reads the string at the current position of the catalog up to its zero
// byte. Keeps at most kMsgTextSize - 1 bytes in raw (when keep), skipping
// the rest. Returns the number of bytes kept, or -1 when the file ended
// before a single byte of the string.
long read_string(char* raw, bool keep) {
    std::size_t n = 0;
    int c = std::getc(catalog);
    if (c == EOF) return -1;
    while (c != EOF && c != '\0') {
        if (keep && n < kMsgTextSize - 1) raw[n++] = static_cast<char>(c);
        c = std::getc(catalog);
    }
    return static_cast<long>(n);
}

}  // namespace

void load_messages(int buffer_count, const char* variable_name, const char* default_path) {
    ring_size = buffer_count < 1 ? 1 : (buffer_count > kMsgRingMax ? kMsgRingMax : buffer_count);
    ring_last = 0;
    close_messages();

    const char* path = get_config(variable_name);
    if (path == nullptr) path = default_path;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        if (std::strcmp(path, default_path) == 0) return;
        path = default_path;
        f = std::fopen(path, "rb");
        if (f == nullptr) return;
    }

    unsigned char head[6];
    if (std::fread(head, 1, sizeof head, f) != sizeof head) {
        std::fclose(f);
        eprintf("Corrupted message file '%s'\n", path);
        return;
    }
    if (get_be32(head) != kCatalogMagic) {
        std::fclose(f);
        eprintf("Incorrect format for message file '%s'\n", path);
        return;
    }
    if (get_be16(head + 4) != kCatalogVersion) {
        std::fclose(f);
        eprintf("Incorrect version for message file '%s'\n", path);
        return;
    }
    catalog = f;
}

void close_messages() {
    if (catalog != nullptr) {
        std::fclose(catalog);
        catalog = nullptr;
    }
}

const char* msg(int number, int index, const char* default_text) {
    if (catalog == nullptr) return default_text != nullptr ? default_text : produce("#%lld", number);
    if (number <= 0) return missing_text(number);

    unsigned char entry[kEntrySize];
    long long entry_pos = static_cast<long long>(kEntrySize) * (static_cast<long long>(number) + 1);
    if (std::fseek(catalog, static_cast<long>(entry_pos), SEEK_SET) != 0 ||
        std::fread(entry, 1, sizeof entry, catalog) != sizeof entry) {
        std::clearerr(catalog);
        return default_text != nullptr ? default_text : produce("#%lld", number);
    }
    std::uint32_t offset = get_be32(entry);
    std::uint16_t count = get_be16(entry + 4);
    if (count >= 1 && (index < 0 || index >= count))
        return default_text != nullptr ? default_text : produce("#%lld,%lld", number, index);
    if (offset == kOffsetMissing) return missing_text(number);
    if (index < 0) return default_text != nullptr ? default_text : produce("#%lld,%lld", number, index);

    if (std::fseek(catalog, static_cast<long>(offset), SEEK_SET) != 0) {
        std::clearerr(catalog);
        char* out = next_buffer();
        std::snprintf(out, kMsgTextSize, "%s", kMissingText);
        return out;
    }
    char raw[kMsgTextSize];
    long n = -1;
    for (int i = 0; i <= index; ++i) {
        n = read_string(raw, i == index);
        if (n < 0) break;
    }
    std::clearerr(catalog);
    if (n < 0) {
        // The file ends before the string: the entry points nowhere useful.
        return default_text != nullptr ? default_text : produce("#%lld,%lld", number, index);
    }
    char* out = next_buffer();
    decode_escapes(raw, static_cast<std::size_t>(n), out);
    return out;
}

// ---- printf formats taken from the catalog ----

namespace {

// Appends the argument types of the conversions in format to sig, one letter
// per argument: i int, u unsigned, d double, c char, s string, p pointer,
// with the length modifier before it. Returns false for a conversion that is
// never safe from outside input (%n, positional '$', an unknown or cut-short
// conversion, a width or precision of more than four digits).
bool conversion_signature(const char* format, std::string& sig) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
        for (int part = 0; part < 2; ++part) {  // width, then precision
            if (part == 1) {
                if (*p != '.') break;
                ++p;
            }
            if (*p == '*') {
                sig += 'i';
                ++p;
                continue;
            }
            int digits = 0;
            while (*p >= '0' && *p <= '9') {
                ++p;
                ++digits;
            }
            if (digits > 4) return false;
            if (*p == '$') return false;
        }
        std::string length;
        while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) length += *p++;
        char type;
        switch (*p) {
        case 'd': case 'i': type = 'i'; break;
        case 'o': case 'u': case 'x': case 'X': type = 'u'; break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': type = 'd'; break;
        case 'c': type = 'c'; break;
        case 's': type = 's'; break;
        case 'p': type = 'p'; break;
        default: return false;  // %n, the end of the text, or anything unknown
        }
        sig += length;
        sig += type;
        sig += ';';
    }
    return true;
}

}  // namespace

const char* msg_fmt(int number, const char* default_format) {
    const char* text = msg(number, 0, default_format);
    if (text == default_format) return default_format;
    std::string want, got;
    if (!conversion_signature(default_format, want)) return default_format;
    if (!conversion_signature(text, got)) return default_format;
    // The catalog text may use the default's arguments or a leading part of
    // them (extra arguments are ignored by printf), never others.
    if (want.compare(0, got.size(), got) != 0) return default_format;
    return text;
}

void msg_printf(std::FILE* stream, int number, const char* default_format, ...) {
    const char* format = msg_fmt(number, default_format);
    va_list ap;
    va_start(ap, default_format);
    std::vfprintf(stream != nullptr ? stream : stderr, format, ap);
    va_end(ap);
}

void msg_eprintf(int number, const char* default_format, ...) {
    const char* format = msg_fmt(number, default_format);
    va_list ap;
    va_start(ap, default_format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// ---- positional formatting ----

void msg_format(char* out, std::size_t out_size, const char* text, const char* a1, const char* a2,
                const char* a3, const char* a4, const char* a5, const char* a6) {
    if (out_size == 0) return;
    const char* args[6] = {a1, a2, a3, a4, a5, a6};
    std::size_t o = 0;
    auto put = [&](char c) {
        if (o + 1 < out_size) out[o++] = c;
    };
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        char next = p[1];
        if (next >= '1' && next <= '6') {
            const char* a = args[next - '1'];
            for (const char* q = a != nullptr ? a : ""; *q != '\0'; ++q) put(*q);
            ++p;
        } else if (next == '%') {
            put('%');
            ++p;
        } else {
            put('%');  // any other '%' sequence is kept as text
        }
    }
    out[o] = '\0';
}

void msg_print(std::FILE* stream, const char* text, const char* a1, const char* a2, const char* a3,
               const char* a4, const char* a5, const char* a6) {
    char buffer[kMsgTextSize];
    msg_format(buffer, sizeof buffer, text, a1, a2, a3, a4, a5, a6);
    if (stream == nullptr) stream = stderr;
    if (buffer[0] == '#' && std::isdigit(static_cast<unsigned char>(buffer[1]))) {
        long long number = std::strtoll(buffer + 1, nullptr, 10);
        std::fprintf(stream, "Message #%lld\n", number);
        return;
    }
    std::fputs(buffer, stream);
}

void msg_eprint(const char* text, const char* a1, const char* a2, const char* a3, const char* a4,
                const char* a5, const char* a6) {
    msg_print(stderr, text, a1, a2, a3, a4, a5, a6);
}

// ---- system error texts ----

namespace {

struct ErrnoText {
    int code;
    int number;
    const char* text;
};

const ErrnoText kErrnoTexts[] = {
    {ENOENT, 705, "No such file or directory"},
    {E2BIG, 697, "Argument list too long"},
    {ENOEXEC, 706, "Exec format error"},
    {EBADF, 699, "Bad file number"},
    {ENOMEM, 39, "Not enough memory"},
    {EACCES, 281, "Permission denied"},
    {EEXIST, 702, "File exists"},
    {EXDEV, 710, "Cross-device link"},
    {EINVAL, 703, "Invalid argument"},
    {EMFILE, 704, "Too many open files"},
    {ENOSPC, 708, "No space left on device"},
    {EDOM, 701, "Math argument"},
    {ERANGE, 709, "Result too large"},
    {EDEADLK, 700, "Resource deadlock would occur"},
};

}  // namespace

const char* errno_text(int code) {
    if (code < 0) code = errno;
    for (const ErrnoText& e : kErrnoTexts) {
        if (e.code == code) return msg(e.number, 0, e.text);
    }
    // The catalog names the errors every system has; the others (an
    // input/output error, a directory where a file was expected, a
    // read-only file system) take the system's own text, so that an
    // operator reads what went wrong instead of "Unknown error".
    if (code > 0) return std::strerror(code);
    return msg(711, 0, "Unknown error");
}

void print_errno(const char* name) {
    int saved = errno;
    const char* text = errno_text(saved);
    std::fprintf(stderr, "%s: %s\n", name, text);
}

}  // namespace tessel
