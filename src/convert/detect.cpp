// Recognising a foreign indexed file from its first bytes.
//
//   RM/COBOL-85 file (the name itself)   OFFSET 0  SIZE 2  1 (big-endian)
//                                               6       4  "RMKF"
//   C-ISAM index (the name + ".idx")           0       2  FE 53
//   Micro Focus index (the name + ".idx")      0       1  30 to 3F
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "convert/convert.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace tessel {

namespace {

constexpr std::size_t kProbeBytes = 256;
constexpr std::uint16_t kRmFirstWord = 1;
constexpr std::size_t kRmMagicOffset = 6;
constexpr char kRmMagic[] = "RMKF";
constexpr std::uint16_t kCisamMagic = 0xFE53;
constexpr std::uint8_t kMicroFocusHighNibble = 3;

// Reads up to kProbeBytes of `path` into `bytes` (the rest stays zero).
// Returns false when the file does not open.
bool read_first_bytes(const std::string& path, std::uint8_t (&bytes)[kProbeBytes]) {
    std::memset(bytes, 0, sizeof bytes);
    const int fd = os_open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    (void)os_pread(fd, bytes, sizeof bytes, 0);   // a failed read leaves zeros
    os_close(fd);
    return true;
}

}  // namespace

ForeignType detect_file_type(const char* name) {
    std::uint8_t bytes[kProbeBytes];
    if (read_first_bytes(name, bytes) && get_be16(bytes) == kRmFirstWord &&
        std::memcmp(bytes + kRmMagicOffset, kRmMagic, 4) == 0)
        return ForeignType::rm85;

    if (!read_first_bytes(std::string(name) + ".idx", bytes)) return ForeignType::unknown;
    std::printf("Header word : %lx\n", static_cast<unsigned long>(get_be32(bytes)));
    if (get_be16(bytes) == kCisamMagic) return ForeignType::cisam;
    if ((bytes[0] >> 4) == kMicroFocusHighNibble) return ForeignType::micro_focus;
    return ForeignType::unknown;
}

}  // namespace tessel
