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

enum class CsvReadStatus { kEnd, kRecord, kUnclosedQuote };

// A line without the carriage return that may end it.
inline std::string_view without_trailing_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The fields of one comma-separated record, as views that stay valid until the
// next record is read with the same reader. A line without quotes and without a
// carriage return inside is split in place; other records are unquoted into the
// record's own storage, which keeps its capacity from record to record.
class CsvRecord {
public:
    std::size_t size() const { return views_.size(); }
    std::string_view operator[](std::size_t i) const { return views_[i]; }
    // The field at `index`, or an empty view when the index is negative or not
    // below size().
    std::string_view field(int32_t index) const;
    // Exactly one field, and it is empty: what a blank line reads as.
    bool is_blank() const { return views_.size() == 1 && views_[0].empty(); }
    // Removes the UTF-8 byte-order mark EF BB BF from the start of the first field.
    void strip_utf8_bom();
    std::vector<std::string> to_vector() const;

private:
    friend bool split_quoted_csv_line(std::string_view line, CsvRecord& record);
    friend CsvReadStatus read_csv_record(LineReader& reader, CsvRecord& record, uint64_t& first_line);

    // Splits `line` in place when it has no quote and no carriage return before
    // its end (a final one is dropped); false, with nothing done, otherwise.
    bool split_plain(std::string_view line);
    // Unquotes text into the storage: start, then scan line after line (the state
    // says whether a quoted part is open), then finish to make the views.
    void start_unquoting();
    bool scan(std::string_view text, bool in_quotes);
    void finish_unquoting();

    std::vector<std::string_view> views_;
    std::string storage_;
    std::vector<std::size_t> field_ends_;
};

// The rules of the dialect, for both readers below: outside quotes a comma
// starts a new field, a carriage return is dropped and a double quote opens a
// quoted part (quotes are never part of the value, and may stand anywhere in a
// field); inside quotes two double quotes give one, a single one closes the
// part, and every other character, comma and carriage return included, is
// kept. Fields are not trimmed.

// OpenFlights dialect: one line is one record, always at least one field.
// Returns false when a quoted part is still open at the end of the line.
bool split_quoted_csv_line(std::string_view line, CsvRecord& record);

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

// Lenient readers for formats whose rules read a number from the start of a
// field: leading white space is allowed and whatever follows the number is
// ignored ("12.5 m" reads 12.5, "10min" reads 10). False, with `out` untouched,
// for a field that does not begin with a number and for a value out of range.

// A finite real in decimal notation (as the standard string-to-double
// conversion reads it, independently of the locale); hexadecimal, "inf" and
// "nan" are no readable numbers here.
bool read_leading_real(std::string_view field, double& out);

// A base-10 integer with an optional sign, in the 32-bit signed range ("3.5"
// reads 3).
bool read_leading_int32(std::string_view field, int32_t& out);

}  // namespace nubrix
