/*
 * Turns the text of a COBOL copybook into a Layout whose items have offsets and sizes. The text is
 * first cut into logical lines free of the source form; Reader then flattens them, together with
 * what COPY brings in, into one run of characters that remember where they came from. Parser scans
 * tokens from that run, builds the item tree entry by entry, and settles usages, sizes and offsets
 * in a last pass over the whole tree. Errors travel up as false, with place and cause written to
 * an optional LayoutError.
 */
#include "layout/copybook.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tessel {

namespace {

// The copybook handed in has depth 0 and a COPY met at depth 10 is refused, so at most ten levels
// can hang below it. This is also what ends a copybook that copies itself.
constexpr int kCopyDepthMax = 10;
constexpr std::size_t kCopybookBytesMax = 16u << 20;   // a copybook larger is no copybook
// Bounds the 9s of one numeric picture; binary usages have a lower limit of their own in
// Parser::finish.
constexpr int kDigitsMax = 38;
// A record past this size is refused: the engine holds far smaller ones,
// and each byte may become a column.
constexpr std::size_t kItemSizeMax = 1u << 20;

// One character of the copybook text after the source form is taken away
// and COPY statements are replaced by what they bring in.
struct Char {
    char c;
    int file;   // index in Reader::files
    int line;
    int column;
};

// The cast matters: toupper is undefined for negative values other than EOF, which bytes above 127
// become where char is signed.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The colon counts, so a placeholder such as :TAG: reads as part of one word. The period does not,
// so it ends a word.
bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
           c == '$' || c == '#' || c == '@';
}

struct Line {
    std::string text;
    // Runs parallel to text and has the same length: whatever edits one must edit the other,
    // because Reader::expand indexes both with one counter.
    std::vector<int> columns;   // 1-based column of each character of text
    // 1-based and counted over the raw lines, so dropped comments and directives do not shift it.
    int number;
};

// Binary mode hands over line ends as they are stored, so split_lines has to deal with carriage
// returns. The size limit applies to one file, not to the sum that COPY brings together.
bool read_whole(const std::string& path, std::string& text, LayoutError* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) error->text = path + ": cannot be read";
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    if (text.size() > kCopybookBytesMax) {
        if (error) error->text = path + ": too large for a copybook";
        return false;
    }
    return true;
}

// Empty lines are kept, since the position in the result gives a line its number. A last line
// without a newline still counts, while a newline at the very end adds no empty line after it.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            if (!cur.empty() && cur.back() == '\r') cur.pop_back();
            lines.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Whether a line asks for a source form: 1 fixed, 2 free, 0 neither.
int directive_form(const std::string& line) {
    std::string u = upper(line);
    std::size_t at = u.find(">>SOURCE");
    if (at == std::string::npos) {
        // The old form: $SET SOURCEFORMAT"FREE".
        at = u.find("SOURCEFORMAT");
        if (at == std::string::npos) return 0;
    }
    // The search starts at the directive word, so a FREE earlier on the line does not count.
    if (u.find("FREE", at) != std::string::npos) return 2;
    if (u.find("FIXED", at) != std::string::npos) return 1;
    return 0;
}

bool is_directive(const std::string& line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos) return false;
    // Lines that begin with >> or $ count even if they say nothing about the source form;
    // logical_lines drops them all.
    return line.compare(i, 2, ">>") == 0 || line.compare(i, 1, "$") == 0;
}

// Fixed form when there are sequence numbers or an indicator in column 7;
// free form when code starts before column 8; fixed otherwise (the same
// text either way, but for what lies past column 72).
bool looks_fixed(const std::vector<std::string>& lines) {
    // Not acted on until the end, because a later line with sequence numbers or a comment
    // indicator still decides for fixed form.
    bool code_early = false;
    for (const std::string& l : lines) {
        if (is_directive(l)) continue;
        if (l.find_first_not_of(" \t") == std::string::npos) continue;
        if (l.size() >= 7) {
            bool seq_digits = true, seq_blank = true;
            for (int i = 0; i < 6; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(l[i]))) seq_digits = false;
                if (l[i] != ' ') seq_blank = false;
            }
            const char ind = l[6];
            if (seq_digits && (ind == ' ' || ind == '*' || ind == '/' || ind == '-')) return true;
            if (seq_blank && (ind == '*' || ind == '/')) return true;
        }
        std::size_t first = l.find_first_not_of(' ');
        // `first` counts from 0, so below 7 means columns 1 to 7. A line that opens with *> says
        // nothing about where code starts.
        if (first < 7 && l.compare(first, 2, "*>") != 0) code_early = true;
    }
    return !code_early;
}

// The lines of a copybook with the source form taken away: comment lines
// dropped, the sequence area and indicator of fixed form cut, text past
// column 72 of fixed form cut, floating comments (*>) cut, continuation
// lines joined to the line before.
std::vector<Line> logical_lines(const std::string& text) {
    std::vector<std::string> raw = split_lines(text);
    // A tab moves to the next multiple of 8 columns, as the compiler takes it.
    for (std::string& l : raw) {
        if (l.find('\t') == std::string::npos) continue;
        std::string expanded;
        for (char c : l) {
            // With 3 characters so far a tab adds 8 - 3 = 5 spaces, and the next character falls
            // in column 9. With 8 so far it adds a full 8.
            if (c == '\t') expanded.append(8 - expanded.size() % 8, ' ');
            else expanded.push_back(c);
        }
        l = std::move(expanded);
    }
    // Tabs have to be expanded before this, because the guess and the cuts below both count
    // columns.
    bool fixed = looks_fixed(raw);
    std::vector<Line> out;
    for (std::size_t n = 0; n < raw.size(); ++n) {
        std::string l = raw[n];
        const int number = static_cast<int>(n + 1);
        if (is_directive(l)) {
            int form = directive_form(l);
            // The guess made for the whole file holds until a directive names a form, which then
            // rules the lines after it. A directive without FREE or FIXED leaves the form as it
            // is.
            if (form != 0) fixed = form == 1;
            continue;
        }
        Line line;
        line.number = number;
        int first_column = 1;
        bool continuation = false;
        if (fixed) {
            // Too short to hold code after the indicator; the test also keeps l[6] and the substr
            // below in range.
            if (l.size() < 7) continue;
            const char ind = l[6];
            if (ind == '*' || ind == '/' || ind == 'D' || ind == 'd') continue;
            continuation = ind == '-';
            // Index 7 is column 8, and 65 characters from there end at column 72. A line of
            // exactly 7 characters gives an empty text, which substr allows.
            l = l.substr(7, 65);
            first_column = 8;
        }
        // A floating comment runs to the end of the line (outside literals).
        char quote = 0;
        // Quotes are tracked so that *> within a literal such as "A*>B" is not taken for a
        // comment. A doubled quote closes and reopens the literal, which needs no special care
        // here.
        std::size_t end = l.size();
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (quote) {
                if (l[i] == quote) quote = 0;
            } else if (l[i] == '"' || l[i] == '\'') {
                quote = l[i];
            } else if (l.compare(i, 2, "*>") == 0) {
                end = i;
                break;
            }
        }
        l.resize(end);
        // The text goes to the last line kept, so comment lines between the two do no harm. With
        // no line before it, a continuation line is kept as a line of its own.
        if (continuation && !out.empty()) {
            // The continued literal goes on after the quote that opens the line.
            std::size_t i = l.find_first_not_of(' ');
            if (i == std::string::npos) continue;
            if (l[i] == '"' || l[i] == '\'') ++i;
            Line& prev = out.back();
            for (; i < l.size(); ++i) {
                prev.text.push_back(l[i]);
                prev.columns.push_back(static_cast<int>(i) + first_column);
            }
            continue;
        }
        line.text = l;
        for (std::size_t i = 0; i < l.size(); ++i) line.columns.push_back(static_cast<int>(i) + first_column);
        out.push_back(std::move(line));
    }
    return out;
}

struct Replacement {
    // `from` is matched without regard to case; an empty `to` deletes what matched.
    std::string from, to;
};

// Replaces every occurrence of each `from` (also inside words) in the line.
void apply_replacements(Line& line, const std::vector<Replacement>& reps) {
    // Replacements run one after another over the whole line, so a later one also sees text that
    // an earlier one put in.
    for (const Replacement& r : reps) {
        // An empty `from` would match at every position without moving i on, and the loop below
        // would not end.
        if (r.from.empty()) continue;
        std::string text;
        std::vector<int> cols;
        const std::string u = upper(line.text), from = upper(r.from);
        std::size_t i = 0;
        while (i < line.text.size()) {
            if (u.compare(i, from.size(), from) == 0) {
                for (char c : r.to) {
                    text.push_back(c);
                    // Characters put in take the column where the match began. With :TAG: replaced
                    // by CUST, :TAG:-ID becomes CUST-ID, and an error on it still points at the
                    // first colon.
                    cols.push_back(line.columns[i]);
                }
                i += from.size();
            } else {
                text.push_back(line.text[i]);
                cols.push_back(line.columns[i]);
                ++i;
            }
        }
        line.text = std::move(text);
        line.columns = std::move(cols);
    }
}

// Flattens a copybook and those it copies into `chars`. expand and copy_statement call each other:
// expand passes characters on until it meets COPY, and copy_statement expands the named copybook
// at that very spot, so `chars` ends up in reading order.
class Reader {
public:
    // Char::file and Token::file index this list, so entries must not be removed or reordered. A
    // copybook brought in twice gets two entries.
    std::vector<std::string> files;
    std::vector<Char> chars;
    // May be null; failures then show in the return value alone.
    LayoutError* error = nullptr;

    bool fail(int file, int line, int column, const std::string& what) {
        if (error) {
            error->text = files[static_cast<std::size_t>(file)] + ":" + std::to_string(line) + ":" +
                          std::to_string(column) + ": " + what;
        }
        return false;
    }

    // Appends the text of one copybook (COPY statements brought in).
    bool expand(const std::string& path, const std::string& text, int depth,
                const std::vector<Replacement>& reps) {
        const int file = static_cast<int>(files.size());
        // The path must be listed before a character refers to it, since fail looks it up by
        // index.
        files.push_back(path);
        std::vector<Char> local;
        for (Line& line : logical_lines(text)) {
            // Done before COPY is looked for, so a replacement can also change a COPY statement
            // inside this copybook. The replacements of an outer COPY are not passed on to
            // copybooks nested deeper.
            apply_replacements(line, reps);
            for (std::size_t i = 0; i < line.text.size(); ++i)
                local.push_back({line.text[i], file, line.number, line.columns[i]});
            // The line end becomes a character of its own. It keeps the last word of a line apart
            // from the first word of the next, and bounds pictures and literals in the parser.
            local.push_back({'\n', file, line.number, line.columns.empty() ? 1 : line.columns.back() + 1});
        }
        std::size_t i = 0;
        char quote = 0;
        while (i < local.size()) {
            const char c = local[i].c;
            // Literals go over untouched, so the word COPY inside quotes starts no statement.
            if (quote) {
                if (c == quote) quote = 0;
                chars.push_back(local[i++]);
                continue;
            }
            if (c == '"' || c == '\'') {
                quote = c;
                chars.push_back(local[i++]);
                continue;
            }
            const bool starts_word = word_char(c) && (i == 0 || !word_char(local[i - 1].c));
            if (starts_word) {
                std::size_t j = i;
                std::string w;
                while (j < local.size() && word_char(local[j].c)) w.push_back(local[j++].c);
                // The word is taken whole before the test, so COPY-DATE is an ordinary name.
                if (upper(w) == "COPY") {
                    // On success i stands after the period of the statement and the copied text is
                    // already in `chars`; nothing of the statement itself is kept.
                    if (!copy_statement(local, i, j, path, depth)) return false;
                    continue;
                }
                for (; i < j; ++i) chars.push_back(local[i]);
                continue;
            }
            chars.push_back(local[i++]);
        }
        return true;
    }

private:
    static void skip_space(const std::vector<Char>& t, std::size_t& j) {
        while (j < t.size() && (t[j].c == ' ' || t[j].c == '\n' || t[j].c == ',' || t[j].c == ';')) ++j;
    }

    // A word, a literal (without its quotes) or ==pseudo-text==.
    bool operand(const std::vector<Char>& t, std::size_t& j, std::string& out, bool& pseudo) {
        // j moves along even when no operand is found, so a caller that may have to go back keeps
        // its own copy of the position.
        skip_space(t, j);
        out.clear();
        pseudo = false;
        if (j >= t.size()) return false;
        if (t[j].c == '=' && j + 1 < t.size() && t[j + 1].c == '=') {
            pseudo = true;
            j += 2;
            while (j + 1 < t.size() && !(t[j].c == '=' && t[j + 1].c == '=')) {
                // Pseudo-text may run over several lines; it then reads as if written on one.
                out.push_back(t[j].c == '\n' ? ' ' : t[j].c);
                ++j;
            }
            if (j + 1 >= t.size()) return false;
            j += 2;
            std::size_t a = out.find_first_not_of(' '), b = out.find_last_not_of(' ');
            // Spaces at both ends are dropped. ==  == gives an empty text and still counts as an
            // operand, which lets REPLACING delete a marker.
            out = a == std::string::npos ? "" : out.substr(a, b - a + 1);
            return true;
        }
        if (t[j].c == '"' || t[j].c == '\'') {
            const char q = t[j].c;
            ++j;
            while (j < t.size() && t[j].c != q) out.push_back(t[j++].c);
            if (j >= t.size()) return false;
            ++j;
            return true;
        }
        while (j < t.size() && word_char(t[j].c)) out.push_back(t[j++].c);
        // A word ends before a period that ends the statement.
        return !out.empty();
    }

    // Takes COPY name, an optional OF library, an optional REPLACING list and the period. On entry
    // `i` is at the word COPY and `j` just past it; `i` is moved past the period before the
    // copybook is expanded. `depth` is that of the copybook holding the statement.
    bool copy_statement(const std::vector<Char>& t, std::size_t& i, std::size_t j,
                        const std::string& path, int depth) {
        // A copy, because `i` moves on while later errors, such as a copybook not found, still
        // have to name the place of the COPY.
        const Char at = t[i];
        std::string name;
        bool pseudo = false;
        // A quoted name may hold periods and slashes, as in COPY "sub/cust.cpy"; an unquoted one
        // ends at the first character that word_char refuses.
        if (!operand(t, j, name, pseudo) || pseudo)
            return fail(at.file, at.line, at.column, "copybook name expected after COPY");
        std::vector<Replacement> reps;
        std::string w;
        std::size_t k = j;
        skip_space(t, k);
        // The optional parts are found by reading one operand ahead. If it is not the keyword, k
        // goes back to `save`, which moves on once a library name has been read.
        std::size_t save = k;
        if (operand(t, k, w, pseudo) && !pseudo && (upper(w) == "OF" || upper(w) == "IN")) {
            if (!operand(t, k, w, pseudo))
                return fail(at.file, at.line, at.column, "library name expected after OF");
            save = k;
        } else {
            k = save;
        }
        if (operand(t, k, w, pseudo) && !pseudo && upper(w) == "REPLACING") {
            for (;;) {
                std::size_t before = k;
                std::string from, to, by;
                if (!operand(t, k, from, pseudo)) {
                    k = before;
                    break;
                }
                if (!pseudo && (upper(from) == "LEADING" || upper(from) == "TRAILING")) {
                    if (!operand(t, k, from, pseudo)) break;
                }
                // `pseudo` is tested too, so that ==BY== is text and not the keyword.
                if (!operand(t, k, by, pseudo) || pseudo || upper(by) != "BY") {
                    // k can stand past the last character here; the min keeps the index in range
                    // for the message.
                    const Char& c = t[std::min(k, t.size() - 1)];
                    return fail(c.file, c.line, c.column, "BY expected in REPLACING");
                }
                if (!operand(t, k, to, pseudo)) {
                    const Char& c = t[std::min(k, t.size() - 1)];
                    return fail(c.file, c.line, c.column, "replacement text expected after BY");
                }
                reps.push_back({from, to});
                std::size_t peek = k;
                skip_space(t, peek);
                if (peek < t.size() && t[peek].c == '.') {
                    k = peek;
                    break;
                }
            }
            if (reps.empty()) return fail(at.file, at.line, at.column, "text expected after REPLACING");
        } else {
            k = save;
        }
        skip_space(t, k);
        if (k >= t.size() || t[k].c != '.') {
            const Char& c = k < t.size() ? t[k] : t.back();
            return fail(c.file, c.line, c.column, "period expected after the COPY statement");
        }
        i = k + 1;
        if (depth >= kCopyDepthMax) return fail(at.file, at.line, at.column, "COPY nested too deep");
        // Found beside the copybook that names it.
        std::string dir;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) dir = path.substr(0, slash + 1);
        // Tried in this order, and the first that opens is used: COPY CUST takes CUST.cpy before a
        // file named just CUST. If reading or expanding that file fails, the others are not tried.
        const std::string candidates[] = {name + ".cpy", name, name + ".cob", name + ".CPY",
                                          name + ".cbl", name + ".CBL", name + ".COB"};
        for (const std::string& c : candidates) {
            // A name that starts with / is taken as a full path. Others are joined to the
            // directory of the copybook that holds the COPY, so the place searched can change from
            // level to level.
            const std::string full = name.find('/') == 0 ? c : dir + c;
            std::ifstream probe(full, std::ios::binary);
            if (!probe) continue;
            std::string text;
            if (!read_whole(full, text, error)) return false;
            return expand(full, text, depth + 1, reps);
        }
        return fail(at.file, at.line, at.column, "copybook " + name + " not found beside " + path);
    }
};

// A number is digits alone; signed values and stray punctuation come out as words. `end` can be
// asked for repeatedly, as scanning stays at the end of the text.
enum class TokenKind { word, number, literal, period, open, close, end };

struct Token {
    TokenKind kind = TokenKind::end;
    std::string text;   // a word in upper case; a literal without its quotes
    // Keeps the case of the copybook, for item names and messages.
    std::string raw;    // as written
    int file = 0, line = 0, column = 0;
};

// run reads entries until the text ends, and each storage entry adds an item that is tied to its
// parent by index. Sizes and offsets wait for finish, as a usage on a group can decide the size of
// items below it. One Parser serves one text, since its position and stack are not reset.
class Parser {
public:
    Parser(Reader& reader, Layout& layout, LayoutError* error)
        : reader_(reader), layout_(layout), error_(error) {}

    bool run();

private:
    // Held by reference, so the reader and the layout must outlive the parser.
    Reader& reader_;
    Layout& layout_;
    LayoutError* error_;
    // Already past the peeked token while one is held, so code that works on characters directly
    // must not start with a token peeked.
    std::size_t pos_ = 0;
    Token peeked_;
    bool has_peeked_ = false;
    Token last_;   // the last token taken, for errors at the end of the text

    const std::vector<Char>& c() const { return reader_.chars; }

    bool fail(const Token& t, const std::string& what) {
        if (error_) {
            const std::string file = reader_.files.empty() ? "" : reader_.files[static_cast<std::size_t>(t.file)];
            error_->text = file + ":" + std::to_string(t.line) + ":" + std::to_string(t.column) + ": " + what;
        }
        return false;
    }

    // A comma separates just when a blank, a line end or the end of the text follows it; the comma
    // in 1,5 is left for scan to return as a token.
    void skip_separators() {
        while (pos_ < c().size()) {
            const char ch = c()[pos_].c;
            if (ch == ' ' || ch == '\n' || ch == ';') {
                ++pos_;
            } else if (ch == ',' && (pos_ + 1 >= c().size() || c()[pos_ + 1].c == ' ' || c()[pos_ + 1].c == '\n')) {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // Reads the next token and moves pos_ past it. Each path except the end takes at least one
    // character, so loops over tokens cannot stall.
    Token scan() {
        skip_separators();
        Token t;
        if (pos_ >= c().size()) {
            t.kind = TokenKind::end;
            // The end has no character of its own and borrows the place of the last one, so a
            // message about a missing period still points into the text.
            if (!c().empty()) {
                t.file = c().back().file;
                t.line = c().back().line;
                t.column = c().back().column;
            }
            return t;
        }
        const Char& at = c()[pos_];
        t.file = at.file;
        t.line = at.line;
        t.column = at.column;
        const char ch = at.c;
        if (ch == '.') {
            ++pos_;
            t.kind = TokenKind::period;
            t.raw = ".";
            return t;
        }
        if (ch == '(' || ch == ')') {
            ++pos_;
            t.kind = ch == '(' ? TokenKind::open : TokenKind::close;
            t.raw = std::string(1, ch);
            return t;
        }
        // A literal, with an optional prefix letter (X"..", N"..", Z"..").
        std::size_t q = pos_;
        // The letter must stand right before the quote. X"41" gives the text 41, without the
        // letter and without decoding the value.
        if (std::isalpha(static_cast<unsigned char>(ch)) && q + 1 < c().size() &&
            (c()[q + 1].c == '"' || c()[q + 1].c == '\''))
            ++q;
        if (c()[q].c == '"' || c()[q].c == '\'') {
            const char quote = c()[q].c;
            std::size_t j = q + 1;
            std::string text;
            for (;;) {
                // A literal stops at the line end at the latest, even without its closing quote.
                if (j >= c().size() || c()[j].c == '\n') break;
                if (c()[j].c == quote) {
                    // Two quotes in a row stand for one: 'IT''S' gives IT'S.
                    if (j + 1 < c().size() && c()[j + 1].c == quote) {
                        text.push_back(quote);
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                text.push_back(c()[j++].c);
            }
            pos_ = j;
            t.kind = TokenKind::literal;
            t.text = text;
            t.raw = text;
            return t;
        }
        std::string w;
        std::size_t j = pos_;
        // A number may hold a sign and a decimal point (VALUE -1.5).
        const bool numeric_start = std::isdigit(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-';
        // A period stays inside if the token began like a number and a digit follows. So 1.5 is
        // one token, while 10. gives 10 and then the period that ends the entry.
        while (j < c().size()) {
            const char d = c()[j].c;
            if (word_char(d) || d == '+') {
                w.push_back(d);
                ++j;
            } else if (d == '.' && numeric_start && j + 1 < c().size() &&
                       std::isdigit(static_cast<unsigned char>(c()[j + 1].c))) {
                w.push_back(d);
                ++j;
            } else {
                break;
            }
        }
        // A character that fits nowhere, such as =, becomes a word by itself, so the parser can
        // name it in an error.
        if (w.empty()) {
            w.push_back(ch);
            j = pos_ + 1;
        }
        pos_ = j;
        t.raw = w;
        t.text = upper(w);
        // The whole token decides: 05 is a number, 1ST-NAME is a word.
        bool all_digits = !w.empty();
        for (char d : w)
            if (!std::isdigit(static_cast<unsigned char>(d))) all_digits = false;
        t.kind = all_digits ? TokenKind::number : TokenKind::word;
        return t;
    }

    // Returns a copy, which survives later calls; the reference that peek gives is overwritten by
    // the next token peeked.
    Token next() {
        if (has_peeked_) {
            has_peeked_ = false;
            last_ = peeked_;
            return peeked_;
        }
        last_ = scan();
        return last_;
    }
    const Token& peek() {
        if (!has_peeked_) {
            peeked_ = scan();
            has_peeked_ = true;
        }
        return peeked_;
    }
    bool peek_word(const char* w) { return peek().kind == TokenKind::word && peek().text == w; }
    // Takes the word just when it matches, so optional words such as IS, TIMES and ON need no test
    // at the call.
    bool take_word(const char* w) {
        if (!peek_word(w)) return false;
        next();
        return true;
    }

    // The picture string: every character up to a space, or up to a period
    // that a space or the end follows.
    bool picture_string(Token& t) {
        // Works on characters, since scan would break X(10) into four tokens. Call it straight
        // after next: a token peeked before would be thrown away here, with pos_ already past it.
        has_peeked_ = false;
        skip_separators();
        t = Token{};
        if (pos_ >= c().size()) return false;
        t.file = c()[pos_].file;
        t.line = c()[pos_].line;
        t.column = c()[pos_].column;
        std::string s;
        while (pos_ < c().size()) {
            const char ch = c()[pos_].c;
            if (ch == ' ' || ch == '\n') break;
            // ZZ9.99. keeps its first period, which a digit follows, and leaves the last one for
            // scan as the end of the entry.
            if ((ch == '.' || ch == ',' || ch == ';') &&
                (pos_ + 1 >= c().size() || c()[pos_ + 1].c == ' ' || c()[pos_ + 1].c == '\n'))
                break;
            s.push_back(ch);
            ++pos_;
        }
        t.raw = s;
        t.text = upper(s);
        t.kind = TokenKind::word;
        return !s.empty();
    }

    bool entry();
    bool clauses(LayoutItem& item, bool& has_picture);
    bool picture(LayoutItem& item, const Token& t);
    bool skip_value();
    bool finish();
    bool lay_out(int index, std::size_t offset, bool inside_occurs);
    void inherit(int index);

    // Levels rise from bottom to top, because entry closes items of the same or a higher level
    // before it pushes a new one.
    std::vector<int> stack_;   // open items by level
    // True once an 01 or 77 has been read or an unnamed 01 has been made; from then on other
    // levels must find their parent on the stack.
    bool have_root_ = false;
    // Levels 66, 78 and 88 do not set it, so a copybook that holds nothing else is refused.
    bool saw_entry_ = false;
    // Parallel to layout_.items: a push to one needs a push to the other. It tells entry which
    // items cannot be parents and finish which ones lack a PIC.
    std::vector<bool> has_picture_;
};

// Brings the spellings of a usage down to one value and leaves `u` alone if the word is none of
// them. entry calls it merely to learn whether a word is a usage and ignores the value.
bool usage_word(const std::string& w, Usage& u) {
    if (w == "DISPLAY") u = Usage::display;
    else if (w == "COMP" || w == "COMPUTATIONAL" || w == "COMP-4" || w == "COMPUTATIONAL-4" ||
             w == "BINARY")
        u = Usage::binary;
    else if (w == "COMP-5" || w == "COMPUTATIONAL-5") u = Usage::native;
    else if (w == "COMP-X" || w == "COMPUTATIONAL-X") u = Usage::comp_x;
    else if (w == "COMP-3" || w == "COMPUTATIONAL-3" || w == "PACKED-DECIMAL") u = Usage::packed;
    else if (w == "COMP-6" || w == "COMPUTATIONAL-6") u = Usage::comp6;
    else if (w == "COMP-1" || w == "COMPUTATIONAL-1" || w == "FLOAT-SHORT") u = Usage::float32;
    else if (w == "COMP-2" || w == "COMPUTATIONAL-2" || w == "FLOAT-LONG") u = Usage::float64;
    else return false;
    return true;
}

// These get a message of their own instead of passing for an unknown clause. entry needs them too,
// so as not to take such a word for a data name.
bool unsupported_usage(const std::string& w) {
    return w == "INDEX" || w == "POINTER" || w == "PROCEDURE-POINTER" || w == "FUNCTION-POINTER" ||
           w == "NATIONAL" || w == "COMP-N" || w == "COMPUTATIONAL-N" || w == "BINARY-CHAR" ||
           w == "BINARY-SHORT" || w == "BINARY-LONG" || w == "BINARY-DOUBLE" || w == "FLOAT-DECIMAL-16" ||
           w == "FLOAT-DECIMAL-34" || w == "OBJECT";
}

bool Parser::run() {
    for (;;) {
        const Token& t = peek();
        if (t.kind == TokenKind::end) break;
        if (!entry()) return false;
    }
    if (!saw_entry_) {
        Token t = peek();
        return fail(t, "a data description entry (a level number) expected");
    }
    return finish();
}

bool Parser::skip_value() {
    // Literals, numbers and figurative constants, with THRU and ALL.
    bool any = false;
    // Takes tokens as long as they can belong to a VALUE, since one left behind would be read as a
    // clause and refused. The first other token, such as the period, is not taken.
    for (;;) {
        const Token& t = peek();
        if (t.kind == TokenKind::literal || t.kind == TokenKind::number) {
            next();
            any = true;
            continue;
        }
        if (t.kind == TokenKind::word) {
            const std::string& w = t.text;
            const bool signed_number = (w[0] == '+' || w[0] == '-' || w[0] == '.') && w.size() > 1;
            if (signed_number || w == "THRU" || w == "THROUGH" || w == "ALL" || w == "ZERO" ||
                w == "ZEROS" || w == "ZEROES" || w == "SPACE" || w == "SPACES" || w == "HIGH-VALUE" ||
                w == "HIGH-VALUES" || w == "LOW-VALUE" || w == "LOW-VALUES" || w == "QUOTE" ||
                w == "QUOTES" || w == "NULL" || w == "NULLS" || w == "IS" || w == "ARE") {
                next();
                any = true;
                continue;
            }
            // A decimal number such as 1.5 scans as a word with a point.
            bool number = true;
            for (char d : w)
                if (!std::isdigit(static_cast<unsigned char>(d)) && d != '.' && d != '+' && d != '-') number = false;
            if (number) {
                next();
                any = true;
                continue;
            }
        }
        break;
    }
    return any;
}

// Reads one entry from the level number to the period. The item joins layout_ after its clauses
// and its parent have been checked, so an entry that fails leaves no item of its own behind.
bool Parser::entry() {
    Token level_token = next();
    // The limit of two digits also keeps stoi in range.
    if (level_token.kind != TokenKind::number || level_token.text.size() > 2)
        return fail(level_token, "a level number expected, not '" + level_token.raw + "'");
    const int level = std::stoi(level_token.text);
    if (level == 66 || level == 88 || level == 78) {
        // Renames, condition names and constants take no storage.
        for (;;) {
            // Skipped by tokens and not by characters, so a period inside a literal does not end
            // the entry early.
            Token t = next();
            if (t.kind == TokenKind::end) return fail(t, "period expected at the end of the entry");
            if (t.kind == TokenKind::period) return true;
        }
    }
    if (!((level >= 1 && level <= 49) || level == 77))
        return fail(level_token, "a level number 01-49, 66, 77 or 88 expected, not " + level_token.raw);
    saw_entry_ = true;
    // Without this record a copybook that starts at level 05 would find no parent for its first
    // item. The record takes its place in the text from that first entry.
    if (level != 1 && level != 77 && !have_root_) {
        // The body of one record: an unnamed 01 holds it.
        LayoutItem root;
        root.level = 1;
        root.line = level_token.line;
        root.column = level_token.column;
        root.file = reader_.files.empty() ? "" : reader_.files[static_cast<std::size_t>(level_token.file)];
        layout_.items.push_back(root);
        has_picture_.push_back(false);
        layout_.records.push_back(static_cast<int>(layout_.items.size()) - 1);
        stack_.assign(1, static_cast<int>(layout_.items.size()) - 1);
        have_root_ = true;
    }
    LayoutItem item;
    item.level = level;
    item.line = level_token.line;
    item.column = level_token.column;
    item.file = reader_.files.empty() ? "" : reader_.files[static_cast<std::size_t>(level_token.file)];
    Usage ignored;
    const Token& name = peek();
    // FILLER and a missing name have the same result: an item with an empty name.
    if (name.kind == TokenKind::word && name.text == "FILLER") {
        next();
    } else if (name.kind == TokenKind::word && !usage_word(name.text, ignored) &&
               !unsupported_usage(name.text) && name.text != "PIC" && name.text != "PICTURE" &&
               name.text != "REDEFINES" && name.text != "OCCURS" && name.text != "VALUE" &&
               name.text != "VALUES" && name.text != "USAGE" && name.text != "SIGN" &&
               name.text != "SYNC" && name.text != "SYNCHRONIZED" && name.text != "JUST" &&
               name.text != "JUSTIFIED" && name.text != "BLANK" && name.text != "COMP" &&
               name.text != "GLOBAL" && name.text != "EXTERNAL") {
        // No clause starts with this word, so it has to be the name. It is stored as written,
        // while look-ups by name ignore case.
        Token n = next();
        if (!std::isalpha(static_cast<unsigned char>(n.raw[0])) && !std::isdigit(static_cast<unsigned char>(n.raw[0])))
            return fail(n, "a data name expected, not '" + n.raw + "'");
        item.name = n.raw;
    }
    bool has_picture = false;
    if (!clauses(item, has_picture)) return false;

    // The index the item will have once pushed. Items refer to one another by index because the
    // vector may move its elements when it grows.
    const int index = static_cast<int>(layout_.items.size());
    if (level == 1 || level == 77) {
        stack_.clear();
        item.parent = -1;
        layout_.records.push_back(index);
        have_root_ = true;
    } else {
        // The parent is the nearest open item of a lower level.
        while (!stack_.empty() && layout_.items[static_cast<std::size_t>(stack_.back())].level >= level)
            stack_.pop_back();
        // With 01, 05, 10, 10, 05 the second 10 closes the first and goes under the 05; the last
        // 05 closes the open 10 and 05 and goes under the 01. After a level 77 the stack runs
        // empty here, as 77 is above the levels 02 to 49.
        if (stack_.empty()) return fail(level_token, "level " + level_token.raw + " outside a record");
        const int parent = stack_.back();
        if (layout_.items[static_cast<std::size_t>(parent)].level == 77)
            return fail(level_token, "a level 77 item cannot hold items");
        if (has_picture_[static_cast<std::size_t>(parent)])
            return fail(level_token, "an item with PIC cannot hold items");
        item.parent = parent;
        layout_.items[static_cast<std::size_t>(parent)].children.push_back(index);
    }
    layout_.items.push_back(std::move(item));
    has_picture_.push_back(has_picture);
    stack_.push_back(index);
    return true;
}

// Reads clauses in any order up to and including the period, and stores them as written. Whether
// usage, sign and picture fit together is checked in finish, since a usage may follow the PIC or
// come from a group.
bool Parser::clauses(LayoutItem& item, bool& has_picture) {
    for (;;) {
        Token t = next();
        if (t.kind == TokenKind::period) break;
        if (t.kind == TokenKind::end) return fail(t, "period expected at the end of the entry");
        if (t.kind != TokenKind::word) return fail(t, "a clause expected, not '" + t.raw + "'");
        const std::string& w = t.text;
        Usage u;
        if (w == "PIC" || w == "PICTURE") {
            if (has_picture) return fail(t, "PIC given twice");
            Token p;
            if (!picture_string(p)) return fail(t, "picture string expected after " + t.raw);
            if (p.text == "IS") {
                if (!picture_string(p)) return fail(p, "picture string expected after IS");
            }
            if (!picture(item, p)) return false;
            has_picture = true;
        } else if (w == "USAGE") {
            take_word("IS");
            Token v = next();
            if (v.kind != TokenKind::word || !usage_word(v.text, u)) {
                if (v.kind == TokenKind::word && unsupported_usage(v.text))
                    return fail(v, "USAGE " + v.raw + " is not supported in a record layout");
                return fail(v, "a usage (DISPLAY, COMP, COMP-3, ...) expected after USAGE");
            }
            item.usage = u;
            item.usage_given = true;
        } else if (usage_word(w, u)) {
            item.usage = u;
            item.usage_given = true;
        } else if (unsupported_usage(w)) {
            return fail(t, "USAGE " + t.raw + " is not supported in a record layout");
        } else if (w == "REDEFINES") {
            Token n = next();
            if (n.kind != TokenKind::word) return fail(n, "a data name expected after REDEFINES");
            item.redefines_name = n.raw;
        } else if (w == "OCCURS") {
            Token n = next();
            if (n.kind != TokenKind::number || n.text.size() > 9)
                return fail(n, "an integer expected after OCCURS");
            // At most 9 digits got through, so stoi cannot overflow a 32-bit int.
            int low = std::stoi(n.text), high = low;
            if (take_word("TO")) {
                Token m = next();
                if (m.kind != TokenKind::number || m.text.size() > 9)
                    return fail(m, "an integer expected after TO");
                high = std::stoi(m.text);
                if (high < low) return fail(m, "the OCCURS maximum is below its minimum");
            }
            take_word("TIMES");
            if (take_word("DEPENDING")) {
                take_word("ON");
                Token d = next();
                if (d.kind != TokenKind::word) return fail(d, "a data name expected after DEPENDING ON");
                // OCCURS 10 DEPENDING ON N comes out as 1 to 10, while OCCURS 0 TO 10 keeps its 0.
                // The name is resolved in finish, once the whole record is known.
                item.depending_name = d.raw;
                // OCCURS n DEPENDING ON: 1 to n.
                if (low == high) low = 1;
            }
            // A minimum of 0 passes, but the maximum must be at least 1, as it is the factor that
            // sets the room for the table.
            if (high < 1) return fail(n, "OCCURS needs at least one occurrence");
            // KEY and INDEXED BY phrases may repeat and come in either order. Their names are read
            // past and not stored, because they do not change the layout.
            for (;;) {
                if (peek_word("ASCENDING") || peek_word("DESCENDING")) {
                    next();
                    take_word("KEY");
                    take_word("IS");
                    if (peek().kind != TokenKind::word) return fail(peek(), "a data name expected after KEY");
                    while (peek().kind == TokenKind::word && !peek_word("INDEXED") &&
                           !peek_word("ASCENDING") && !peek_word("DESCENDING"))
                        next();
                } else if (take_word("INDEXED")) {
                    take_word("BY");
                    if (peek().kind != TokenKind::word) return fail(peek(), "an index name expected after INDEXED BY");
                    while (peek().kind == TokenKind::word && !peek_word("ASCENDING") &&
                           !peek_word("DESCENDING") && !peek_word("VALUE") && !peek_word("PIC") &&
                           !peek_word("PICTURE") && !peek_word("USAGE"))
                        next();
                } else {
                    break;
                }
            }
            item.occurs = true;
            item.occurs_min = low;
            item.occurs_max = high;
        } else if (w == "SIGN" || w == "LEADING" || w == "TRAILING") {
            // LEADING and TRAILING are accepted with or without the word SIGN before them.
            std::string where = w;
            if (w == "SIGN") {
                take_word("IS");
                Token s = next();
                if (s.kind != TokenKind::word || (s.text != "LEADING" && s.text != "TRAILING"))
                    return fail(s, "LEADING or TRAILING expected after SIGN");
                where = s.text;
            }
            item.sign_given = true;
            item.sign_leading = where == "LEADING";
            if (take_word("SEPARATE")) {
                take_word("CHARACTER");
                item.sign_separate = true;
            }
        } else if (w == "VALUE" || w == "VALUES") {
            if (!skip_value()) return fail(peek(), "a literal expected after " + t.raw);
        } else if (w == "SYNC" || w == "SYNCHRONIZED") {
            // lay_out does the alignment; LEFT and RIGHT make no difference to it.
            item.sync = true;
            if (!take_word("LEFT")) take_word("RIGHT");
        } else if (w == "JUST" || w == "JUSTIFIED") {
            take_word("RIGHT");
        } else if (w == "BLANK") {
            take_word("WHEN");
            Token z = next();
            if (z.text != "ZERO" && z.text != "ZEROS" && z.text != "ZEROES")
                return fail(z, "ZERO expected after BLANK WHEN");
        } else if (w == "GLOBAL" || w == "EXTERNAL" || w == "IS") {
        } else {
            return fail(t, "a clause (PIC, USAGE, OCCURS, ...) or a period expected, not '" + t.raw + "'");
        }
    }
    return true;
}

// Expands a picture string (X(10) -> XXXXXXXXXX) and sets the item's kind,
// digits, scale and sign from it.
bool Parser::picture(LayoutItem& item, const Token& t) {
    // The picture with its repeats written out, one character for each symbol: S9(3)V99 becomes
    // S999V99.
    std::string sym;
    const std::string& p = t.text;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char ch = p[i];
        if (ch == '(') {
            std::size_t j = i + 1;
            long n = 0;
            while (j < p.size() && std::isdigit(static_cast<unsigned char>(p[j]))) {
                n = n * 10 + (p[j] - '0');
                // Tested after each digit, so a long run of digits is stopped before n could
                // overflow.
                if (n > static_cast<long>(kItemSizeMax)) return fail(t, "repeat count too large in PIC " + t.raw);
                ++j;
            }
            // Turns down empty parentheses, a count that is not closed, a count of 0 and a ( with
            // no symbol before it.
            if (j == i + 1 || j >= p.size() || p[j] != ')' || sym.empty() || n < 1)
                return fail(t, "a repeat count (n) expected in PIC " + t.raw);
            if (sym.size() + static_cast<std::size_t>(n) > kItemSizeMax) return fail(t, "PIC " + t.raw + " too large");
            // One copy is already in sym, so X(10) adds nine.
            sym.append(static_cast<std::size_t>(n - 1), sym.back());
            i = j;
            continue;
        }
        sym.push_back(ch);
    }
    // The first pass checks the symbols and sorts the picture. A number consists of 9, S, V and P
    // alone; one other symbol makes the whole a text item, edited numbers such as ZZ9.99 included.
    bool text = false, edited = false, numeric_only = true;
    for (std::size_t i = 0; i < sym.size(); ++i) {
        const char ch = sym[i];
        switch (ch) {
        case '9': case 'S': case 'V': case 'P': break;
        case 'X': case 'A': case 'N': text = true; numeric_only = false; break;
        case 'Z': case '*': case '+': case '-': case '.': case ',': case 'B': case '0': case '/':
        case '$': case 'E':
            edited = true; numeric_only = false; break;
        case 'C':
            // CR and DB are symbols of two letters; the extra step passes over the second.
            if (i + 1 < sym.size() && sym[i + 1] == 'R') { ++i; edited = true; numeric_only = false; break; }
            return fail(t, "a picture symbol expected in PIC " + t.raw);
        case 'D':
            if (i + 1 < sym.size() && sym[i + 1] == 'B') { ++i; edited = true; numeric_only = false; break; }
            return fail(t, "a picture symbol expected in PIC " + t.raw);
        default:
            return fail(t, "a picture symbol expected in PIC " + t.raw + ", not '" + std::string(1, ch) + "'");
        }
    }
    if (numeric_only) {
        item.kind = ItemKind::number;
        // S9(5)V99 gives 7 digits and scale 2. `point` tells whether the symbols being read lie
        // right of the decimal point.
        bool point = false, seen9 = false;
        for (std::size_t i = 0; i < sym.size(); ++i) {
            const char ch = sym[i];
            if (ch == 'S') {
                if (i != 0) return fail(t, "S must come first in PIC " + t.raw);
                item.is_signed = true;
            } else if (ch == 'V') {
                if (point) return fail(t, "V given twice in PIC " + t.raw);
                point = true;
            } else if (ch == '9') {
                ++item.digits;
                seen9 = true;
                if (point) ++item.scale;
            } else {   // P
                if (!seen9) {
                    point = true;   // leading P positions lie right of the point
                    // PPP9 ends with 1 digit and scale 4, three for the P positions and one for
                    // the 9, so a stored 5 means 0.0005.
                    ++item.scale;
                } else if (!point) {
                    // 99PP has 2 digits and scale -2, so a stored 12 stands for 1200.
                    --item.scale;
                } else {
                    return fail(t, "P must lie next to the point in PIC " + t.raw);
                }
            }
        }
        if (item.digits == 0) return fail(t, "a digit 9 expected in PIC " + t.raw);
        if (item.digits > kDigitsMax) return fail(t, "more than 38 digits in PIC " + t.raw);
        return true;
    }
    item.kind = ItemKind::text;
    // Counts bytes: V and P take none, CR, DB and N take two, the rest one. ZZ9.99CR gives 6 + 2 =
    // 8.
    std::size_t size = 0;
    for (std::size_t i = 0; i < sym.size(); ++i) {
        const char ch = sym[i];
        if (ch == 'V' || ch == 'P') continue;
        if (ch == 'S') {
            if (text || edited) return fail(t, "S in a picture that is not numeric: PIC " + t.raw);
            continue;
        }
        if ((ch == 'C' && i + 1 < sym.size() && sym[i + 1] == 'R') || (ch == 'D' && i + 1 < sym.size() && sym[i + 1] == 'B')) {
            size += 2;
            ++i;
            continue;
        }
        size += ch == 'N' ? 2 : 1;
    }
    item.size = size;
    // For a text item digits repeats the size in bytes, capped at a million before the cast to
    // int.
    item.digits = static_cast<int>(std::min<std::size_t>(size, 1000000));
    return true;
}

// 5 to 9 digits take 4 bytes, 10 and more take 8. finish refuses more than 18 digits before it
// calls this.
std::size_t binary_size(int digits) {
    if (digits <= 2) return 1;
    if (digits <= 4) return 2;
    if (digits <= 9) return 4;
    return 8;
}

// The fewest bytes that hold `digits` nines, unsigned.
std::size_t comp_x_size(int digits) {
    // Indexed by the number of bytes, so entry 0 merely fills the place. Three bytes reach
    // 16777215, which holds seven nines but not eight: 7 digits take 3 bytes, 8 digits take 4.
    static const int kMaxDigits[] = {0, 2, 4, 7, 9, 12, 14, 16, 19};
    for (std::size_t bytes = 1; bytes <= 8; ++bytes)
        if (digits <= kMaxDigits[bytes]) return bytes;
    return 8;
}

// Usage and sign of a group apply to the items below it that give none.
void Parser::inherit(int index) {
    // A child is settled before its own children are visited, so a usage on the record reaches
    // items several levels down, and the one given closest to an item wins.
    const LayoutItem parent = layout_.items[static_cast<std::size_t>(index)];
    for (int child : parent.children) {
        LayoutItem& item = layout_.items[static_cast<std::size_t>(child)];
        if (!item.usage_given && parent.usage_given) {
            item.usage = parent.usage;
            item.usage_given = true;
        }
        // The sign fields travel together: an item with a SIGN clause of its own takes nothing
        // from the group.
        if (!item.sign_given && parent.sign_given) {
            item.sign_given = true;
            item.sign_leading = parent.sign_leading;
            item.sign_separate = parent.sign_separate;
        }
        inherit(child);
    }
}

// Ignores case and returns -1 if there is no match. With duplicate names the first in `among`
// wins, so the order of that list matters.
int find_named(const Layout& layout, const std::vector<int>& among, const std::string& name) {
    const std::string u = upper(name);
    for (int i : among)
        if (upper(layout.items[static_cast<std::size_t>(i)].name) == u) return i;
    return -1;
}

// The order of steps matters. Usages come down from the groups first because they decide how many
// bytes an item takes; then elementary sizes are set; lay_out adds them up; and DEPENDING ON comes
// last, as its checks need offsets and sizes.
bool Parser::finish() {
    for (int r : layout_.records) inherit(r);
    for (std::size_t i = 0; i < layout_.items.size(); ++i) {
        LayoutItem& item = layout_.items[i];
        const bool elementary = item.children.empty();
        auto where = [&](const std::string& what) {
            if (error_) error_->text = item.file + ":" + std::to_string(item.line) + ":" +
                                       std::to_string(item.column) + ": " + what;
            return false;
        };
        if (!elementary) {
            if (item.usage_given && (item.usage == Usage::float32 || item.usage == Usage::float64))
                return where("a group cannot be COMP-1 or COMP-2");
            item.kind = ItemKind::group;
            continue;
        }
        if (!has_picture_[i]) {
            // COMP-1 and COMP-2 are sized by the usage alone. Other elementary items need a PIC,
            // so its absence is an error, which also catches a group left without items.
            if (item.usage == Usage::float32 || item.usage == Usage::float64) {
                item.kind = ItemKind::number;
                item.size = item.usage == Usage::float32 ? 4 : 8;
                item.is_signed = true;
                continue;
            }
            return where("PIC expected for the elementary item " +
                         (item.name.empty() ? std::string("FILLER") : item.name));
        }
        if (item.usage == Usage::float32 || item.usage == Usage::float64)
            return where("COMP-1 and COMP-2 take no PIC");
        if (item.kind == ItemKind::text) {
            if (item.usage == Usage::comp_x) {
                // PIC X(n) COMP-X: an unsigned binary number of n bytes.
                if (item.size > 8) return where("PIC X COMP-X holds at most 8 bytes");
                // size stays as picture counted it, so X(4) COMP-X is a 4-byte number.
                item.kind = ItemKind::number;
                item.digits = 0;   // no digit limit
                item.scale = 0;
                continue;
            }
            if (item.usage != Usage::display) return where("a text PIC must be USAGE DISPLAY");
            continue;
        }
        if (item.sign_separate && !item.is_signed) return where("SIGN SEPARATE needs S in the PIC");
        switch (item.usage) {
        case Usage::display:
            // One byte for each digit, and one more for the sign just when it is SEPARATE: S9(5)
            // takes 5 bytes, or 6 with SEPARATE.
            item.size = static_cast<std::size_t>(item.digits) + (item.sign_separate ? 1 : 0);
            break;
        case Usage::binary:
        case Usage::native:
            if (item.digits > 18) return where("a binary item holds at most 18 digits");
            item.size = binary_size(item.digits);
            break;
        case Usage::comp_x:
            if (item.digits > 18) return where("a binary item holds at most 18 digits");
            item.size = comp_x_size(item.digits);
            break;
        case Usage::packed:
            // Two digits to a byte and half a byte for the sign: 5 digits take 3 bytes, and so do
            // 4.
            item.size = static_cast<std::size_t>(item.digits) / 2 + 1;
            break;
        case Usage::comp6:
            // No half byte for a sign here, so 4 digits take 2 bytes and 5 digits take 3.
            item.size = (static_cast<std::size_t>(item.digits) + 1) / 2;
            break;
        default:
            break;
        }
    }
    for (int r : layout_.records) {
        if (!lay_out(r, 0, false)) return false;
        // OCCURS DEPENDING ON: the count is an integer item of the record,
        // outside the table, and nothing follows the table.
        const LayoutItem& rec = layout_.items[static_cast<std::size_t>(r)];
        std::vector<int> all;
        // Children are pushed last to first, so they come off first to last and `all` follows the
        // order of the copybook.
        std::vector<int> todo{r};
        while (!todo.empty()) {
            int i = todo.back();
            todo.pop_back();
            all.push_back(i);
            const auto& kids = layout_.items[static_cast<std::size_t>(i)].children;
            for (auto k = kids.rbegin(); k != kids.rend(); ++k) todo.push_back(*k);
        }
        for (int i : all) {
            LayoutItem& item = layout_.items[static_cast<std::size_t>(i)];
            if (item.depending_name.empty()) continue;
            auto where = [&](const std::string& what) {
                if (error_) error_->text = item.file + ":" + std::to_string(item.line) + ":" +
                                           std::to_string(item.column) + ": " + what;
                return false;
            };
            // The search covers this record alone, so the count cannot lie in another 01.
            int d = find_named(layout_, all, item.depending_name);
            if (d < 0) return where(item.depending_name + " expected: the item that DEPENDING ON names");
            const LayoutItem& count = layout_.items[static_cast<std::size_t>(d)];
            if (count.kind != ItemKind::number || count.scale != 0 || count.usage == Usage::float32 ||
                count.usage == Usage::float64)
                return where("DEPENDING ON " + item.depending_name + ": an integer item expected");
            // A count inside a table would have a value for each occurrence. The walk up the
            // parents also finds a count that sits in a repeated group.
            bool inside = count.occurs || d == i;
            for (int a = count.parent; a >= 0; a = layout_.items[static_cast<std::size_t>(a)].parent)
                if (layout_.items[static_cast<std::size_t>(a)].occurs || a == i) inside = true;
            if (inside) return where("DEPENDING ON " + item.depending_name + ": an item outside the table expected");
            // Compared at the maximum count: a table at offset 20 with 10 entries of 8 bytes fits
            // a record of 100 bytes.
            if (item.offset + item.size * static_cast<std::size_t>(item.occurs_max) != rec.offset + rec.size)
                return where("nothing may follow a table with OCCURS DEPENDING ON");
            item.depending = d;
        }
    }
    return true;
}

// Sets the offset of an item and, for a group, its size from the children; elementary sizes must
// be set before. Within a table, offsets are those of the first occurrence, and size covers one
// occurrence, so the caller multiplies by occurs_max.
bool Parser::lay_out(int index, std::size_t offset, bool inside_occurs) {
    LayoutItem& item = layout_.items[static_cast<std::size_t>(index)];
    auto where = [&](const LayoutItem& at, const std::string& what) {
        if (error_) error_->text = at.file + ":" + std::to_string(at.line) + ":" +
                                   std::to_string(at.column) + ": " + what;
        return false;
    };
    if (!item.depending_name.empty() && inside_occurs)
        return where(item, "OCCURS DEPENDING ON inside another table is not supported");
    if (item.parent < 0 && item.occurs) return where(item, "OCCURS is not allowed at level 01 or 77");
    // Applies to binary and float items of more than one byte; on others SYNC is accepted without
    // effect. The gap it leaves before the item counts in the size of the group.
    if (item.sync && item.children.empty() && item.kind == ItemKind::number &&
        item.usage != Usage::display && item.usage != Usage::packed && item.usage != Usage::comp6 &&
        item.size > 1) {
        const std::size_t align = item.size;
        // Rounds up to a multiple of the size: offset 5 with a 4-byte item gives (5 + 3) / 4 * 4 =
        // 8, and 8 stays 8.
        offset = (offset + align - 1) / align * align;
    }
    item.offset = offset;
    if (item.children.empty()) return true;
    std::size_t cursor = offset, end = offset;
    const std::vector<int> children = item.children;
    const bool occurs_here = inside_occurs || item.occurs;
    for (std::size_t n = 0; n < children.size(); ++n) {
        LayoutItem& child = layout_.items[static_cast<std::size_t>(children[n])];
        std::size_t at = cursor;
        if (!child.redefines_name.empty()) {
            // The item redefined is the one before it at the same level
            // (or the one that one redefines).
            int target = -1;
            // With A, B REDEFINES A and C REDEFINES A, the search for C passes over B and finds A.
            // `redefines` of earlier siblings is already set, because children are handled in
            // order.
            for (std::size_t m = n; m-- > 0;) {
                const LayoutItem& before = layout_.items[static_cast<std::size_t>(children[m])];
                if (upper(before.name) == upper(child.redefines_name)) {
                    target = children[m];
                    break;
                }
                // An item that redefines nothing starts storage of its own, so the search does not
                // go past it.
                if (before.redefines < 0) break;
            }
            if (target < 0)
                return where(child, child.redefines_name + " expected: the item before it at the same level");
            child.redefines = target;
            at = layout_.items[static_cast<std::size_t>(target)].offset;
        }
        if (!lay_out(children[n], at, occurs_here)) return false;
        const LayoutItem& laid = layout_.items[static_cast<std::size_t>(children[n])];
        // Relies on occurs_max being 1 for an item without OCCURS.
        const std::size_t span = laid.size * static_cast<std::size_t>(laid.occurs_max);
        if (laid.size > kItemSizeMax || static_cast<std::size_t>(laid.occurs_max) > kItemSizeMax ||
            span > kItemSizeMax || laid.offset + span > kItemSizeMax)
            return where(laid, "record too large");
        end = std::max(end, laid.offset + span);
        // The larger value, not a sum: after a 10-byte A and a 4-byte B that redefines it, the
        // next item still starts 10 bytes in. A longer redefinition moves it further.
        cursor = std::max(cursor, laid.offset + span);
    }
    layout_.items[static_cast<std::size_t>(index)].size = end - offset;
    return true;
}

}  // namespace

// `path` is not opened here; it serves messages and gives the directory in which COPY looks.
// `layout` is emptied first and may be partly filled when false comes back. `error` may be null.
bool parse_copybook(const std::string& path, const std::string& text, Layout& layout, LayoutError* error) {
    layout = Layout{};
    Reader reader;
    reader.error = error;
    if (!reader.expand(path, text, 0, {})) return false;
    Parser parser(reader, layout, error);
    return parser.run();
}

// If the file cannot be read, `layout` is left as it was.
bool read_copybook(const std::string& path, Layout& layout, LayoutError* error) {
    std::string text;
    if (!read_whole(path, text, error)) return false;
    return parse_copybook(path, text, layout, error);
}

// `record` must be a valid index into items, such as those in layout.records; it is not checked.
// Tables count at their maximum.
std::size_t record_size(const Layout& layout, int record) {
    return layout.items[static_cast<std::size_t>(record)].size;
}

// A name in `wanted` decides alone, without regard to case, and max_size is then ignored. Without
// a name the first record of exactly max_size bytes is taken; -1 means that none fits.
int pick_record(const Layout& layout, std::size_t max_size, const std::string& wanted) {
    const std::string u = upper(wanted);
    for (int r : layout.records) {
        const LayoutItem& item = layout.items[static_cast<std::size_t>(r)];
        if (!wanted.empty()) {
            if (upper(item.name) == u) return r;
        } else if (item.size == max_size) {
            return r;
        }
    }
    return -1;
}

}  // namespace tessel
