// intact_records DAMAGED SOURCE... -- the records that a rebuild of a
// damaged indexed file must bring back, for the damage soak.
//
// Each SOURCE is a sound copy of the file (the same file name in another
// directory, with its segment files) from before the damage: the file as
// it was just before, or an older copy whose blocks were put back. A live
// record of a source is intact when every byte that reading its header
// and stored bytes touches (in versions 2 and 3 with the links and type
// bytes of the nodes it is read across) is in the damaged file as in that
// source. Prints each intact record once (a record at the same place with
// the same bytes in two sources counts once) as a line: its bytes, then a
// newline, in the form `tessu -unload -t` writes. Exits 2 on usage errors.
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "commands/inspect/probe.h"
#include "commands/transfer/recovery_readers.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

std::vector<std::string> segments_of(const std::string& file) {
    std::vector<std::string> out;
    for (int n = 0; fs::exists(ix_segment_name(file.c_str(), SEG_DATA, n)); ++n)
        out.push_back(slurp(ix_segment_name(file.c_str(), SEG_DATA, n)));
    return out;
}

// The file positions of n bytes from `at` along the chain of data nodes
// (versions 2 and 3) or contiguous (version 4); empty when they leave the
// file.
std::vector<std::uint32_t> along(const std::string& b, int version, std::uint32_t node, std::uint32_t at,
                                 std::size_t n) {
    std::vector<std::uint32_t> out;
    std::size_t taken = 0;   // bytes of the record (links and type bytes not counted)
    while (taken < n) {
        if (at >= b.size()) return {};
        if (version == 4 || at % node < node - 4) {
            out.push_back(at++);
            ++taken;
            continue;
        }
        const std::uint32_t link_at = at - at % node + node - 4;
        if (link_at + 4 > b.size()) return {};
        for (std::uint32_t i = 0; i < 4; ++i) out.push_back(link_at + i);
        const auto* p = reinterpret_cast<const std::uint8_t*>(b.data() + link_at);
        at = version == 3 ? get_be32(p) : get_le32(p);
        if (version == 3) out.push_back(at++);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: intact_records DAMAGED SOURCE...\n");
        return 2;
    }
    const std::vector<std::string> now = segments_of(argv[1]);
    std::set<std::tuple<int, std::uint32_t, std::string>> seen;
    for (int a = 2; a < argc; ++a) {
        const char* source = argv[a];
        if (!probe_header(source)) continue;
        const auto s = hdr_summary;
        FCB* f = ix_open(source, OM_INPUT);
        if (f == nullptr) continue;
        ChainWalk w;
        w.version = s.version;
        w.header_size = s.record_header_size;
        w.node_size = s.node_size;
        w.max_record = f->max_record;
        w.min_record = f->min_record;
        w.compresses = f->compression != 0;
        w.scrambles = f->scrambled != 0;
        ix_close(f);
        const std::vector<std::string> from = segments_of(source);
        std::vector<std::uint8_t> record(static_cast<std::size_t>(w.max_record));
        for (std::size_t segment = 0; segment < from.size(); ++segment) {
            const std::string& b = from[segment];
            const int fd = os_open(ix_segment_name(source, SEG_DATA, static_cast<int>(segment)), O_RDONLY);
            if (fd < 0) continue;
            chain_start(w, fd);
            std::uint32_t position = segment == 0 ? s.first_record.offset : 512;
            for (int r; (r = read_chain_record(w, record.data(), position)) != READ_END && r != READ_NEXT_SEGMENT &&
                        r != READ_FAILED;) {
                if (r <= 0) continue;
                const std::uint32_t node = static_cast<std::uint32_t>(s.node_size);
                const auto head = along(b, s.version, node, w.record_at, s.record_header_size);
                std::string header;
                for (std::size_t i = 0; i < head.size(); ++i) {
                    const bool in_link = s.version != 4 && head[i] % node >= node - 4;
                    const bool type_byte = s.version == 3 && i > 0 && head[i] % node == 0;
                    if (!in_link && !type_byte) header.push_back(b[head[i]]);
                }
                if (header.size() < 4) continue;
                const auto* h = reinterpret_cast<const std::uint8_t*>(header.data());
                const std::uint32_t stored = s.version == 2 ? get_le16(h + 2) : (get_be16(h + 2) & 0x7FFF);
                const auto span = along(b, s.version, node, w.record_at,
                                        static_cast<std::size_t>(s.record_header_size) + stored);
                bool same = !span.empty() && segment < now.size();
                for (std::uint32_t at : span)
                    same = same && at < now[segment].size() && now[segment][at] == b[at];
                const std::string bytes(record.begin(), record.begin() + r);
                if (same && seen.insert({static_cast<int>(segment), w.record_at, bytes}).second) {
                    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
                    std::fputc('\n', stdout);
                }
            }
            os_close(fd);
        }
    }
    return 0;
}
