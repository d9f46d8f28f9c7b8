// Message catalog: every user-visible text is fetched by number, with a
// built-in default used when there is no catalog or it lacks the number.
//
// Catalog file (all integers big-endian):
//
//   OFFSET        SIZE  FIELD
//      0            4   magic 51 54 01 6D
//      4            2   format version 0x0105
//   6 * (N + 1)     6   index entry of message N (N >= 1):
//                         +0  4  offset of the first string, 0xFFFFFFFF = missing
//                         +4  2  count of strings (0 = no bound on the index)
//
// The strings of a message follow one another from its offset, each ended by
// a zero byte, at most 1024 bytes with it. Stored escapes: \n, \t, \", \0ab
// (one byte (a-'0')*8 + (b-'0')); a final backslash stays a backslash; any
// other backslash pair (two backslashes too) is kept as it is, and its
// second character starts no escape.
//
// Texts produced by msg() live in a ring of result buffers and stay valid
// until ten further texts have been produced. A default text handed back is
// the caller's own pointer.
//
// USING CATALOG TEXTS WITH printf: a catalog is outside input. Never pass a
// msg() result as a printf format. Either use the positional form
// (msg_print / msg_eprint with %1..%6, which never interprets other
// conversions), or take the format from msg_fmt(number, default_format),
// which returns the catalog text only when its conversions are exactly those
// of the default (same order, same types, no %n), and the default otherwise:
//
//     std::fprintf(stderr, msg_fmt(291, "%s: File broken (code %d)\n"), name, code);
//     msg_eprintf(291, "%s: File broken (code %d)\n", name, code);
#pragma once

#include <cstddef>
#include <cstdio>

namespace tessel {

constexpr std::size_t kMsgTextSize = 1024;   // result buffers and formatted texts
constexpr int kMsgRingMax = 10;

// Opens and validates the catalog named by the environment variable
// variable_name, falling back to default_path. Reports a short file, a wrong
// magic or a wrong version on standard error and then runs with defaults.
void load_messages(int buffer_count, const char* variable_name, const char* default_path);

// Closes the catalog file if one is open.
void close_messages();

// Looks up string index of message number. Returns default_text when there
// is no catalog, no entry or the index is past the entry's count; "#N" or
// "#N,I" when there is no default; the missing-message text ("Message #N
// missing" in double quotes) when the catalog marks the number missing.
const char* msg(int number, int index = 0, const char* default_text = nullptr);

// A printf format for message number: the catalog text when its conversions
// match default_format's exactly, otherwise default_format.
const char* msg_fmt(int number, const char* default_format);

// Formats the message's printf format (see msg_fmt) to stream / stderr.
void msg_printf(std::FILE* stream, int number, const char* default_format, ...)
    __attribute__((format(printf, 3, 4)));
void msg_eprintf(int number, const char* default_format, ...) __attribute__((format(printf, 2, 3)));

// Positional formatting: %1..%6 are replaced by a1..a6, "%%" gives one '%',
// any other '%' sequence is copied unchanged. The result, cut to fit, is
// written to out (out_size bytes including the zero byte).
void msg_format(char* out, std::size_t out_size, const char* text, const char* a1 = "",
                const char* a2 = "", const char* a3 = "", const char* a4 = "", const char* a5 = "",
                const char* a6 = "");

// Formats text with msg_format (at most 1023 characters) and writes it to
// stream (stderr when nullptr). A result shaped like a lookup fallback ("#"
// and a number) is written as "Message #N\n".
void msg_print(std::FILE* stream, const char* text, const char* a1 = "", const char* a2 = "",
               const char* a3 = "", const char* a4 = "", const char* a5 = "", const char* a6 = "");
void msg_eprint(const char* text, const char* a1 = "", const char* a2 = "", const char* a3 = "",
                const char* a4 = "", const char* a5 = "", const char* a6 = "");

// The message text for a system error number (errno); a negative code means
// the current errno.
const char* errno_text(int code);

// Writes "name: <text of the current errno>\n" to standard error.
void print_errno(const char* name);

}  // namespace tessel
