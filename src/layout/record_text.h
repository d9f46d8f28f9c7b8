// A record of a layout as a CSV row or a JSON object, and back.
//
// Columns: every elementary item but FILLER and the items that redefine
// another (the first definition is the one shown), in storage order. An item
// inside OCCURS has a column for each occurrence, its subscripts after the
// name: MONTH(1), nested A(1,2). A name that two columns share is qualified
// by the nearest group above it whose name the others lack: CITY OF HOME-ADDR.
// A table with OCCURS DEPENDING ON has columns for its maximum; the
// occurrences past the record's count are empty.
//
// Another definition may be chosen in place of the first (see the
// constructor).
//
// JSON: an object whose keys are the record's items by name, groups nested
// objects, tables arrays (of the record's count for OCCURS DEPENDING ON),
// numbers JSON number literals, text strings. Invalid content is
// {"invalid": "HEX"} in JSON and "#HEX" in CSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "layout/copybook.h"

namespace tessel {

// A value that the decoder could not read.
struct FieldFinding {
    std::string field;     // the column's name
    std::size_t offset;    // of its first byte in the record
    std::string hex;       // its bytes
    std::string why;
};

// A small JSON value tree (numbers keep their text).
struct JsonValue {
    enum class Type { null, boolean, number, string, array, object } type = Type::null;
    std::string text;   // number, string; "true"/"false" for a boolean
    std::vector<JsonValue> items;
    std::vector<std::string> keys;     // of an object, with values
    std::vector<JsonValue> values;
};

// Parses one JSON text. false with *why set when it is not JSON.
bool parse_json(const std::string& text, JsonValue& value, std::string* why);

class RecordText {
public:
    // shown: items that redefine another, decoded in place of the item
    // they redefine (and of its other redefinitions).
    RecordText(const Layout& layout, int record, const std::vector<int>& shown = {});

    // Whether an item is left out as a redefinition not shown.
    bool hidden(int item) const { return hidden_[static_cast<std::size_t>(item)]; }

    std::size_t record_size() const { return size_; }
    // The shortest record: a table with OCCURS DEPENDING ON at its minimum.
    std::size_t min_record_size() const;
    const std::vector<std::string>& column_names() const { return names_; }

    // The CSV line of the header (with its LF).
    std::string csv_header() const;
    // Appends the CSV line of a record of n bytes (with its LF); findings
    // get one entry per value that could not be read.
    void csv_row(const std::uint8_t* rec, std::size_t n, std::string& out,
                 std::vector<FieldFinding>& findings) const;
    // Appends the JSON object of a record (with its LF).
    void json_row(const std::uint8_t* rec, std::size_t n, std::string& out,
                  std::vector<FieldFinding>& findings) const;
    // Every value of a record, read but not shown (the check of a file).
    void check(const std::uint8_t* rec, std::size_t n, std::vector<FieldFinding>& findings) const;

    // Where column i lies: its elementary item and its offset in the record.
    int column_item(int i) const { return columns_[static_cast<std::size_t>(i)].item; }
    std::size_t column_offset(int i) const { return columns_[static_cast<std::size_t>(i)].offset; }
    // Whether a record of n bytes holds column i: it ends within the record,
    // and an occurrence of a table with OCCURS DEPENDING ON is within the
    // record's count.
    bool column_present(int i, const std::uint8_t* rec, std::size_t n) const;
    // The column of a CSV header name, -1 when the layout has none.
    int column_of(const std::string& name) const;

    // Builds a record from the values of the columns (values[i] for column
    // i, given[i] whether the source had it). Returns the record's length,
    // or 0 with *column and *why set when a value does not fit.
    std::size_t encode_csv(const std::vector<std::string>& values, const std::vector<bool>& given,
                           std::uint8_t* rec, std::string* column, std::string* why) const;
    // The same from a JSON object.
    std::size_t encode_json(const JsonValue& object, std::uint8_t* rec, std::string* column,
                            std::string* why) const;

private:
    struct Column {
        int item;
        std::size_t offset;
        std::string name;
        int table = -1;        // the item with OCCURS DEPENDING ON around it
        int occurrence = 0;    // 1-based occurrence of that table
    };

    void add_columns(int item, std::size_t shift, std::vector<int>& subscripts, int table, int occurrence);
    std::string base_name(int item) const;
    bool value(const Column& c, const std::uint8_t* rec, std::size_t n, std::string& text,
               std::vector<FieldFinding>& findings, bool& invalid) const;
    // The count of a table with OCCURS DEPENDING ON in a record (findings
    // when it is unreadable or outside its bounds, then as many as fit).
    int table_count(int table, const std::uint8_t* rec, std::size_t n, std::vector<FieldFinding>* findings) const;
    void json_group(int group, std::size_t shift, const std::uint8_t* rec, std::size_t n, std::string& out,
                    std::vector<FieldFinding>& findings, const std::string& path, bool& first) const;
    void json_item(int item, std::size_t shift, const std::uint8_t* rec, std::size_t n, std::string& out,
                   std::vector<FieldFinding>& findings, const std::string& path) const;
    bool json_fill(int group, std::size_t shift, const JsonValue& object, std::uint8_t* rec,
                   std::string* column, std::string* why) const;
    bool json_put(int item, std::size_t shift, const JsonValue& v, std::uint8_t* rec, std::string* column,
                  std::string* why) const;
    std::size_t length_of(const std::uint8_t* rec, std::string* column, std::string* why) const;
    void defaults(int item, std::size_t shift, std::uint8_t* rec) const;

    const Layout& layout_;
    int record_;
    std::size_t size_;
    std::vector<Column> columns_;
    std::vector<std::string> names_;
    std::map<std::string, int> by_name_;
    std::vector<std::string> base_names_;   // per item
    int table_ = -1;                         // the record's OCCURS DEPENDING ON item
    std::vector<std::uint8_t> blank_;
    std::vector<bool> hidden_;
    mutable std::size_t table_given_ = 0;   // occurrences a JSON object gave the table        // spaces, and zero in every number
};

// CSV (RFC 4180): the value as a field, quoted when it holds a comma, a
// double quote, CR or LF.
void append_csv_field(std::string& out, const std::string& value);

// JSON string text of bytes: valid UTF-8 as it is, control characters and
// bytes that are no valid UTF-8 as \u00XX (the load reads \u0000-\u00FF
// back as those bytes).
void append_json_string(std::string& out, const std::string& value);

}  // namespace tessel
