// The file control block (FCB): the engine's record of one open indexed file,
// created by ix_open and freed by ix_close. Every record operation takes it
// first. Sections are grouped by the engine room that fills them; a room that
// needs more state adds its fields to its own section.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/big_memory.h"
#include "support/byte_order.h"

namespace tessel {

// Open-mode word: access in bits 0-1 plus lock bits.
enum : std::uint16_t {
    OM_INPUT = 0,
    OM_OUTPUT = 1,
    OM_IO = 2,
    OM_EXTEND = 3,
    OM_ACCESS = 0x0003,
    OM_MULTILOCK = 0x0010,  // multiple-record locking (never set by this program)
    OM_DENY_WRITE = 0x0100,
    OM_EXCLUSIVE = 0x0200,
    OM_BULK = 0x0400,
    OM_LOCKMODE = 0x0700,
    OM_DEVICE = 0x0800,      // set by the engine for files that are not disk files
    OM_TRANSACTION = 0x4000, // transaction use (never set by this program)
};

enum : std::uint8_t { SEG_DATA = 255, SEG_INDEX = 254 };

constexpr int kBlockSize = 512;
constexpr int kMaxKeys = 120;
constexpr int kMaxKeySegments = 16;

// One key of the key table (decoded key descriptor plus its tree).
struct KeyEntry {
    FileAddress root;              // (0,0) = empty tree
    std::uint8_t height = 0;
    std::uint8_t segment_count = 0;
    std::uint8_t duplicates = 0;   // 0 or 1
    std::uint8_t length = 0;       // sum of the segment sizes
    std::array<std::uint8_t, kMaxKeySegments> seg_size{};
    std::array<std::uint16_t, kMaxKeySegments> seg_offset{};
};

// The changing part of the header, decoded (all versions). Version 2 and 3
// addresses carry segment 0.
struct HeaderFields {
    FileAddress data_end;
    FileAddress data_next_free;    // v2/v3: the single next-free of all nodes
    FileAddress append_pos;
    FileAddress first_record_pos;
    FileAddress deleted_head;
    std::uint32_t key_table_changes = 0;
    FileAddress free_node_head;
    std::uint32_t record_count = 0;
    std::uint32_t deleted_count = 0;
    std::uint32_t dup_sequence = 0;
    std::uint32_t update_counter = 0;
    std::uint32_t index_bytes = 0;
    std::uint8_t reuse_attempts = 0;   // v2: 16-bit field, kept within 0..255 here too
    std::uint16_t user_count = 0;
    std::uint16_t index_nodes = 0;
    std::uint16_t free_index_nodes = 0;
    std::uint16_t broken_code = 0;
    std::uint8_t update_in_progress = 0;
    FileAddress index_next_free;       // v4
    std::uint16_t high_data_segment = 0;   // v4
    std::uint16_t high_index_segment = 0;  // v4
    std::uint32_t data_seg0_end = 0;       // v4, byte 106
    FileAddress index_end;                 // v4
    // v2 only: the single tree that holds all keys.
    std::uint32_t v2_root = 0;
    std::uint16_t v2_height = 0;
};

struct BulkBuild;   // engine/tree/bulk_build.cpp

struct RecordLock {
    FileAddress address;   // record address whose first byte is locked
    bool in_use = false;
    std::uint8_t flags = 0;  // bit 0: taken by a read; bit 1: taken by a write
};

struct FCB {
    // --- identity and mode (file level) ---
    std::string name;                // the file name as given
    std::uint16_t access = 0;        // OM_ACCESS bits as requested
    std::uint16_t lock_mode = 0;     // OM_LOCKMODE bits as requested
    std::uint16_t open_mode = 0;     // the whole open-mode word

    // --- static description (file level) ---
    int version = 0;                 // 2, 3 or 4
    std::uint32_t magic = 0;
    int blocks_per_node = 1;         // 1 or 2
    int node_size = 512;             // 512 * blocks_per_node
    int extension = 1;               // nodes added when the file grows
    int max_record = 0;
    int min_record = 0;
    int key_count = 0;
    int max_key_length = 0;
    int compression = 0;             // factor: 0 none, else 2..100 (the default 1 becomes 70 at open)
    int header_compression = 0;      // the header byte as stored: 0, 1 (default) or the factor
    int scrambled = 0;
    int record_header_size = 4;      // 4 or 8
    bool has_collating = false;
    std::array<std::uint8_t, 256> collating{};
    std::uint32_t collating_offset = 0;
    std::uint32_t segment_size = 0;  // v4
    std::string comment;
    bool data_only = false;          // opened as the data file alone (ix_data_only)
    bool header_loaded = false;      // the header has been read once (by open)

    // --- header image (header bracket) ---
    std::array<std::uint8_t, 144> header_image{};  // changing part, raw bytes
    HeaderFields hdr;                               // decoded changing fields

    // --- key table ---
    std::vector<KeyEntry> keys;
    std::vector<std::uint8_t> current_key;  // current key string buffer
    std::vector<std::uint8_t> work_key;     // work key string buffer

    // --- segments (v4; storage and file level) ---
    std::vector<int> data_segments;          // descriptor per data segment, -1 = not open
    std::vector<int> index_segments;         // descriptor per index segment
    std::vector<std::uint32_t> data_seg_end;   // end offsets per data segment
    std::vector<std::uint32_t> index_seg_end;  // end offsets per index segment
    int data_fd = -1;                 // descriptor of data segment 0 (the data file)
    bool header_held = false;
    std::uint32_t key_changes_seen = 0;

    // --- record locks (records) ---
    std::vector<RecordLock> record_locks;   // capacity 1 unless multi-lock
    RecordLock auto_lock;                   // the automatic lock of the last read
    FileAddress last_read;                  // last record read with a kept lock
    std::vector<std::uint8_t> last_read_key;  // its primary key value (raw segment bytes)

    // --- header-access statistics (header bracket) ---
    std::uint32_t stat_updates = 0;
    std::uint32_t stat_locked_reads = 0;
    std::uint32_t stat_unlocked_reads = 0;
    std::uint32_t stat_waited_reads = 0;
    std::uint32_t stat_retried_reads = 0;

    // --- position state (key search) ---
    int position_state = 1;          // 0 undefined, 1 before first, 2 after last, 3 at entry
    int current_key_number = 0;
    std::uint32_t current_uniq = 0;
    bool positioned_not_read = false;
    FileAddress current_leaf;
    std::uint32_t position_update_counter = 0;
    std::array<FileAddress, 10> next_entry_cache{};
    // Records that read_next of an input open read ahead, under the same
    // hold of the header as the record before them: record n lies at
    // ahead_records[n * max_record] with ahead_lengths[n] bytes. They are
    // handed out while the file's update counter shows no change since.
    // The records are placed by their rank in key order while they are read
    // in file order: the room is of huge pages where the system gives them,
    // so that those scattered stores do not each miss the address cache.
    struct AheadRoom {
        std::uint8_t* bytes = nullptr;
        std::size_t length = 0;
        AheadRoom() = default;
        AheadRoom(const AheadRoom&) = delete;
        AheadRoom& operator=(const AheadRoom&) = delete;
        AheadRoom(AheadRoom&& o) noexcept : bytes(o.bytes), length(o.length) {
            o.bytes = nullptr;
            o.length = 0;
        }
        AheadRoom& operator=(AheadRoom&& o) noexcept {
            if (this != &o) {
                release();
                bytes = o.bytes;
                length = o.length;
                o.bytes = nullptr;
                o.length = 0;
            }
            return *this;
        }
        ~AheadRoom() { release(); }
        std::uint8_t* data() { return bytes; }
        std::size_t size() const { return length; }
        // n zero bytes in place of the old room; false (no room) when the
        // memory cannot be had.
        bool resize(std::size_t n) {
            release();
            bytes = static_cast<std::uint8_t*>(big_memory::take(n));
            if (bytes != nullptr) length = n;
            return bytes != nullptr;
        }
        void release() {
            if (bytes != nullptr) big_memory::give_back(bytes, length);
            bytes = nullptr;
            length = 0;
        }
    } ahead_records;
    std::vector<int> ahead_lengths;
    int ahead_count = 0;
    int ahead_next = 0;
    // Records the next read-ahead aims at: it doubles each time a read-ahead
    // was handed out whole and falls back when a change dropped one.
    int ahead_goal = 0;

    // --- bottom-up tree build (bulk_begin to bulk_finish) ---
    BulkBuild* bulk = nullptr;
};

}  // namespace tessel
