// The SQLite virtual-table module "tessel": every Tessel file is a table.
//
//   CREATE VIRTUAL TABLE t USING tessel('FILE');
//
// gives the columns record (the whole record, a BLOB) and key0, key1, ...
// (the value of each key of the file, its segments' bytes one after the
// other, a BLOB). key0 is the table's primary key.
//
//   CREATE VIRTUAL TABLE t USING tessel('FILE', 'COPYBOOK');
//
// gives the copybook's fields as typed columns instead, decoded and encoded
// by the layout room's codec; the column at the start of a key steers its
// walk where the field's byte order is its values' order.
//
// Reads: each query opens the file for input (shared, no record locks) and
// walks one key with start_from / read_next. A constraint on a key column
// (=, <, <=, >, >=, BETWEEN) starts and stops the walk on that key; ORDER BY
// a key column is satisfied by the walk of that key. The byte order of a
// key value is the order of the key's tree unless the file has a collating
// table: then a key serves equality only. Every constraint is checked by
// SQLite again on the rows given, so a walk may give more rows than asked,
// never fewer.
//
// Writes: INSERT, UPDATE and DELETE go through one input-output open of
// the file in shared mode, kept for the transaction, so that COBOL programs
// and tessu work on the file at the same time under record locks. There is
// no rollback in the engine: each row is applied as it goes, and a failed
// statement stops at the row that failed, with the rows before it applied.
#include <sqlite3ext.h>
SQLITE_EXTENSION_INIT1

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/indexed_file.h"
#include "layout/copybook.h"
#include "layout/field_codec.h"
#include "layout/record_text.h"

namespace tessel::sql {

namespace {

using Bytes = std::vector<std::uint8_t>;

struct KeyShape {
    bool duplicates = false;
    int length = 0;
    std::vector<std::pair<int, int>> parts;   // (offset, size)
};

enum class SqlType { integer, real, text };

// A column of a table with a copybook: one column of the layout.
struct TypedColumn {
    std::string name;     // the layout's name in lower case, "-" as "_", subscripts "_1"
    int item = 0;
    std::size_t offset = 0;
    SqlType type = SqlType::text;
    // Whether the byte order of the field is its values' order: text, and
    // numbers without a sign whose bytes are digits or big-endian binary.
    bool ordered = false;
    // Whether each value has one form of bytes, so that equality can look
    // the bytes up: the ordered ones, and signed binary numbers.
    bool exact = false;
};

struct Table {
    sqlite3_vtab base{};
    std::string path;
    std::vector<KeyShape> keys;
    int max_record = 0;
    int min_record = 0;
    bool collating = false;
    std::uint32_t record_count = 0;   // as the last open found it
    FCB* writer = nullptr;            // the input-output open of a write transaction
    long applied = 0;                 // rows written in the current transaction
    // With a copybook: the layout's columns in place of record and keys.
    std::unique_ptr<Layout> layout;
    std::unique_ptr<RecordText> text;
    std::vector<TypedColumn> typed;
    std::vector<int> key_column;      // per key: the typed column at its start, -1 none
    std::string copybook;
    // The typed column that is key 0 whole, the table's primary key: writes
    // need it (and records of one length); -1 makes the table read only.
    int pk = -1;
    // Per key of more than one segment: the typed column of each segment
    // (each exactly one field with one form of bytes per value), else empty.
    std::vector<std::vector<int>> key_fields;
};

struct Cursor {
    sqlite3_vtab_cursor base{};
    FCB* fcb = nullptr;
    Bytes record;
    int length = 0;
    int key = 0;              // the key walked
    bool eof = true;
    bool has_upper = false;
    bool upper_strict = false;
    Bytes upper;
    sqlite3_value* typed_upper = nullptr;   // with a copybook: the bound as given
    bool exact = false;       // with a copybook: the walk ends where the field's bytes differ from upper
    bool exact_key = false;   // the walk ends where the key's value differs from upper
    sqlite3_int64 row = 0;
};

// idxNum: the key in bits 0-7, then the flags below. Arguments come in the
// order lower bound, upper bound (one argument for equality).
enum : int {
    kLower = 1 << 8,
    kLowerStrict = 1 << 9,
    kUpper = 1 << 10,
    kUpperStrict = 1 << 11,
    kEqual = 1 << 12,
    kSplit = 1 << 13,   // = on every field of a key of several segments, one argument each
};

constexpr int kRecordColumn = 0;
constexpr int kFirstKeyColumn = 1;

// The text of the engine's last failure, with the file's name.
std::string engine_failure(const std::string& path) {
    if (ix_errno == IX_IO) return path + ": " + std::strerror(errno);
    if (ix_errno == IX_BROKEN) return path + ": File broken (code " + std::to_string(ix_broken_code) + ")";
    return path + ": " + ix_error_text(ix_errno);
}

void set_error(sqlite3_vtab* vtab, const std::string& text) {
    sqlite3_free(vtab->zErrMsg);
    vtab->zErrMsg = sqlite3_mprintf("%s", text.c_str());
}

Bytes key_value(const KeyShape& k, const std::uint8_t* record) {
    Bytes v;
    v.reserve(static_cast<std::size_t>(k.length));
    for (auto [offset, size] : k.parts) v.insert(v.end(), record + offset, record + offset + size);
    return v;
}

// Writes a key value (at most the key's length) into the key's segments.
void scatter_key(const KeyShape& k, const std::uint8_t* value, int length, std::uint8_t* record) {
    int at = 0;
    for (auto [offset, size] : k.parts) {
        for (int i = 0; i < size; ++i, ++at) record[offset + i] = at < length ? value[at] : 0;
    }
}

// SQLite's order of two BLOBs: bytes first, then the shorter is less.
int compare_blobs(const std::uint8_t* a, int an, const std::uint8_t* b, int bn) {
    const int n = an < bn ? an : bn;
    const int c = n > 0 ? std::memcmp(a, b, static_cast<std::size_t>(n)) : 0;
    if (c != 0) return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

// Reads the file's description through an input open.
bool describe(Table* t, std::string* failure) {
    FCB* fcb = ix_open(t->path.c_str(), OM_INPUT);
    if (fcb == nullptr) {
        *failure = engine_failure(t->path);
        return false;
    }
    t->max_record = fcb->max_record;
    t->min_record = fcb->min_record;
    t->collating = fcb->has_collating;
    t->record_count = fcb->hdr.record_count;
    t->keys.clear();
    for (int k = 0; k < fcb->key_count && k < static_cast<int>(fcb->keys.size()); ++k) {
        const KeyEntry& e = fcb->keys[static_cast<std::size_t>(k)];
        KeyShape s;
        s.duplicates = e.duplicates != 0;
        for (int p = 0; p < e.segment_count; ++p) {
            s.parts.emplace_back(e.seg_offset[static_cast<std::size_t>(p)], e.seg_size[static_cast<std::size_t>(p)]);
            s.length += e.seg_size[static_cast<std::size_t>(p)];
        }
        t->keys.push_back(std::move(s));
    }
    ix_close(fcb);
    if (t->keys.empty()) {
        *failure = t->path + ": the file has no key";
        return false;
    }
    return true;
}

// The argument's text with one level of SQL quotes taken off.
std::string unquote(const char* arg) {
    std::string s = arg;
    while (!s.empty() && (s.front() == ' ')) s.erase(s.begin());
    while (!s.empty() && (s.back() == ' ')) s.pop_back();
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) {
        const char q = s.front();
        std::string out;
        for (std::size_t i = 1; i + 1 < s.size(); ++i) {
            out += s[i];
            if (s[i] == q && i + 2 < s.size() && s[i + 1] == q) ++i;
        }
        return out;
    }
    return s;
}

// The SQL name of a layout column: "MONTH(1)" month_1, "A(1,2)" a_1_2,
// "CITY OF HOME-ADDR" city_of_home_addr.
std::string sql_name(const std::string& name) {
    std::string out;
    for (char ch : name) {
        if (ch == '-' || ch == ' ' || ch == '(' || ch == ',') out += '_';
        else if (ch == ')') continue;
        else out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char ch : name) {
        out += ch;
        if (ch == '"') out += '"';
    }
    return out + "\"";
}

// Reads the copybook and finds, for each key, the column at its start.
bool read_layout(Table* t, std::string* failure) {
    t->layout = std::make_unique<Layout>();
    LayoutError e;
    if (!read_copybook(t->copybook, *t->layout, &e)) {
        *failure = e.text;
        return false;
    }
    const int record = pick_record(*t->layout, static_cast<std::size_t>(t->max_record), "");
    if (record < 0) {
        *failure = t->copybook + ": no record of the copybook has " + std::to_string(t->max_record) +
                   " bytes, the size of the records of " + t->path;
        return false;
    }
    t->text = std::make_unique<RecordText>(*t->layout, record);
    const std::vector<std::string>& names = t->text->column_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        TypedColumn c;
        c.name = sql_name(names[i]);
        c.item = t->text->column_item(static_cast<int>(i));
        c.offset = t->text->column_offset(static_cast<int>(i));
        const LayoutItem& item = t->layout->items[static_cast<std::size_t>(c.item)];
        if (item.kind == ItemKind::text) {
            c.type = SqlType::text;
            c.ordered = true;
        } else if (item.usage == Usage::float32 || item.usage == Usage::float64) {
            c.type = SqlType::real;
        } else {
            const int whole = item.digits + (item.scale < 0 ? -item.scale : 0);
            c.type = item.scale > 0 ? SqlType::real : whole <= 18 ? SqlType::integer : SqlType::text;
            c.ordered = !item.is_signed && c.type != SqlType::text &&
                        (item.usage == Usage::display || item.usage == Usage::binary ||
                         item.usage == Usage::comp_x || item.usage == Usage::comp6);
        }
        c.exact = c.ordered || (c.type != SqlType::text && item.kind == ItemKind::number &&
                                (item.usage == Usage::binary || item.usage == Usage::native));
        t->typed.push_back(std::move(c));
    }
    for (const KeyShape& k : t->keys) {
        int found = -1;
        for (std::size_t i = 0; i < t->typed.size() && found < 0; ++i) {
            const LayoutItem& item = t->layout->items[static_cast<std::size_t>(t->typed[i].item)];
            if (static_cast<int>(t->typed[i].offset) == k.parts[0].first &&
                static_cast<int>(item.size) <= k.parts[0].second)
                found = static_cast<int>(i);
        }
        t->key_column.push_back(found);
    }
    for (const KeyShape& k : t->keys) {
        std::vector<int> fields;
        for (auto [offset, size] : k.parts) {
            int found = -1;
            for (std::size_t i = 0; i < t->typed.size() && found < 0; ++i) {
                const LayoutItem& item = t->layout->items[static_cast<std::size_t>(t->typed[i].item)];
                if (static_cast<int>(t->typed[i].offset) == offset && static_cast<int>(item.size) == size &&
                    t->typed[i].exact)
                    found = static_cast<int>(i);
            }
            if (found < 0) {
                fields.clear();
                break;
            }
            fields.push_back(found);
        }
        if (fields.size() < 2) fields.clear();
        t->key_fields.push_back(std::move(fields));
    }
    const int k0 = t->key_column[0];
    if (k0 >= 0 && t->keys[0].parts.size() == 1 && !t->keys[0].duplicates && t->min_record == t->max_record &&
        t->text->min_record_size() == t->text->record_size() &&
        static_cast<int>(t->text->record_size()) == t->max_record &&
        static_cast<int>(t->layout->items[static_cast<std::size_t>(t->typed[static_cast<std::size_t>(k0)].item)].size) ==
            t->keys[0].length)
        t->pk = k0;
    return true;
}

int connect(sqlite3* db, void*, int argc, const char* const* argv, sqlite3_vtab** out, char** error) {
    if (argc < 4 || argc > 5) {
        *error = sqlite3_mprintf("tessel: give the file's name and, if you like, a copybook: "
                                 "USING tessel('FILE') or tessel('FILE', 'COPYBOOK')");
        return SQLITE_ERROR;
    }
    auto* t = new Table;
    t->path = unquote(argv[3]);
    std::string failure;
    if (!describe(t, &failure) || (argc == 5 && (t->copybook = unquote(argv[4]), !read_layout(t, &failure)))) {
        *error = sqlite3_mprintf("%s", failure.c_str());
        delete t;
        return SQLITE_ERROR;
    }
    if (t->text) {
        std::string schema = "CREATE TABLE x(";
        for (std::size_t i = 0; i < t->typed.size(); ++i) {
            if (i) schema += ", ";
            schema += quoted(t->typed[i].name);
            schema += t->typed[i].type == SqlType::integer ? " INTEGER" : t->typed[i].type == SqlType::real ? " REAL" : " TEXT";
            if (static_cast<int>(i) == t->pk) schema += " NOT NULL PRIMARY KEY";
        }
        schema += t->pk >= 0 ? ") WITHOUT ROWID" : ")";
        const int rc = sqlite3_declare_vtab(db, schema.c_str());
        if (rc != SQLITE_OK) {
            *error = sqlite3_mprintf("%s: the columns of the copybook cannot be a table (%s)", t->copybook.c_str(),
                                     sqlite3_errmsg(db));
            delete t;
            return rc;
        }
        *out = &t->base;
        return SQLITE_OK;
    }
    std::string schema = "CREATE TABLE x(record BLOB";
    for (std::size_t k = 0; k < t->keys.size(); ++k) {
        schema += ", key" + std::to_string(k) + " BLOB";
        if (k == 0) schema += " NOT NULL PRIMARY KEY";
    }
    schema += ") WITHOUT ROWID";
    const int rc = sqlite3_declare_vtab(db, schema.c_str());
    if (rc != SQLITE_OK) {
        delete t;
        return rc;
    }
    *out = &t->base;
    return SQLITE_OK;
}

void close_writer(Table* t) {
    if (t->writer != nullptr) {
        unlock_records(t->writer);
        ix_close(t->writer);
        t->writer = nullptr;
    }
}

int disconnect(sqlite3_vtab* vtab) {
    auto* t = reinterpret_cast<Table*>(vtab);
    close_writer(t);
    delete t;
    return SQLITE_OK;
}

// The column whose constraints steer a walk of key k: the key's value, or
// with a copybook the column at the key's start (-1: none).
int key_column(const Table* t, int k) {
    if (!t->text) return kFirstKeyColumn + k;
    return t->key_column[static_cast<std::size_t>(k)];
}

int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
    auto* t = reinterpret_cast<Table*>(vtab);
    const double n = t->record_count > 0 ? static_cast<double>(t->record_count) : 1.0;

    // The best plan over each key: its cost, rows, and the constraints used.
    int best_key = 0, best_flags = 0, best_lower = -1, best_upper = -1;
    double best_cost = n + 10.0, best_rows = n;
    bool best_unique = false;
    for (int k = 0; k < static_cast<int>(t->keys.size()); ++k) {
        const int column = key_column(t, k);
        if (column < 0 || (t->text && !t->typed[static_cast<std::size_t>(column)].exact)) continue;
        const bool ranges = !t->collating && (!t->text || t->typed[static_cast<std::size_t>(column)].ordered);
        int lower = -1, upper = -1, equal = -1;
        int flags = 0;
        for (int i = 0; i < info->nConstraint; ++i) {
            const auto& c = info->aConstraint[i];
            if (!c.usable || c.iColumn != column) continue;
            switch (c.op) {
            case SQLITE_INDEX_CONSTRAINT_EQ: equal = i; break;
            case SQLITE_INDEX_CONSTRAINT_GT:
            case SQLITE_INDEX_CONSTRAINT_GE:
                if (ranges && lower < 0) lower = i;
                break;
            case SQLITE_INDEX_CONSTRAINT_LT:
            case SQLITE_INDEX_CONSTRAINT_LE:
                if (ranges && upper < 0) upper = i;
                break;
            default: break;
            }
        }
        double cost = 0, rows = 0;
        bool unique = false;
        if (equal >= 0) {
            flags = kEqual;
            lower = equal;
            upper = -1;
            unique = !t->keys[static_cast<std::size_t>(k)].duplicates;
            rows = unique ? 1.0 : (n / 10.0 > 1.0 ? n / 10.0 : 1.0);
            cost = rows + 1.0;
        } else if (lower >= 0 || upper >= 0) {
            if (lower >= 0) {
                flags |= kLower;
                if (info->aConstraint[lower].op == SQLITE_INDEX_CONSTRAINT_GT) flags |= kLowerStrict;
            }
            if (upper >= 0) {
                flags |= kUpper;
                if (info->aConstraint[upper].op == SQLITE_INDEX_CONSTRAINT_LT) flags |= kUpperStrict;
            }
            rows = (lower >= 0 && upper >= 0) ? n / 10.0 : n / 3.0;
            if (rows < 1.0) rows = 1.0;
            cost = rows + 1.0;
        } else {
            continue;
        }
        if (cost < best_cost) {
            best_cost = cost;
            best_rows = rows;
            best_key = k;
            best_flags = flags;
            best_lower = lower;
            best_upper = upper;
            best_unique = unique;
        }
    }

    // = on every field of a key of several fields: the whole key value.
    std::vector<int> split_args;
    for (int k = 0; t->text && k < static_cast<int>(t->keys.size()); ++k) {
        const std::vector<int>& fields = t->key_fields[static_cast<std::size_t>(k)];
        if (fields.empty()) continue;
        std::vector<int> args;
        for (int field : fields) {
            int found = -1;
            for (int i = 0; i < info->nConstraint && found < 0; ++i) {
                const auto& c = info->aConstraint[i];
                if (c.usable && c.iColumn == field && c.op == SQLITE_INDEX_CONSTRAINT_EQ) found = i;
            }
            if (found < 0) break;
            args.push_back(found);
        }
        if (args.size() != fields.size()) continue;
        const bool unique = !t->keys[static_cast<std::size_t>(k)].duplicates;
        const double rows = unique ? 1.0 : (n / 10.0 > 1.0 ? n / 10.0 : 1.0);
        if (rows + 0.5 < best_cost) {
            best_cost = rows + 0.5;
            best_rows = rows;
            best_key = k;
            best_flags = kSplit;
            best_lower = best_upper = -1;
            best_unique = unique;
            split_args = args;
        }
    }

    // ORDER BY one key column, ascending: the walk of that key gives it.
    // Without a constraint, the whole walk goes by that key.
    if (info->nOrderBy == 1 && !t->collating && !info->aOrderBy[0].desc) {
        const int column = info->aOrderBy[0].iColumn;
        int k = -1;
        for (int j = 0; j < static_cast<int>(t->keys.size()) && k < 0; ++j) {
            if (key_column(t, j) == column) k = j;
        }
        // Text orders as its bytes only without bytes below the space: in
        // a table with a copybook SQLite sorts text itself.
        if (k >= 0 && t->text && t->typed[static_cast<std::size_t>(column)].type == SqlType::text) k = -1;
        if (k >= 0 && (!t->text || t->typed[static_cast<std::size_t>(column)].ordered)) {
            if (best_flags == 0) best_key = k;
            if (best_key == k) info->orderByConsumed = 1;
        }
    }

    int argument = 1;
    for (int i : split_args) info->aConstraintUsage[i].argvIndex = argument++;
    if (best_lower >= 0) info->aConstraintUsage[best_lower].argvIndex = argument++;
    if (best_upper >= 0) info->aConstraintUsage[best_upper].argvIndex = argument++;
    info->idxNum = best_key | best_flags;
    std::string name = "key" + std::to_string(best_key);
    if (best_flags & kSplit) {
        name += " (";
        for (std::size_t i = 0; i < t->key_fields[static_cast<std::size_t>(best_key)].size(); ++i)
            name += (i ? ", " : "") + t->typed[static_cast<std::size_t>(t->key_fields[static_cast<std::size_t>(best_key)][i])].name;
        name += ")";
    } else if (t->text && t->key_column[static_cast<std::size_t>(best_key)] >= 0)
        name += " (" + t->typed[static_cast<std::size_t>(t->key_column[static_cast<std::size_t>(best_key)])].name + ")";
    if (best_flags & (kEqual | kSplit)) name += " =";
    else if (best_flags & (kLower | kUpper)) name += " range";
    else name += " full walk";
    info->idxStr = sqlite3_mprintf("%s", name.c_str());
    info->needToFreeIdxStr = 1;
    info->estimatedCost = best_cost;
    info->estimatedRows = static_cast<sqlite3_int64>(best_rows);
    if (best_unique) info->idxFlags |= SQLITE_INDEX_SCAN_UNIQUE;
    return SQLITE_OK;
}

int open_cursor(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
    auto* t = reinterpret_cast<Table*>(vtab);
    auto* c = new Cursor;
    c->record.assign(static_cast<std::size_t>(t->max_record), 0);
    *out = &c->base;
    return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
    auto* c = reinterpret_cast<Cursor*>(cursor);
    if (c->fcb != nullptr) ix_close(c->fcb);
    sqlite3_value_free(c->typed_upper);
    delete c;
    return SQLITE_OK;
}

// A number's value as SQL compares it.
bool number_of(const sqlite3_value* v, long double* out) {
    auto* value = const_cast<sqlite3_value*>(v);
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_INTEGER) *out = static_cast<long double>(sqlite3_value_int64(value));
    else if (type == SQLITE_FLOAT) *out = sqlite3_value_double(value);
    else return false;
    return true;
}

// Whether the record read lies past the walk's upper bound in a table with
// a copybook, so that every record after it in the key's order does too:
// a number column (without a sign) greater than the bound; a text column
// whose bytes are greater than the bound's, when no byte of the bound lies
// below the space (a stored value ends in spaces that its text leaves out).
bool past_typed_upper(const Table* t, const Cursor* c) {
    const int column = t->key_column[static_cast<std::size_t>(c->key)];
    const TypedColumn& col = t->typed[static_cast<std::size_t>(column)];
    const LayoutItem& item = t->layout->items[static_cast<std::size_t>(col.item)];
    if (col.offset + item.size > static_cast<std::size_t>(c->length)) return false;
    const std::uint8_t* field = c->record.data() + col.offset;
    if (col.type == SqlType::text) {
        if (sqlite3_value_type(c->typed_upper) != SQLITE_TEXT) return false;
        const auto* u = sqlite3_value_text(c->typed_upper);
        const std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(c->typed_upper));
        for (std::size_t i = 0; i < n; ++i) {
            if (u[i] < 0x20) return false;
        }
        const std::size_t m = n < item.size ? n : item.size;
        return m > 0 && std::memcmp(field, u, m) > 0;
    }
    long double bound = 0;
    if (!number_of(c->typed_upper, &bound)) return false;
    std::string text;
    if (!decode_field(item, field, text)) return false;
    return std::strtold(text.c_str(), nullptr) > bound;
}

// Writes the SQL value v of an equality into typed column i of record, as
// it is stored: false when the value has no form in the field (then no
// record holds it).
// Whether v is of the kind that encode_bound maps (a text for a text column,
// a number for a number column); any other SQLite may convert by affinity.
bool bound_kind_fits(const Table* t, int i, sqlite3_value* v) {
    const int type = sqlite3_value_type(v);
    if (t->typed[static_cast<std::size_t>(i)].type == SqlType::text) return type == SQLITE_TEXT;
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

bool encode_bound(const Table* t, int i, sqlite3_value* v, std::uint8_t* record) {
    const TypedColumn& col = t->typed[static_cast<std::size_t>(i)];
    const LayoutItem& item = t->layout->items[static_cast<std::size_t>(col.item)];
    std::string text;
    const int type = sqlite3_value_type(v);
    if (col.type == SqlType::text) {
        if (type != SQLITE_TEXT) return false;
        text = reinterpret_cast<const char*>(sqlite3_value_text(v));
        // a stored value is its text with the trailing spaces left out
        if (!text.empty() && text.back() == ' ') return false;
    } else if (type == SQLITE_INTEGER) {
        text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    } else if (type == SQLITE_FLOAT) {
        const double d = sqlite3_value_double(v);
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%.*f", item.scale > 0 ? item.scale : 0, d);
        if (std::strtod(buffer, nullptr) != d) return false;
        text = buffer;
    } else {
        return false;
    }
    std::string why;
    return encode_field(item, text, record + col.offset, &why);
}

// Puts the start of a walk in a table with a copybook into `record`: the
// lower bound written into the column at the key's start. Returns the
// length of key value to start from (0: the key's first record), never a
// start past a record that the bound admits.
int typed_start(const Table* t, int key, sqlite3_value* v, std::uint8_t* record) {
    const int column = t->key_column[static_cast<std::size_t>(key)];
    if (column < 0 || v == nullptr) return 0;
    const TypedColumn& col = t->typed[static_cast<std::size_t>(column)];
    const LayoutItem& item = t->layout->items[static_cast<std::size_t>(col.item)];
    const int type = sqlite3_value_type(v);
    if (col.type == SqlType::text) {
        if (type != SQLITE_TEXT) return 0;
        const std::size_t n = static_cast<std::size_t>(sqlite3_value_bytes(v));
        const std::size_t m = n < item.size ? n : item.size;
        std::memcpy(record + col.offset, sqlite3_value_text(v), m);
        return static_cast<int>(m);
    }
    std::string text;
    if (type == SQLITE_INTEGER) {
        text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    } else if (type == SQLITE_FLOAT) {
        const double d = sqlite3_value_double(v);
        if (!std::isfinite(d)) return 0;
        char buffer[400];
        std::snprintf(buffer, sizeof buffer, "%.*f", item.scale > 0 ? item.scale : 0, d);
        text = buffer;
    } else {
        return 0;
    }
    std::string why;
    if (!encode_field(item, text, record + col.offset, &why)) return 0;
    return static_cast<int>(item.size);
}

// Reads the next record of the walk; past the upper bound the walk ends.
int advance(Cursor* c) {
    auto* t = reinterpret_cast<Table*>(c->base.pVtab);
    set_read_lock_option(1);
    const int n = read_next(c->fcb, c->record.data());
    if (n <= 0) {
        c->eof = true;
        if (ix_errno == IX_NOTFOUND || ix_errno == IX_NOCURRENT) return SQLITE_OK;
        set_error(c->base.pVtab, engine_failure(t->path));
        return SQLITE_ERROR;
    }
    c->length = n;
    ++c->row;
    if (c->exact_key) {
        if (key_value(t->keys[static_cast<std::size_t>(c->key)], c->record.data()) != c->upper) c->eof = true;
    } else if (c->exact) {
        const TypedColumn& col = t->typed[static_cast<std::size_t>(t->key_column[static_cast<std::size_t>(c->key)])];
        if (col.offset + c->upper.size() > static_cast<std::size_t>(c->length) ||
            std::memcmp(c->record.data() + col.offset, c->upper.data(), c->upper.size()) != 0)
            c->eof = true;
    } else if (c->typed_upper != nullptr) {
        if (past_typed_upper(t, c)) c->eof = true;
    } else if (c->has_upper) {
        const KeyShape& k = t->keys[static_cast<std::size_t>(c->key)];
        const Bytes v = key_value(k, c->record.data());
        const int cmp = compare_blobs(v.data(), static_cast<int>(v.size()), c->upper.data(),
                                      static_cast<int>(c->upper.size()));
        if (cmp > 0 || (cmp == 0 && c->upper_strict)) c->eof = true;
    }
    return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* cursor, int idx, const char*, int argc, sqlite3_value** argv) {
    auto* c = reinterpret_cast<Cursor*>(cursor);
    auto* t = reinterpret_cast<Table*>(cursor->pVtab);
    if (c->fcb == nullptr) {
        c->fcb = ix_open(t->path.c_str(), OM_INPUT);
        if (c->fcb == nullptr) {
            set_error(cursor->pVtab, engine_failure(t->path));
            return SQLITE_ERROR;
        }
        if (c->fcb->max_record != t->max_record || c->fcb->key_count != static_cast<int>(t->keys.size())) {
            set_error(cursor->pVtab, t->path + ": the file's description changed: open the table again");
            return SQLITE_ERROR;
        }
    }
    t->record_count = c->fcb->hdr.record_count;
    c->key = idx & 0xFF;
    c->has_upper = false;
    c->eof = false;
    c->row = 0;
    const KeyShape& k = t->keys[static_cast<std::size_t>(c->key)];

    // The bounds that are BLOBs steer the walk. Any other value (SQLite
    // orders every BLOB after every number and text) leaves the whole walk,
    // and SQLite's own check of the constraint decides.
    const sqlite3_value* lower = nullptr;
    const sqlite3_value* upper = nullptr;
    int a = 0;
    if ((idx & (kLower | kEqual)) && a < argc) lower = argv[a++];
    if ((idx & kUpper) && a < argc) upper = argv[a++];
    if (idx & kEqual) upper = lower;
    c->exact_key = false;
    if (t->text && (idx & kSplit)) {
        sqlite3_value_free(c->typed_upper);
        c->typed_upper = nullptr;
        c->exact = false;
        std::fill(c->record.begin(), c->record.end(), 0);
        const std::vector<int>& fields = t->key_fields[static_cast<std::size_t>(c->key)];
        bool mapped = static_cast<int>(fields.size()) <= argc;
        for (std::size_t i = 0; mapped && i < fields.size(); ++i) mapped = bound_kind_fits(t, fields[i], argv[i]);
        if (!mapped) {
            // The whole walk; SQLite's own comparisons decide.
            if (!start_from(c->fcb, c->record.data(), c->key, 0)) {
                c->eof = true;
                if (ix_errno == IX_NOTFOUND) return SQLITE_OK;
                set_error(cursor->pVtab, engine_failure(t->path));
                return SQLITE_ERROR;
            }
            return advance(c);
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // A value with no form in its field equals no record.
            if (static_cast<int>(i) >= argc || !encode_bound(t, fields[i], argv[i], c->record.data())) {
                c->eof = true;
                return SQLITE_OK;
            }
        }
        c->upper = key_value(k, c->record.data());
        c->exact_key = true;
        if (!start_key(c->fcb, c->record.data(), c->key, 0, 1)) {
            c->eof = true;
            if (ix_errno == IX_NOTFOUND) return SQLITE_OK;
            set_error(cursor->pVtab, engine_failure(t->path));
            return SQLITE_ERROR;
        }
        return advance(c);
    }
    if (t->text) {
        sqlite3_value_free(c->typed_upper);
        c->typed_upper = nullptr;
        std::fill(c->record.begin(), c->record.end(), 0);
        const int length = typed_start(t, c->key, const_cast<sqlite3_value*>(lower), c->record.data());
        c->exact = false;
        const int column = t->key_column[static_cast<std::size_t>(c->key)];
        if (column >= 0 && !t->typed[static_cast<std::size_t>(column)].ordered) {
            // Equality alone, by the value's one form of bytes.
            if (length > 0) {
                const std::size_t at = t->typed[static_cast<std::size_t>(column)].offset;
                c->upper.assign(c->record.begin() + static_cast<long>(at), c->record.begin() + static_cast<long>(at) + length);
                c->exact = true;
            }
        } else if (upper != nullptr) {
            c->typed_upper = sqlite3_value_dup(upper);
        }
        if (!start_from(c->fcb, c->record.data(), c->key, length)) {
            c->eof = true;
            if (ix_errno == IX_NOTFOUND) return SQLITE_OK;
            set_error(cursor->pVtab, engine_failure(t->path));
            return SQLITE_ERROR;
        }
        return advance(c);
    }
    auto blob = [](const sqlite3_value* v) {
        return v != nullptr && sqlite3_value_type(const_cast<sqlite3_value*>(v)) == SQLITE_BLOB;
    };
    std::fill(c->record.begin(), c->record.end(), 0);
    int start_length = 0;
    if (blob(lower)) {
        auto* v = const_cast<sqlite3_value*>(lower);
        const int n = sqlite3_value_bytes(v);
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
        start_length = n < k.length ? n : k.length;
        scatter_key(k, p, start_length, c->record.data());
    }
    if (blob(upper)) {
        auto* v = const_cast<sqlite3_value*>(upper);
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
        c->upper.assign(p, p + sqlite3_value_bytes(v));
        c->has_upper = true;
        c->upper_strict = (idx & kUpperStrict) != 0 && !(idx & kEqual);
    }
    if (!start_from(c->fcb, c->record.data(), c->key, start_length)) {
        if (ix_errno == IX_NOTFOUND) {
            c->eof = true;
            return SQLITE_OK;
        }
        c->eof = true;
        set_error(cursor->pVtab, engine_failure(t->path));
        return SQLITE_ERROR;
    }
    return advance(c);
}

int next(sqlite3_vtab_cursor* cursor) { return advance(reinterpret_cast<Cursor*>(cursor)); }

int eof(sqlite3_vtab_cursor* cursor) { return reinterpret_cast<Cursor*>(cursor)->eof ? 1 : 0; }

// A column of a table with a copybook: its value decoded; NULL, with a
// warning through sqlite3_log, when its bytes are no value of the field.
int typed_column(const Table* t, const Cursor* c, sqlite3_context* ctx, int i) {
    if (i < 0 || i >= static_cast<int>(t->typed.size())) return SQLITE_OK;
    if (i != t->pk && sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
    const TypedColumn& col = t->typed[static_cast<std::size_t>(i)];
    if (!t->text->column_present(i, c->record.data(), static_cast<std::size_t>(c->length))) return SQLITE_OK;
    const LayoutItem& item = t->layout->items[static_cast<std::size_t>(col.item)];
    std::string text;
    if (!decode_field(item, c->record.data() + col.offset, text)) {
        const Bytes key = key_value(t->keys[0], c->record.data());
        sqlite3_log(SQLITE_WARNING, "tessel: %s: %s: no valid value (%s) in the record of key 0 %s", t->path.c_str(),
                    col.name.c_str(), hex_bytes(c->record.data() + col.offset, item.size).c_str(),
                    hex_bytes(key.data(), key.size()).c_str());
        return SQLITE_OK;
    }
    switch (col.type) {
    case SqlType::integer: sqlite3_result_int64(ctx, std::strtoll(text.c_str(), nullptr, 10)); break;
    case SqlType::real: sqlite3_result_double(ctx, std::strtod(text.c_str(), nullptr)); break;
    case SqlType::text: sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT); break;
    }
    return SQLITE_OK;
}

int column(sqlite3_vtab_cursor* cursor, sqlite3_context* ctx, int i) {
    auto* c = reinterpret_cast<Cursor*>(cursor);
    auto* t = reinterpret_cast<Table*>(cursor->pVtab);
    // In an UPDATE, a column the statement does not set is left out: the
    // write then takes it from the record as it is.
    if (t->text) return typed_column(t, c, ctx, i);
    if (i != kFirstKeyColumn && sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
    if (i == kRecordColumn) {
        sqlite3_result_blob(ctx, c->record.data(), c->length, SQLITE_TRANSIENT);
        return SQLITE_OK;
    }
    const int k = i - kFirstKeyColumn;
    if (k < 0 || k >= static_cast<int>(t->keys.size())) return SQLITE_OK;
    const Bytes v = key_value(t->keys[static_cast<std::size_t>(k)], c->record.data());
    sqlite3_result_blob(ctx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cursor, sqlite3_int64* out) {
    *out = reinterpret_cast<Cursor*>(cursor)->row;
    return SQLITE_OK;
}

// --- writes ----------------------------------------------------------------

bool open_writer(Table* t) {
    if (t->writer != nullptr) return true;
    t->writer = ix_open(t->path.c_str(), OM_IO);
    if (t->writer == nullptr) {
        set_error(&t->base, engine_failure(t->path));
        return false;
    }
    return true;
}

// The status and message of a failed engine write of one row.
int write_failure(Table* t, const char* what) {
    const int code = ix_errno;
    std::string text = engine_failure(t->path);
    if (code == IX_LOCKED) text += " by another program";
    text += std::string(" (") + what + "; " + std::to_string(t->applied) +
            (t->applied == 1 ? " row" : " rows") + " of this transaction applied before it)";
    set_error(&t->base, text);
    unlock_records(t->writer);
    if (code == IX_DUPLICATE) return SQLITE_CONSTRAINT;
    if (code == IX_LOCKED || code == IX_FILELOCKED) return SQLITE_BUSY;
    return SQLITE_ERROR;
}

bool value_given(sqlite3_value* v) {
    return !sqlite3_value_nochange(v) && sqlite3_value_type(v) != SQLITE_NULL;
}

// Builds the new record of an INSERT or UPDATE into `record`: the record
// column's bytes (or the record as it is), then each key column that the
// statement sets written over its segments.
int build_record(Table* t, sqlite3_value** columns, const Bytes* current, Bytes* record, int* length) {
    sqlite3_value* r = columns[kRecordColumn];
    record->assign(static_cast<std::size_t>(t->max_record), 0);
    if (value_given(r)) {
        if (sqlite3_value_type(r) != SQLITE_BLOB) {
            set_error(&t->base, "record: a record is a BLOB (CAST(... AS BLOB) makes one of a text)");
            return SQLITE_CONSTRAINT;
        }
        const int n = sqlite3_value_bytes(r);
        if (n < t->min_record || n > t->max_record) {
            set_error(&t->base, "record: " + std::to_string(n) + " bytes; the file's records have " +
                                    std::to_string(t->min_record) + " to " + std::to_string(t->max_record) +
                                    " bytes");
            return SQLITE_CONSTRAINT;
        }
        std::memcpy(record->data(), sqlite3_value_blob(r), static_cast<std::size_t>(n));
        *length = n;
    } else if (current != nullptr && sqlite3_value_nochange(r)) {
        std::memcpy(record->data(), current->data(), current->size());
        *length = static_cast<int>(current->size());
    } else {
        set_error(&t->base, "record: a record is needed (a BLOB)");
        return SQLITE_CONSTRAINT;
    }
    // In an UPDATE key 0 stays as it is: the caller compares it.
    for (std::size_t k = current != nullptr ? 1 : 0; k < t->keys.size(); ++k) {
        sqlite3_value* v = columns[kFirstKeyColumn + k];
        if (!value_given(v)) continue;
        const KeyShape& shape = t->keys[k];
        if (sqlite3_value_type(v) != SQLITE_BLOB || sqlite3_value_bytes(v) != shape.length) {
            set_error(&t->base, "key" + std::to_string(k) + ": the key's value is a BLOB of " +
                                    std::to_string(shape.length) + " bytes");
            return SQLITE_CONSTRAINT;
        }
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
        const Bytes old = key_value(shape, record->data());
        if (std::memcmp(old.data(), p, old.size()) != 0) {
            for (auto [offset, size] : shape.parts) {
                if (offset + size > *length) {
                    set_error(&t->base, "key" + std::to_string(k) + ": the key lies past the record's end");
                    return SQLITE_CONSTRAINT;
                }
            }
            scatter_key(shape, p, shape.length, record->data());
        }
    }
    return SQLITE_OK;
}

// Reads the record whose key 0 value is `key` through the writer, locked
// for the update that follows.
int read_current(Table* t, sqlite3_value* key, Bytes* current) {
    const KeyShape& k0 = t->keys[0];
    Bytes buffer(static_cast<std::size_t>(t->max_record), 0);
    const int n = sqlite3_value_bytes(key);
    scatter_key(k0, static_cast<const std::uint8_t*>(sqlite3_value_blob(key)), n, buffer.data());
    set_read_lock_option(0);
    int length = 0;
    if (n != k0.length || !start_key(t->writer, buffer.data(), 0, 0, 0) ||
        (length = read_next(t->writer, buffer.data())) <= 0) {
        set_read_lock_option(1);
        if (ix_errno == IX_OK) ix_errno = IX_NOTFOUND;
        return write_failure(t, "update");
    }
    set_read_lock_option(1);
    buffer.resize(static_cast<std::size_t>(length));
    *current = std::move(buffer);
    return SQLITE_OK;
}

// Writes the SQL value v as the value of typed column i into record; sets
// the error, naming the column, when it does not fit.
bool put_typed(Table* t, int i, sqlite3_value* v, std::uint8_t* record) {
    const TypedColumn& col = t->typed[static_cast<std::size_t>(i)];
    const LayoutItem& item = t->layout->items[static_cast<std::size_t>(col.item)];
    std::string text;
    switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
    case SQLITE_TEXT: text = reinterpret_cast<const char*>(sqlite3_value_text(v)); break;
    case SQLITE_FLOAT: {
        char buffer[400];
        if (col.type == SqlType::text) {
            text = reinterpret_cast<const char*>(sqlite3_value_text(v));
        } else if (item.usage == Usage::float32 || item.usage == Usage::float64) {
            std::snprintf(buffer, sizeof buffer, "%.17g", sqlite3_value_double(v));
            text = buffer;
        } else {
            // Rounded to the field's scale first.
            std::snprintf(buffer, sizeof buffer, "%.*f", item.scale > 0 ? item.scale : 0, sqlite3_value_double(v));
            text = buffer;
        }
        break;
    }
    case SQLITE_NULL: set_error(&t->base, col.name + ": a field holds no NULL"); return false;
    default: set_error(&t->base, col.name + ": a BLOB is no value of the field"); return false;
    }
    std::string why;
    if (!encode_field(item, text, record + col.offset, &why)) {
        set_error(&t->base, col.name + ": " + why);
        return false;
    }
    return true;
}

// INSERT, UPDATE and DELETE of a table with a copybook: the record built
// field by field through the layout's codec.
int typed_update(Table* t, int argc, sqlite3_value** argv) {
    if (t->pk < 0) {
        set_error(&t->base, t->path + ": this table with a copybook is read only (it writes only where key 0 is "
                                      "one field of the layout and the records have one length)");
        return SQLITE_READONLY;
    }
    if (!open_writer(t)) return SQLITE_ERROR;
    const std::size_t n = static_cast<std::size_t>(t->max_record);
    Bytes record(n, ' ');
    if (argc == 1) {
        if (!put_typed(t, t->pk, argv[0], record.data())) return SQLITE_OK;   // no such record
        if (!delete_record(t->writer, record.data())) {
            if (ix_errno == IX_NOTFOUND) return SQLITE_OK;
            return write_failure(t, "delete");
        }
        unlock_records(t->writer);
        ++t->applied;
        return SQLITE_OK;
    }
    sqlite3_value** columns = argv + 2;
    const bool insert = sqlite3_value_type(argv[0]) == SQLITE_NULL;
    if (insert) {
        for (std::size_t i = 0; i < t->typed.size(); ++i) {
            const TypedColumn& col = t->typed[i];
            encode_default(t->layout->items[static_cast<std::size_t>(col.item)], record.data() + col.offset);
        }
    } else {
        if (!put_typed(t, t->pk, argv[0], record.data())) return SQLITE_CONSTRAINT;
        set_read_lock_option(0);
        const bool found = start_key(t->writer, record.data(), 0, 0, 0) && read_next(t->writer, record.data()) > 0;
        set_read_lock_option(1);
        if (!found) {
            if (ix_errno == IX_OK) ix_errno = IX_NOTFOUND;
            return write_failure(t, "update");
        }
        const Bytes old_key = key_value(t->keys[0], record.data());
        Bytes moved = record;
        if (!put_typed(t, t->pk, argv[1], moved.data()) || key_value(t->keys[0], moved.data()) != old_key) {
            unlock_records(t->writer);
            set_error(&t->base, t->typed[static_cast<std::size_t>(t->pk)].name +
                                    ": UPDATE cannot change a record's key 0; DELETE the record and INSERT it again");
            return SQLITE_CONSTRAINT;
        }
    }
    for (std::size_t i = 0; i < t->typed.size(); ++i) {
        sqlite3_value* v = columns[i];
        if (sqlite3_value_nochange(v) || (insert && sqlite3_value_type(v) == SQLITE_NULL)) continue;
        if (!insert && static_cast<int>(i) == t->pk) continue;
        if (!put_typed(t, static_cast<int>(i), v, record.data())) {
            unlock_records(t->writer);
            return SQLITE_CONSTRAINT;
        }
    }
    if (insert ? !write_record(t->writer, record.data(), t->max_record)
               : !rewrite_record(t->writer, record.data(), t->max_record))
        return write_failure(t, insert ? "insert" : "update");
    unlock_records(t->writer);
    ++t->applied;
    return SQLITE_OK;
}

int update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64*) {
    auto* t = reinterpret_cast<Table*>(vtab);
    if (t->text) return typed_update(t, argc, argv);
    if (!open_writer(t)) return SQLITE_ERROR;
    const bool is_delete = argc == 1;
    const bool is_insert = !is_delete && sqlite3_value_type(argv[0]) == SQLITE_NULL;
    if (!is_insert && t->keys[0].duplicates) {
        set_error(vtab, t->path + ": key 0 allows duplicates: a row cannot be told apart for UPDATE or DELETE");
        return SQLITE_ERROR;
    }
    if (is_delete) {
        Bytes record(static_cast<std::size_t>(t->max_record), 0);
        const int n = sqlite3_value_bytes(argv[0]);
        if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || n != t->keys[0].length) return SQLITE_OK;
        scatter_key(t->keys[0], static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[0])), n, record.data());
        if (!delete_record(t->writer, record.data())) {
            if (ix_errno == IX_NOTFOUND) return SQLITE_OK;   // gone already
            return write_failure(t, "delete");
        }
        unlock_records(t->writer);
        ++t->applied;
        return SQLITE_OK;
    }
    sqlite3_value** columns = argv + 2;
    Bytes current;
    if (!is_insert) {
        // Only the record column or key columns set by the statement arrive;
        // the rest comes from the record as it is now.
        bool whole = !sqlite3_value_nochange(columns[kRecordColumn]);
        if (!whole) {
            const int rc = read_current(t, argv[0], &current);
            if (rc != SQLITE_OK) return rc;
        }
    }
    Bytes record;
    int length = 0;
    int rc = build_record(t, columns, is_insert ? nullptr : &current, &record, &length);
    if (rc != SQLITE_OK) {
        unlock_records(t->writer);
        return rc;
    }
    if (is_insert) {
        if (!write_record(t->writer, record.data(), length)) return write_failure(t, "insert");
    } else {
        const Bytes old_key(static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[0])),
                            static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[0])) +
                                sqlite3_value_bytes(argv[0]));
        const Bytes new_key(static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[1])),
                            static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[1])) +
                                sqlite3_value_bytes(argv[1]));
        if (key_value(t->keys[0], record.data()) != old_key || new_key != old_key) {
            unlock_records(t->writer);
            set_error(vtab, "key0: UPDATE cannot change a record's key 0; DELETE the record and INSERT it again");
            return SQLITE_CONSTRAINT;
        }
        if (!rewrite_record(t->writer, record.data(), length)) return write_failure(t, "update");
    }
    unlock_records(t->writer);
    ++t->applied;
    return SQLITE_OK;
}

int begin(sqlite3_vtab* vtab) {
    reinterpret_cast<Table*>(vtab)->applied = 0;
    return SQLITE_OK;
}

int end_transaction(sqlite3_vtab* vtab) {
    auto* t = reinterpret_cast<Table*>(vtab);
    close_writer(t);
    t->applied = 0;
    return SQLITE_OK;
}

int sync(sqlite3_vtab*) { return SQLITE_OK; }

sqlite3_module module = {
    /* iVersion */ 2,
    /* xCreate */ connect,
    /* xConnect */ connect,
    /* xBestIndex */ best_index,
    /* xDisconnect */ disconnect,
    /* xDestroy */ disconnect,
    /* xOpen */ open_cursor,
    /* xClose */ close_cursor,
    /* xFilter */ filter,
    /* xNext */ next,
    /* xEof */ eof,
    /* xColumn */ column,
    /* xRowid */ rowid,
    /* xUpdate */ update,
    /* xBegin */ begin,
    /* xSync */ sync,
    /* xCommit */ end_transaction,
    /* xRollback */ end_transaction,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
};

int initialise(sqlite3* db, char** error, const sqlite3_api_routines* api) {
    SQLITE_EXTENSION_INIT2(api);
    static const bool started = ix_init_embedded(64) != 0;
    if (!started) {
        *error = sqlite3_mprintf("tessel: the engine could not start");
        return SQLITE_ERROR;
    }
    return sqlite3_create_module(db, "tessel", &module, nullptr);
}

}  // namespace

}  // namespace tessel::sql

extern "C" {

__attribute__((visibility("default"))) int sqlite3_tesselsqlite_init(sqlite3* db, char** error,
                                                                      const sqlite3_api_routines* api) {
    return tessel::sql::initialise(db, error, api);
}

__attribute__((visibility("default"))) int sqlite3_extension_init(sqlite3* db, char** error,
                                                                  const sqlite3_api_routines* api) {
    return tessel::sql::initialise(db, error, api);
}

}
