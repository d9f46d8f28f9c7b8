/*
 * Keeps a one-line status on the terminal by remembering how many characters it last drew. Every
 * 256th tick reaches maybe_draw, which checks the clock, gets the line from progress_text and
 * writes it over the old one. progress_text works from its arguments alone. maybe_draw and erase
 * share shown_, which holds only while the cursor stands right after the line, so erase must come
 * before other terminal output.
 */
#include "commands/progress.h"

#include <cstdio>

#include "commands/report_texts.h"
#include "platform/os_file.h"
#include "support/messages.h"

namespace tessel {

namespace {

constexpr auto kRedraw = std::chrono::milliseconds(250);

}  // namespace

Progress::Progress(std::string what, std::uint64_t total, std::size_t width)
    : what_(std::move(what)), total_(total), width_(width), active_(os_is_terminal(2) != 0) {
    start_ = last_ = std::chrono::steady_clock::now();
}

std::string progress_text(const std::string& what, std::uint64_t records, std::uint64_t done,
                          std::uint64_t total, double seconds) {
    char count[24], percent[8], rate[24];
    std::snprintf(count, sizeof count, "%llu", static_cast<unsigned long long>(records));
    // The average since the start, not the current pace; 0 while no time has passed, which avoids
    // a division by zero.
    std::snprintf(rate, sizeof rate, "%llu",
                  static_cast<unsigned long long>(seconds > 0 ? records / seconds : 0));
    char out[kMsgTextSize];
    if (total > 0) {
        // Rounded down, so 999 of 1000 gives 99; a source that outgrew its total stays at 100.
        const std::uint64_t part = done >= total ? 100 : done * 100 / total;
        std::snprintf(percent, sizeof percent, "%llu", static_cast<unsigned long long>(part));
        if (done > 0 && seconds > 0) {
            // What is left of the total at the pace so far.
            const double left_units = done >= total ? 0.0 : static_cast<double>(total - done);
            // Adding 0.5 rounds to the nearest second: 300 of 1000 units in 30 s leave 30 * 700 /
            // 300 = 70 s, shown as "1:10".
            const auto left = static_cast<unsigned long long>(seconds * left_units / static_cast<double>(done) + 0.5);
            char when[32];
            if (left >= 3600)
                std::snprintf(when, sizeof when, "%llu:%02llu:%02llu", left / 3600, left / 60 % 60, left % 60);
            else
                std::snprintf(when, sizeof when, "%llu:%02llu", left / 60, left % 60);
            msg_format(out, sizeof out, msg(kProgressLeft.number, 0, kProgressLeft.text), what.c_str(), count,
                       percent, rate, when);
        } else {
            msg_format(out, sizeof out, msg(kProgressPercent.number, 0, kProgressPercent.text), what.c_str(),
                       count, percent, rate);
        }
    } else {
        // The empty argument fills %3, so that the rate stays %4 as in the other texts.
        msg_format(out, sizeof out, msg(kProgress.number, 0, kProgress.text), what.c_str(), count, "",
                   rate);
    }
    return out;
}

void Progress::maybe_draw(std::uint64_t records, std::uint64_t done) {
    const auto now = std::chrono::steady_clock::now();
    // The first draw does not wait for the interval.
    if (drawn_ && now - last_ < kRedraw) return;
    drawn_ = true;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::string line = progress_text(what_, records, done, total_, seconds);
    if (line.size() > width_) line.resize(width_);
    std::string out = std::string(shown_, '\b') + line;
    if (line.size() < shown_) {
        // Blanks the old tail, then steps back so the cursor ends right after the new text, where
        // the next backspaces start.
        out.append(shown_ - line.size(), ' ');
        out.append(shown_ - line.size(), '\b');
    }
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    shown_ = line.size();
}

void Progress::erase() {
    if (shown_ == 0) return;
    std::string out = std::string(shown_, '\b') + std::string(shown_, ' ') + std::string(shown_, '\b');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    shown_ = 0;
}

}  // namespace tessel
