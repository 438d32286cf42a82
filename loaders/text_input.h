// Reading the text files of the dataset loaders: lines through a buffer with
// their numbers, the quoted comma-separated dialect of GTFS and OpenFlights, and
// number fields.
//
// Files are read as raw bytes (no newline translation, no locale). Every reader
// here keeps its storage from one line or record to the next, so a loader that
// streams a file allocates only while lines grow longer than any before.
// Nothing here is shared between threads; one reader serves one thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace nubrix {

// Opens `path` for reading bytes. False when it cannot be opened, and for a
// directory (which the standard streams open and then read as an empty file).
bool open_input_file(const std::string& path, std::ifstream& in);

// The lines of one file. A line ends at a line feed, which is not part of it;
// a carriage return stays (callers decide what it means). The last line needs
// no line feed.
class LineReader {
public:
    // Opens `path` with open_input_file. Never throws for a missing file.
    explicit LineReader(const std::string& path);

    bool is_open() const { return open_; }
    const std::string& path() const { return path_; }

    // The next line, valid until the next call; false at the end of the file.
    // Throws std::runtime_error "Failed to read file: <path>" on a read error.
    bool next(std::string_view& line);

    // 1-based number of the line last returned (0 before the first).
    uint64_t line_number() const { return line_; }

private:
    bool refill();

    std::string path_;
    std::ifstream in_;
    bool open_ = false;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::string spill_;  // a line that crosses the end of the buffer
    uint64_t line_ = 0;
};

// A line without the carriage return that may end it.
inline std::string_view without_trailing_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The fields of one comma-separated record. Field strings keep their capacity
// from record to record.
class CsvRecord {
public:
    std::size_t size() const { return size_; }
    const std::string& operator[](std::size_t i) const { return fields_[i]; }
    // The field at `index`, or a shared empty string when the index is negative
    // or not below size().
    const std::string& field(int32_t index) const;
    // Exactly one field, and it is empty: what a blank line reads as.
    bool is_blank() const { return size_ == 1 && fields_[0].empty(); }
    // Removes the UTF-8 byte-order mark EF BB BF from the start of the first field.
    void strip_utf8_bom();
    std::vector<std::string> to_vector() const;

    void clear() { size_ = 0; }
    // A new empty field at the end.
    std::string& add_field();
    std::string& last() { return fields_[size_ - 1]; }

private:
    std::vector<std::string> fields_;
    std::size_t size_ = 0;
};

// Appends the characters of `text` to `record`: outside quotes a comma starts a
// new field, a carriage return is dropped and a double quote opens a quoted part
// (quotes are never part of the value, and may stand anywhere in a field);
// inside quotes two double quotes append one, a single one closes the part, and
// every other character, comma and carriage return included, is appended.
// `in_quotes` is the state at the start of `text`; returns the state at its end.
// Fields are not trimmed.
bool scan_csv_text(std::string_view text, CsvRecord& record, bool in_quotes);

// OpenFlights dialect: one line is one record, always at least one field.
// Returns false when a quoted part is still open at the end of the line.
bool split_quoted_csv_line(std::string_view line, CsvRecord& record);

enum class CsvReadStatus { kEnd, kRecord, kUnclosedQuote };

// GTFS dialect: the next record, whose quoted parts may hold line feeds and so
// span several lines. kEnd when the file is at its end before the first
// character of a record; kUnclosedQuote when the file ends inside quotes (the
// rest of the file would otherwise vanish into one field). `first_line`
// receives the number of the line the record starts on.
CsvReadStatus read_csv_record(LineReader& reader, CsvRecord& record, uint64_t& first_line);

// Number fields. Blanks (spaces and tabs) may stand around the number; a field
// of blanks only is absent. Anything else that is not one number in decimal
// notation (sign, digits, point, exponent), such as a trailing unit, a decimal
// comma, hexadecimal, "inf" or "nan", is malformed.
enum class FieldStatus { kAbsent, kNumber, kMalformed };

std::string_view trim_blanks(std::string_view text);

// A finite real number.
FieldStatus read_real_field(std::string_view field, double& out);

// An integer in the 32-bit signed range; an integral value written as a real
// ("3.0", "1e3") counts. `out` is untouched unless kNumber is returned.
FieldStatus read_int32_field(std::string_view field, int32_t& out);

}  // namespace nubrix
