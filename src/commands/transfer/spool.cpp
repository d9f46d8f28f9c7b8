// Spool volumes of rebuild: the writer, the reader and their volume
// dialogues (layout: spool.h).
#include "commands/transfer/spool.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "commands/frontend.h"
#include "commands/options.h"
#include "commands/transfer/spool_mark.h"
#include "platform/os_file.h"
#include "support/byte_order.h"
#include "support/messages.h"
#include "support/util.h"

namespace tessel {

namespace {

struct SpoolState {
    std::string name;
    int fd = -1;                  // the open volume, or -1
    bool writing = false;         // the open volume is being written
    int volume = 0;               // number of the current volume
    std::int64_t transferred = 0; // bytes moved on the current volume
    std::uint32_t identity = 0;
    SpoolOrigin origin;           // written into every volume
    SpoolOrigin volume_origin;    // of the last volume opened for reading
    std::int64_t max_volume = kSpoolDefaultMaxVolume;
    std::array<std::uint8_t, kSpoolUnit> buffer{};
    std::size_t pos = 0;          // writing: bytes buffered; reading: next byte
    std::size_t end = 0;          // reading: end of the bytes read
};

SpoolState g;

// A failure that ends the spool's work (not a refused volume, after which
// the question is asked again): the exit status rises to 255.
void failed() { raise_exit_status(255); }

// The same after writing the system error of the spool name.
void failed_errno() {
    print_errno(g.name.c_str());
    failed();
}

// The limited transfer: n cut to the room left on the volume; the count of
// transferred bytes rises by the cut amount.
std::size_t limited(std::size_t n) {
    const std::int64_t room = std::max<std::int64_t>(g.max_volume - g.transferred, 0);
    const std::size_t cut = static_cast<std::int64_t>(n) > room ? static_cast<std::size_t>(room) : n;
    g.transferred += static_cast<std::int64_t>(cut);
    return cut;
}

// True when the header in `head` (at least 10 bytes) carries the magic letters.
bool magic_right(const std::uint8_t* head) {
    return head[kSpoolMagicAt] == 'T' && head[kSpoolMagicAt + 3] == 'L';
}

// "Type 'Y' to continue, 'N' to abort: " until yes (1) or no (0, after
// message 446).
bool continue_or_abort() {
    if (ask_yes_no(msg(445, 0, "Type 'Y' to continue, 'N' to abort: "), 0, -1) == 1) return true;
    eputs(msg(446, 0, "*** Aborted ***\n"));
    return false;
}

// True when the medium at the spool name already holds a volume of this
// spool (so writing there would destroy spooled records).
bool holds_this_spool() {
    const int fd = os_open(g.name.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::array<std::uint8_t, kSpoolPeekSize> head{};
    const long got = os_read(fd, head.data(), head.size());
    os_close(fd);
    return got >= static_cast<long>(kSpoolIdentityAt + 4) && magic_right(head.data()) &&
           get_be32(head.data() + kSpoolIdentityAt) == g.identity;
}

constexpr std::size_t kOriginFixed = 34;   // "FROM" up to the name length

std::uint32_t fnv1a(const std::uint8_t* bytes, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
    put_be32(p, static_cast<std::uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<std::uint32_t>(v));
}

std::uint64_t get_be64(const std::uint8_t* p) {
    return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}

// Puts the origin into a header block (nothing when it has no name or one
// too long to record).
void put_origin(std::uint8_t* header, const SpoolOrigin& o) {
    const std::size_t n = o.name.size();
    if (n == 0 || n > kSpoolOriginNameMax) return;
    std::uint8_t* p = header + kSpoolOriginAt;
    std::memcpy(p, "FROM", 4);
    put_be64(p + 4, o.device);
    put_be64(p + 12, o.inode);
    put_be64(p + 20, o.size);
    put_be32(p + 28, o.update_counter);
    put_be16(p + 32, static_cast<std::uint16_t>(n));
    std::memcpy(p + kOriginFixed, o.name.data(), n);
    put_be32(p + kOriginFixed + n, fnv1a(p, kOriginFixed + n));
}

// The origin in the first `size` bytes of a header block; none (an empty
// name) when the bytes are missing, do not add up or make no name.
SpoolOrigin get_origin(const std::uint8_t* header, std::size_t size) {
    SpoolOrigin o;
    const std::uint8_t* p = header + kSpoolOriginAt;
    if (size < kSpoolOriginAt + kOriginFixed + 4 || std::memcmp(p, "FROM", 4) != 0) return o;
    const std::size_t n = get_be16(p + 32);
    if (n == 0 || n > kSpoolOriginNameMax || kSpoolOriginAt + kOriginFixed + n + 4 > size ||
        get_be32(p + kOriginFixed + n) != fnv1a(p, kOriginFixed + n) ||
        std::memchr(p + kOriginFixed, '\0', n) != nullptr)
        return o;
    o.device = get_be64(p + 4);
    o.inode = get_be64(p + 12);
    o.size = get_be64(p + 20);
    o.update_counter = get_be32(p + 28);
    o.name.assign(reinterpret_cast<const char*>(p + kOriginFixed), n);
    return o;
}

// True (after message 880) when the medium at the spool name holds a volume
// of a spool whose file is being filled from it.
bool holds_pending_spool() {
    std::uint32_t identity = 0;
    int volume = 0;
    SpoolOrigin origin;
    SpoolMark mark;
    if (spool_peek(g.name.c_str(), &identity, &volume, &origin) != 1 ||
        !spool_fill_pending(origin, identity, mark))
        return false;
    msg_eprint(msg(880, 0, "%1: that volume belongs to the spool that %2 is being filled from; it is not "
                           "written over.  Finish that file first: tessu -rebuild -r -s %3 %2\n"),
               g.name.c_str(), mark.file.c_str(), mark.spool.c_str());
    return true;
}

// Gives up the open volume without committing it (a refused or failed one).
void drop_volume() {
    if (g.fd >= 0) os_close(g.fd);
    g.fd = -1;
}

// Reads the next stretch of the stream into the buffer, asking for the next
// volume when the open one is used up. False after a reported failure.
bool refill() {
    for (;;) {
        if (g.fd >= 0) {
            const long got = os_read(g.fd, g.buffer.data(), limited(kSpoolUnit));
            if (got < 0) {
                failed_errno();
                return false;
            }
            if (got > 0) {
                g.pos = 0;
                g.end = static_cast<std::size_t>(got);
                return true;
            }
            drop_volume();
        }
        msg_eprintf(444, "\nEnd of media on spool file, mount volume %d\n", g.volume + 1);
        do {
            if (!continue_or_abort()) {
                failed();
                return false;
            }
        } while (spool_open_read() == 0);
    }
}

// Takes n bytes of the stream into dest; false after a reported failure.
bool take(std::uint8_t* dest, std::size_t n) {
    while (n > 0) {
        if (g.pos == g.end && !refill()) return false;
        const std::size_t part = std::min(n, g.end - g.pos);
        std::memcpy(dest, g.buffer.data() + g.pos, part);
        g.pos += part;
        dest += part;
        n -= part;
    }
    return true;
}

}  // namespace

void spool_set_max_volume(std::int64_t bytes) {
    g.max_volume = std::max<std::int64_t>(bytes, kSpoolUnit);
}

std::int64_t spool_max_volume() { return g.max_volume; }

void spool_begin(const char* name, std::uint32_t identity) {
    spool_close();
    g.name = name;
    g.identity = identity;
    g.origin = SpoolOrigin();
    g.volume_origin = SpoolOrigin();
    g.volume = 0;
    g.transferred = 0;
    g.pos = g.end = 0;
}

void spool_set_origin(const SpoolOrigin& origin) { g.origin = origin; }

const SpoolOrigin& spool_origin() { return g.origin; }

int spool_open_write() {
    if (g.volume > 0 && holds_this_spool()) {
        eputs(msg(447, 0, "You used that volume already!\n"));
        return 0;
    }
    if (holds_pending_spool()) return 0;
    const int fd = os_open(g.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        print_errno(g.name.c_str());
        return 0;
    }
    g.fd = fd;
    g.writing = true;
    g.transferred = 0;
    ++g.volume;

    std::array<std::uint8_t, kSpoolUnit> header{};
    std::memcpy(header.data() + kSpoolMagicAt, "TSPL", 4);
    put_be16(header.data() + kSpoolVolumeAt, static_cast<std::uint16_t>(g.volume));
    put_be32(header.data() + kSpoolIdentityAt, g.identity);
    put_origin(header.data(), g.origin);
    const long wrote = os_write(fd, header.data(), limited(header.size()));
    if (wrote != static_cast<long>(header.size())) {
        if (wrote >= 0) errno = ENOSPC;
        print_errno(g.name.c_str());
        drop_volume();
        --g.volume;
        return 0;
    }
    return 1;
}

int spool_write_record(std::uint8_t* record, std::size_t length) {
    std::uint8_t* from = record - kSpoolLengthSize;
    put_be16(from, static_cast<std::uint16_t>(length));
    std::size_t left = length + kSpoolLengthSize;
    while (left > 0) {
        const std::size_t part = std::min(left, kSpoolUnit - g.pos);
        std::memcpy(g.buffer.data() + g.pos, from, part);
        g.pos += part;
        from += part;
        left -= part;
        if (g.pos == kSpoolUnit && spool_flush() == 0) return 0;
    }
    return 1;
}

int spool_flush() {
    if (g.pos == 0) return 1;
    if (g.fd < 0) {
        msg_eprintf(448, "\nEnd of media on spool file #%d, mount next volume\n", g.volume);
        do {
            if (!continue_or_abort()) {
                failed();
                return 0;
            }
        } while (spool_open_write() == 0);
    }
    // The filler after the last record of a unit is zeros, not stale bytes.
    std::fill(g.buffer.begin() + static_cast<std::ptrdiff_t>(g.pos), g.buffer.end(), 0);
    const long wrote = os_write(g.fd, g.buffer.data(), limited(kSpoolUnit));
    if (wrote < 0) {
        failed_errno();
        return 0;
    }
    const auto done = static_cast<std::size_t>(wrote);
    if (done == kSpoolUnit) {
        g.pos = 0;
        return 1;
    }
    // End of media or of the volume limit: the rest of the unit starts the
    // next volume's stream.
    if (spool_close() == 0) return 0;
    std::memmove(g.buffer.data(), g.buffer.data() + done, kSpoolUnit - done);
    g.pos = g.pos > done ? g.pos - done : 0;
    return 1;
}

int spool_write_end() {
    std::uint8_t mark[kSpoolLengthSize];
    if (spool_write_record(mark + kSpoolLengthSize, 0) == 0) return 0;
    while (g.pos > 0) {
        if (spool_flush() == 0) return 0;
    }
    return spool_close();
}

void spool_start_reading() {
    g.volume = 0;
    g.pos = g.end = 0;
}

int spool_open_read() {
    const int fd = os_open(g.name.c_str(), O_RDONLY);
    if (fd < 0) {
        print_errno(g.name.c_str());
        return 0;
    }
    g.fd = fd;
    g.writing = false;
    ++g.volume;
    g.transferred = 0;

    std::array<std::uint8_t, kSpoolUnit> header{};
    const long got = os_read(fd, header.data(), limited(header.size()));
    bool ok = false;
    if (got < 0) {
        print_errno(g.name.c_str());
    } else if (got < static_cast<long>(header.size()) || !magic_right(header.data())) {
        eputs(msg(441, 0, "\nThat's not a spool volume!\n"));
    } else {
        if (g.identity == 0) g.identity = get_be32(header.data() + kSpoolIdentityAt);
        const int found = get_be16(header.data() + kSpoolVolumeAt);
        if (get_be32(header.data() + kSpoolIdentityAt) != g.identity) {
            eputs(msg(442, 0, "\nThat volume is for a different file!\n"));
        } else if (found != g.volume) {
            const std::string found_text = std::to_string(found);
            const std::string wanted_text = std::to_string(g.volume);
            msg_eprint(msg(443, 0, "\nThat's volume %1, please mount volume %2\n"), found_text.c_str(),
                       wanted_text.c_str());
        } else {
            g.volume_origin = get_origin(header.data(), header.size());
            ok = true;
        }
    }
    if (!ok) {
        drop_volume();
        --g.volume;
        return 0;
    }
    g.pos = g.end = 0;   // the next refill reads the stream from offset 8192
    return 1;
}

int spool_read_record(std::uint8_t* buffer, std::size_t max_length) {
    std::uint8_t field[kSpoolLengthSize];
    if (!take(field, sizeof field)) return -1;
    const std::size_t length = get_be16(field);
    if (length == 0) return 0;
    if (length > kSpoolMaxRecord || length > max_length) {
        msg_eprintf(870, "\n%s: damaged spool volume %d: record length %u\n", g.name.c_str(), g.volume,
                    static_cast<unsigned>(length));
        failed();
        return -1;
    }
    if (!take(buffer, length)) return -1;
    return static_cast<int>(length);
}

int spool_close() {
    if (g.fd < 0) return 1;
    const int fd = g.fd;
    g.fd = -1;
    // Special files that cannot be committed (EINVAL, EROFS) are not failures.
    if (g.writing && os_fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        const int err = errno;
        os_close(fd);
        errno = err;
        failed_errno();
        return 0;
    }
    if (os_close(fd) != 0 && g.writing) {
        failed_errno();
        return 0;
    }
    return 1;
}

const SpoolOrigin& spool_volume_origin() { return g.volume_origin; }

int spool_peek(const char* name, std::uint32_t* identity, int* volume, SpoolOrigin* origin) {
    const int fd = os_open(name, O_RDONLY);
    if (fd < 0) return 0;
    std::array<std::uint8_t, kSpoolUnit> header{};
    const long got = os_read(fd, header.data(), header.size());
    os_close(fd);
    if (got < static_cast<long>(kSpoolIdentityAt + 4) || !magic_right(header.data())) return 0;
    *identity = get_be32(header.data() + kSpoolIdentityAt);
    *volume = get_be16(header.data() + kSpoolVolumeAt);
    *origin = get_origin(header.data(), static_cast<std::size_t>(got));
    return 1;
}

int spool_volume() { return g.volume; }

std::uint32_t spool_identity() { return g.identity; }

}  // namespace tessel
