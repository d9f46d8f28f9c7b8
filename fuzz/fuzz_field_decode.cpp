// Fuzz target: the field decoder. The first byte picks an item of a fixed
// copybook (every usage); the next bytes are its content. Whatever decodes
// must encode again and decode to the same text; nothing may read past the
// item's bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "layout/copybook.h"
#include "layout/field_codec.h"

namespace {

const char* const kCopybook =
    "01 R.\n"
    " 05 A PIC 9(5).\n 05 B PIC S9(4)V99.\n 05 C PIC S9(3) SIGN LEADING.\n"
    " 05 D PIC S9(3)V9 SIGN TRAILING SEPARATE.\n 05 E PIC S9(3) SIGN LEADING SEPARATE.\n"
    " 05 F PIC S9(7)V99 COMP-3.\n 05 G PIC 9(4) COMP-3.\n 05 H PIC 9(5) COMP-6.\n"
    " 05 I PIC S9(4) COMP.\n 05 J PIC 9(9) BINARY.\n 05 K PIC S9(18) COMP.\n"
    " 05 L PIC S9(9) COMP-5.\n 05 M PIC 9(5) COMP-X.\n 05 N PIC X(3) COMP-X.\n"
    " 05 O COMP-1.\n 05 P COMP-2.\n 05 Q PIC VPP99.\n 05 S PIC 9(3)PP.\n"
    " 05 T PIC S9(3)PP COMP-3.\n 05 U PIC X(4).\n 05 V PIC ZZ9.99-.\n"
    " 05 W PIC S99V9(16) COMP-3.\n 05 X PIC 9(38).\n";

const tessel::Layout& layout() {
    static tessel::Layout l = [] {
        tessel::Layout parsed;
        if (!tessel::parse_copybook("fuzz.cpy", kCopybook, parsed, nullptr)) __builtin_trap();
        return parsed;
    }();
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::setup();
    if (size < 1) return 0;
    const tessel::Layout& l = layout();
    const tessel::LayoutItem& record = l.items[static_cast<std::size_t>(l.records[0])];
    const tessel::LayoutItem& item =
        l.items[static_cast<std::size_t>(record.children[data[0] % record.children.size()])];
    // Exactly the item's bytes, in their own allocation, so that a read
    // past them is caught.
    std::vector<std::uint8_t> bytes(item.size, 0);
    std::memcpy(bytes.data(), data + 1, std::min(item.size, size - 1));
    std::string text;
    if (!tessel::decode_field(item, bytes.data(), text)) {
        if (!text.empty()) __builtin_trap();
        return 0;
    }
    std::vector<std::uint8_t> again(item.size, 0xEE);
    std::string why;
    if (!tessel::encode_field(item, text, again.data(), &why)) __builtin_trap();
    std::string back;
    if (!tessel::decode_field(item, again.data(), back) || back != text) __builtin_trap();
    // Any text the fuzzer gives is refused or encodes to a decodable value.
    const std::string given(reinterpret_cast<const char*>(data + 1), size - 1);
    if (tessel::encode_field(item, given, again.data(), &why) && !tessel::decode_field(item, again.data(), back))
        __builtin_trap();
    return 0;
}
