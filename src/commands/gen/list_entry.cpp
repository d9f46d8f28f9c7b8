// Parameter list lines: reading name, rest and the form of the rest, and
// writing the lines that an interactive session saves.
#include "commands/gen/gen.h"

namespace tessel {

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The first field of rest (up to its first comma) is made of digits only. An
// empty field counts as numeric only when no comma follows it.
bool first_field_numeric(std::string_view rest) {
    std::size_t comma = rest.find(',');
    if (comma == 0) return false;
    std::string_view field = rest.substr(0, comma);
    for (char c : field)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

ListEntry parse_list_line(std::string_view line) {
    while (!line.empty() && is_white(line.back())) line.remove_suffix(1);
    ListEntry entry;
    if (line.empty() || line.front() == '#') return entry;

    // The name ends at the first comma or blank; after a blank, everything up
    // to the next comma belongs to nothing.
    std::size_t end = 0;
    while (end < line.size() && line[end] != ',' && line[end] != ' ' && line[end] != '\t') ++end;
    entry.name = std::string(line.substr(0, end));
    std::size_t comma = line.find(',', end);
    if (comma == std::string_view::npos || entry.name.empty()) {
        entry.kind = EntryKind::bad;
        return entry;
    }
    entry.rest = std::string(line.substr(comma + 1));

    std::size_t n = line.size();
    if (n >= 2 && line[n - 2] == ',' && (line[n - 1] == 'R' || line[n - 1] == 'S'))
        entry.kind = EntryKind::plain;
    else if (first_field_numeric(entry.rest))
        entry.kind = EntryKind::numeric;
    else
        entry.kind = EntryKind::old_form;
    return entry;
}

bool split_full_entry(std::string_view rest, FullEntry& out) {
    // Fields 1 to 4 end at a semicolon; field 5 is everything after the
    // fourth semicolon, semicolons included.
    std::string_view fields[4];
    std::size_t ended = 0;  // fields ended by a semicolon
    std::string_view left = rest;
    for (; ended < 4; ++ended) {
        std::size_t semi = left.find(';');
        if (semi == std::string_view::npos) break;
        fields[ended] = left.substr(0, semi);
        left.remove_prefix(semi + 1);
    }
    if (ended < 2) return false;
    if (ended < 4) fields[ended] = left;  // the last field runs to the end

    out = FullEntry{};
    out.physical = fields[0];
    out.logical = fields[1];
    out.keys = fields[2];
    out.table_file = fields[3];
    if (ended == 4) {
        out.comment = left;
        out.has_comment = true;
    }
    return true;
}

std::string_view short_form_text(std::string_view rest) {
    return rest.substr(0, rest.find(';'));
}

bool split_short_entry(std::string_view rest, std::string& first, std::string& description) {
    std::size_t comma = rest.find(',');
    if (comma != std::string_view::npos) comma = rest.find(',', comma + 1);
    if (comma == std::string_view::npos) return false;
    first = rest.substr(0, comma);
    description = rest.substr(comma + 1);
    return true;
}

bool split_old_entry(std::string_view rest, std::string& comment, std::string& description) {
    std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return false;
    comment = rest.substr(0, comma);
    description = rest.substr(comma + 1);
    return true;
}

std::string full_session_line(std::string_view name, std::string_view physical,
                              std::string_view logical, std::string_view keys,
                              std::string_view table_file, std::string_view comment) {
    std::string line;
    line.append(name).append(",").append(physical).append(";").append(logical);
    line.append(";").append(keys).append(";").append(table_file).append(";").append(comment);
    return line.append("\n");
}

std::string v2_session_line(std::string_view name, std::string_view first,
                            std::string_view description) {
    std::string line;
    line.append(name).append(",").append(first).append(",").append(description);
    return line.append("\n");
}

}  // namespace tessel
