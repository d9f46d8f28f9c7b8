// The progress line of long record runs (load, unload, convert, the record
// check of check -f). It is drawn on standard error only when standard
// error is a terminal: first at the 256th record, then at most four times a
// second, in place, and erased when the run ends or before any other
// message is written. In place means from the column where the cursor
// stood: backspaces over the text drawn before, the new text (cut to the
// width given), spaces and backspaces over what is left of the old one;
// erasing is backspaces, spaces, backspaces. So it may follow text already
// on the line (convert's "Converting ... file X..."). On a pipe or a file
// nothing is ever written, so scripts and logs see what they saw before.
//
//   load ORDERS: 1250000 records (42%), 310000 records/s, 0:09 left
//
// The time left is what is left of the total at the pace so far; without a
// total (a pipe as the source) the line has no percentage and no time left.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessel {

class Progress {
public:
    // what: the run, as shown ("load ORDERS"). total: the units of a whole
    // run for the percentage (bytes of the source, records of the file), 0
    // when not known. width: the most characters drawn (the line must not
    // wrap, or it cannot be drawn over).
    Progress(std::string what, std::uint64_t total, std::size_t width = 79);
    ~Progress() { erase(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // One more record; done: units of total done so far. Cheap: the clock is
    // read once every 256 calls.
    void tick(std::uint64_t records, std::uint64_t done) {
        if (active_ && (++calls_ & 0xFF) == 0) maybe_draw(records, done);
    }
    // Takes the line off the screen (before a message, and at the end).
    void erase();

    bool active() const { return active_; }

private:
    void maybe_draw(std::uint64_t records, std::uint64_t done);

    std::string what_;
    std::uint64_t total_;
    std::size_t width_;
    bool active_;
    std::uint32_t calls_ = 0;
    bool drawn_ = false;
    std::size_t shown_ = 0;   // width of the line on the screen, 0 when none
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
};

// Draws the line for the given state into text (what the terminal shows).
std::string progress_text(const std::string& what, std::uint64_t records, std::uint64_t done,
                          std::uint64_t total, double seconds);

}  // namespace tessel
