// Collating sequence files.
//
// The file lists characters in their collating order and yields the 256-byte
// table stored with an indexed file (entry b is the weight of byte value b).
// Reading:
//   - white space is ignored wherever it stands;
//   - '|' starts a comment that runs to the end of the line (or file);
//   - '\' and three characters give one character by its decimal code
//     ((c1-'0')*10 + (c2-'0'))*10 + (c3-'0'), white space between them
//     skipped; values outside 0..255 are dropped;
//   - any other character stands for itself.
// Building, with the next weight w = 0 and the previous character p = 0:
//   - a character not yet placed gets w, and w rises; p becomes it either way;
//   - '&' lowers w by one (when above 0): the next character placed shares
//     the weight of the one before it;
//   - '-' and the next character e place every unplaced character from p to
//     e inclusive, upwards or downwards, in that order; p stays;
//   - at the end, every unplaced character gets the next weights in code order.
#include "commands/gen/gen.h"

#include <algorithm>
#include <cstdio>

namespace tessel {

namespace {

bool is_white(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void CollatingBuilder::feed(unsigned char c) {
    if (in_comment_) {
        if (c == '\n') in_comment_ = false;
        return;
    }
    if (escape_digits_ >= 0) {
        if (is_white(c)) return;
        escape_value_ = escape_value_ * 10 + (c - '0');
        if (++escape_digits_ == 3) {
            escape_digits_ = -1;
            if (escape_value_ >= 0 && escape_value_ <= 255) deliver(escape_value_);
        }
        return;
    }
    if (is_white(c)) return;
    if (c == '|') {
        in_comment_ = true;
    } else if (c == '\\') {
        escape_digits_ = 0;
        escape_value_ = 0;
    } else {
        deliver(c);
    }
}

// One character read from the file (directly or by its code).
void CollatingBuilder::deliver(int c) {
    if (range_pending_) {
        range_pending_ = false;
        int step = previous_ <= c ? 1 : -1;
        for (int x = previous_;; x += step) {
            place(x);
            if (x == c) break;
        }
        return;
    }
    if (c == '&') {
        if (next_weight_ > 0) --next_weight_;
    } else if (c == '-') {
        range_pending_ = true;
    } else {
        place(c);
        previous_ = c;
    }
}

void CollatingBuilder::place(int c) {
    if (placed_[c]) return;
    placed_[c] = true;
    weight_[c] = static_cast<std::uint8_t>(next_weight_++);
}

CollatingTable CollatingBuilder::finish() {
    for (int c = 0; c < 256; ++c) place(c);
    return weight_;
}

CollatingTable build_collating_table(std::string_view text) {
    CollatingBuilder builder;
    for (char c : text) builder.feed(static_cast<unsigned char>(c));
    return builder.finish();
}

namespace {

void add_code(std::string& text, int c) {
    char code[8];
    std::snprintf(code, sizeof code, "\\%03d", c);
    text += code;
}

}  // namespace

std::optional<std::string> collating_file_text(const CollatingTable& table) {
    std::array<int, 256> order{};
    for (int c = 0; c < 256; ++c) order[static_cast<std::size_t>(c)] = c;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return table[static_cast<std::size_t>(a)] < table[static_cast<std::size_t>(b)];
    });
    std::array<bool, 256> placed{};
    std::string text;
    int previous_weight = -1;
    for (int c : order) {
        const int weight = table[static_cast<std::size_t>(c)];
        if (weight == previous_weight) text += '&';
        else if (!text.empty()) text += '\n';
        previous_weight = weight;
        if (c == '&' || c == '-') {
            // These two are operators even when given by their code: the
            // byte is placed as the end of a range from a byte already
            // placed, with every byte between placed too.
            int from = -1;
            for (int step : {-1, 1}) {
                for (int x = c + step; x >= 0 && x < 256 && placed[static_cast<std::size_t>(x)]; x += step) {
                    from = x;
                    if (x != '&' && x != '-') break;
                }
                if (from >= 0 && from != '&' && from != '-') break;
                from = -1;
            }
            if (from < 0) return std::nullopt;
            add_code(text, from);
            text += '-';
        }
        add_code(text, c);
        placed[static_cast<std::size_t>(c)] = true;
    }
    text += '\n';
    // What the file gives is what was asked for, or there is no such file.
    if (build_collating_table(text) != table) return std::nullopt;
    return text;
}

}  // namespace tessel
