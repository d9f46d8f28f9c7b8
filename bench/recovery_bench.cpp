// Records back from damaged files: makes files of the customer records of
// the benchmark (120 bytes, three keys) in every version, damages each in
// one way with a fixed seed, rebuilds copies with one or two tessu
// programs (rebuild -a -a, walking the data records) and prints per case
// how many records are intact and how many each program brought back.
//
//   recovery_bench DIR RECORDS TESSU [TESSU_BEFORE]
//
// Run by bench/recovery.sh. "Intact" counts the records none of whose
// bytes the damage touched: those that the damage hit are found from where
// the walk of the sound file saw each record. "Back" counts the distinct
// records of the rebuilt file that were written to the file (read by key 0
// in this process); a record twice or one that was never written is
// counted apart as "bad" (a record whose header the damage left intact and
// whose data it overwrote is read as its header says, and counts as bad).
// A rebuild that did not put its file in place brings back 0.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "commands/inspect/probe.h"
#include "commands/transfer/recovery_readers.h"
#include "cust_records.h"
#include "engine/format/engine_switches.h"
#include "engine/format/header.h"
#include "engine/indexed_file.h"
#include "platform/os_file.h"
#include "support/byte_order.h"

namespace fs = std::filesystem;
using namespace tessel;

namespace {

constexpr const char* kKeys = "1,0,10,0,1,1,20,40,2,0,30,10,10,0";
constexpr std::uint32_t kSegSize = 299520;   // nine data segments at 20,000 records

struct Placed {
    int segment;
    std::uint64_t start, end;   // header offset, and the offset after the record
    std::string bytes;
};

std::string name_in(const std::string& dir) { return dir + "/F"; }

std::string slurp(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

void spill(const std::string& path, const std::string& bytes) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

bool make_file(const std::string& name, int version, const char* physical, int count,
               std::vector<std::string>& written) {
    ix_version = static_cast<std::int16_t>(version);
    ix_seg_size = kSegSize;
    if (!ix_make(name.c_str(), "recovery bench", physical, "120,120,3", version == 2 ? "1,0,10,0,1,1,20,40,1,1,30,10"
                                                                                     : kKeys, nullptr))
        return false;
    FCB* f = ix_open(name.c_str(), OM_IO | OM_EXCLUSIVE);
    if (f == nullptr) return false;
    std::uint64_t state = 42;
    std::uint8_t record[cust::kRecordSize];
    written.clear();
    for (int i = 0; i < count; ++i) {
        cust::make_record(record, static_cast<std::uint64_t>(i), state);
        if (!write_record(f, record, cust::kRecordSize)) return false;
        written.emplace_back(reinterpret_cast<char*>(record), cust::kRecordSize);
    }
    return ix_close(f) == 1;
}

// Every record of the sound file with where it lies.
std::vector<Placed> placed(const std::string& name) {
    std::vector<Placed> out;
    probe_header(name.c_str());
    const auto s = hdr_summary;
    FCB* f = ix_open(name.c_str(), OM_INPUT);
    if (f == nullptr) return out;
    ChainWalk w;
    w.version = s.version;
    w.header_size = s.record_header_size;
    w.node_size = s.node_size;
    w.max_record = f->max_record;
    w.min_record = f->min_record;
    w.compresses = f->compression != 0;
    w.scrambles = f->scrambled != 0;
    ix_close(f);
    std::vector<std::uint8_t> record(static_cast<std::size_t>(w.max_record));
    for (int segment = 0; segment <= s.data_end.segment; ++segment) {
        chain_start(w, os_open(ix_segment_name(name.c_str(), SEG_DATA, segment), O_RDONLY));
        std::uint32_t position = segment == 0 ? s.first_record.offset : 512;
        for (;;) {
            const int r = read_chain_record(w, record.data(), position);
            if (r > 0) {
                out.push_back({segment, w.record_at, position, std::string(record.begin(), record.begin() + r)});
                continue;
            }
            if (r == READ_DELETED || r == READ_BROKEN) continue;
            break;
        }
        os_close(w.fd);
    }
    return out;
}

// Whether the record's bytes meet [from, to) of its segment (versions 2
// and 3: a record that crosses into another node is taken to reach the end
// of its first node and from the start of the node it ends in).
bool hit(const Placed& p, int segment, std::uint64_t from, std::uint64_t to, std::uint64_t node) {
    if (p.segment != segment) return false;
    if (p.end > p.start && p.end - p.start <= 2 * node && (p.end - 1) / node == p.start / node)
        return from < p.end && to > p.start;
    const std::uint64_t first_end = p.start / node * node + node;
    const std::uint64_t last_start = (p.end - 1) / node * node;
    return (from < first_end && to > p.start) || (from < p.end && to > last_start);
}

struct Outcome {
    long back = 0;
    long bad = 0;
    int status = -1;
};

Outcome rebuild_with(const std::string& tessu, const std::string& dir, const std::set<std::string>& written) {
    Outcome o;
    const std::string command = "cd '" + dir + "' && T_SEG_SIZE=" + std::to_string(kSegSize) +
                                " Q_MESSAGE=/nonexistent '" + tessu +
                                "' -rebuild -a -a F </dev/null >/dev/null 2>rebuild.err";
    const int raw = std::system(command.c_str());
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (slurp(dir + "/rebuild.err").find("Renaming temporary file") == std::string::npos) return o;
    FCB* f = ix_open(name_in(dir).c_str(), OM_INPUT);
    if (f == nullptr) return o;
    std::set<std::string> seen;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(f->max_record), 0);
    if (start_key(f, record.data(), 0, 0, 1)) {
        for (int n; (n = read_next(f, record.data())) > 0;) {
            const std::string r(record.begin(), record.begin() + n);
            if (written.count(r) && seen.insert(r).second) ++o.back;
            else ++o.bad;
        }
    }
    ix_close(f);
    return o;
}

void copy_files(const std::string& from, const std::string& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from))
        if (e.path().filename().string().rfind("F", 0) == 0) fs::copy_file(e.path(), to + "/" + e.path().filename().string());
}

void overwrite(const std::string& path, std::uint64_t at, std::size_t n, unsigned seed) {
    std::string bytes = slurp(path);
    std::mt19937 random(seed);
    for (std::size_t i = 0; i < n && at + i < bytes.size(); ++i) bytes[at + i] = static_cast<char>(random());
    spill(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: recovery_bench DIR RECORDS TESSU [TESSU_BEFORE]\n");
        return 2;
    }
    const std::string root = argv[1];
    const int count = std::atoi(argv[2]);
    const std::string after = argv[3];
    const std::string before = argc > 4 ? argv[4] : "";

    struct Case {
        const char* what;
        int version;
        const char* physical;
    } cases[] = {
        {"300 bytes overwritten in the middle of the data", 2, "1,0,1,0,0"},
        {"300 bytes overwritten in the middle of the data", 3, "1,0,1,0,0"},
        {"300 bytes overwritten in the middle of the data", 3, "1,0,1,1,0"},
        {"300 bytes overwritten in the middle of the data", 4, "1,0,1,0,0"},
        {"300 bytes overwritten in the middle of the data", 4, "1,0,1,1,0"},
        {"300 zero bytes in the middle of the data", 4, "1,0,1,0,0"},
        {"one data segment file (of the middle) missing", 4, "1,0,1,0,0"},
        {"a data segment file cut short inside a record", 4, "1,0,1,0,0"},
        {"64 KiB zeroed at byte 512", 2, "1,0,1,0,0"},
        {"64 KiB zeroed at byte 512", 3, "1,0,1,0,0"},
        {"bulk load killed before its header was written", 2, "1,0,1,0,0"},
        {"bulk load killed before its header was written", 3, "1,0,1,0,0"},
        {"bulk load killed before its header was written", 4, "1,0,1,1,0"},
        {"header positions and segment count destroyed", 4, "1,0,1,0,0"},
        {"a data node's link destroyed", 2, "1,0,1,0,0"},
        {"a data node's link destroyed", 3, "1,0,1,1,0"},
        {"index destroyed", 4, "1,0,1,0,0"},
    };
    std::printf("%-50s %2s %-10s %7s %7s %7s %7s %4s %4s\n", "damage", "v", "form", "records", "intact",
                "before", "after", "bad", "bad");
    std::printf("%-50s %2s %-10s %7s %7s %7s %7s %4s %4s\n", "", "", "", "", "", "back", "back", "bef", "aft");
    int failures = 0;
    unsigned seed = 25;
    for (const auto& c : cases) {
        const std::string sound_dir = root + "/sound";
        fs::remove_all(sound_dir);
        fs::create_directories(sound_dir);
        const std::string sound = name_in(sound_dir);
        std::vector<std::string> written;
        if (!make_file(sound, c.version, c.physical, count, written)) {
            ix_report_error(sound.c_str());
            return 1;
        }
        const std::set<std::string> all(written.begin(), written.end());
        const std::vector<Placed> places = placed(sound);
        probe_header(sound.c_str());
        const auto s = hdr_summary;
        const std::uint64_t node = static_cast<std::uint64_t>(s.node_size);
        const std::string damaged = root + "/damaged";
        copy_files(sound_dir, damaged);
        const std::string f = name_in(damaged);
        long intact = static_cast<long>(places.size());
        const std::string what = c.what;
        if (what.find("64 KiB") != std::string::npos) {
            std::string bytes = slurp(f);
            const std::uint64_t at = 512, n = 65536;
            std::fill(bytes.begin() + static_cast<long>(at),
                      bytes.begin() + static_cast<long>(std::min<std::uint64_t>(bytes.size(), at + n)), '\0');
            spill(f, bytes);
            intact = static_cast<long>(std::count_if(places.begin(), places.end(), [&](const Placed& p) {
                return !hit(p, 0, at, at + n, node);
            }));
        } else if (what.find("overwritten") != std::string::npos || what.find("zero bytes") != std::string::npos) {
            const std::uint64_t size = fs::file_size(f);
            const std::uint64_t at = size / 2 + (seed * 7919) % 512;
            if (what.find("zero") != std::string::npos) {
                std::string bytes = slurp(f);
                std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 300), '\0');
                spill(f, bytes);
            } else {
                overwrite(f, at, 300, seed);
            }
            intact = static_cast<long>(std::count_if(places.begin(), places.end(), [&](const Placed& p) {
                return !hit(p, 0, at, at + 300, node);
            }));
        } else if (what.find("missing") != std::string::npos) {
            const int gone = std::max(1, s.data_end.segment / 2);
            fs::remove(ix_segment_name(f.c_str(), SEG_DATA, gone));
            intact = static_cast<long>(std::count_if(places.begin(), places.end(),
                                                     [&](const Placed& p) { return p.segment != gone; }));
        } else if (what.find("cut short") != std::string::npos) {
            const int cut_in = std::max(1, s.data_end.segment / 2);
            const std::string segment = ix_segment_name(f.c_str(), SEG_DATA, cut_in);
            const std::uint64_t cut = fs::file_size(segment) / 2 + 3;
            fs::resize_file(segment, cut);
            intact = static_cast<long>(std::count_if(places.begin(), places.end(), [&](const Placed& p) {
                return p.segment != cut_in || p.end <= cut;
            }));
        } else if (what.find("bulk load") != std::string::npos) {
            // The header of the file as the load found it: empty, with the
            // load's open still counted.
            const std::string empty_dir = root + "/empty";
            fs::remove_all(empty_dir);
            fs::create_directories(empty_dir);
            std::vector<std::string> none;
            make_file(name_in(empty_dir), c.version, c.physical, 0, none);
            std::string bytes = slurp(f);
            const std::string header = slurp(name_in(empty_dir)).substr(0, 512);
            bytes.replace(0, 512, header);
            bytes[(c.version == 4 ? v4::kUserCount : v3::kUserCount) + 1] = 1;
            spill(f, bytes);
        } else if (what.find("header positions") != std::string::npos) {
            std::string bytes = slurp(f);
            const std::uint8_t garbage[6] = {0x7F, 0x00, 0x33, 0x01, 0x00, 0x09};
            std::memcpy(bytes.data() + v4::kFirstRecord, garbage, 6);
            std::memset(bytes.data() + v4::kAppend, 0xFF, 4);
            std::memset(bytes.data() + v4::kHighDataSeg, 0, 2);
            spill(f, bytes);
        } else if (what.find("link") != std::string::npos) {
            const std::uint64_t middle = places[places.size() / 2].start;
            std::string bytes = slurp(f);
            const std::uint64_t link = middle / node * node + node - 4;
            std::memset(bytes.data() + link, 0x77, 4);
            spill(f, bytes);
            // The record that crosses that link can be read by nobody.
            intact = static_cast<long>(std::count_if(places.begin(), places.end(), [&](const Placed& p) {
                return !(p.start < link && p.end > link + 4 && p.start / node == link / node);
            }));
        } else if (what.find("index") != std::string::npos) {
            for (int n = 0; fs::exists(ix_segment_name(f.c_str(), SEG_INDEX, n)); ++n)
                fs::remove(ix_segment_name(f.c_str(), SEG_INDEX, n));
        }
        ++seed;

        Outcome old_run, new_run;
        if (!before.empty()) {
            copy_files(damaged, root + "/before");
            old_run = rebuild_with(before, root + "/before", all);
        }
        copy_files(damaged, root + "/after");
        new_run = rebuild_with(after, root + "/after", all);
        const char* form = std::string(c.physical) == "1,0,1,1,0" ? "compressed" : "fixed";
        char before_text[32] = "-", before_bad[32] = "-";
        if (!before.empty()) {
            std::snprintf(before_text, sizeof before_text, "%ld", old_run.back);
            std::snprintf(before_bad, sizeof before_bad, "%ld", old_run.bad);
        }
        std::printf("%-50s %2d %-10s %7zu %7ld %7s %7ld %4s %4ld\n", c.what, c.version, form, places.size(), intact,
                    before_text, new_run.back, before_bad, new_run.bad);
        std::fflush(stdout);
        // A record whose header the damage left but not all its bytes is
        // read as its header says: at most one such per damaged place.
        if (new_run.bad > 1 || new_run.back < intact) ++failures;
    }
    return failures > 0 ? 1 : 0;
}
