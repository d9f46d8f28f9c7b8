// Fuzz target: the message catalog file. The input is the whole catalog;
// every message it has an entry for (up to a bound) is looked up at a few
// string indexes, taken as a printf format through msg_fmt and formatted
// positionally.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_common.h"
#include "support/messages.h"

namespace {

constexpr const char* kCatalog = "fuzz.msg";
constexpr long long kMaxNumber = 1200;

std::FILE* sink() {
    static std::FILE* f = std::fopen("/dev/null", "w");
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessel;
    fuzz::setup();
    fuzz::write_file(kCatalog, data, size);
    ::setenv("FUZZ_CATALOG", kCatalog, 1);
    load_messages(kMsgRingMax, "FUZZ_CATALOG", "/nonexistent/catalog");

    long long last = static_cast<long long>(size / 6);
    if (last > kMaxNumber) last = kMaxNumber;
    for (int n = 0; n <= last; ++n) {
        for (int index = -1; index < 3; ++index) {
            const char* text = msg(n, index, index == 1 ? nullptr : "default %1 %2\n");
            msg_print(sink(), text, "a", "bb", "ccc", "d", "e", "f");
        }
        std::fprintf(sink(), msg_fmt(n, "%s: File broken (code %d)\n"), "name", 6);
        msg_printf(sink(), n, "%-30s%9lld%8lld%%\n", "name", 1LL, 2LL);
        msg_printf(sink(), n, "Record #%lu is being truncated\n", 7UL);
    }
    close_messages();
    return 0;
}
