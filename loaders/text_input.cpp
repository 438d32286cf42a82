/*
 * Turns raw file bytes into lines, lines into comma-separated fields, and fields into checked
 * numbers. LineReader hands out views into its buffer, or into a spill string when a line crosses
 * the buffer's end. CsvRecord first tries to split such a line in place and falls back to copying
 * it unquoted into its own storage. Both reuse their memory, so a view must be used or copied
 * before the next read. The number readers are independent of that state and write their result
 * only on success.
 */
#include "loaders/text_input.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/number_parse.h"

namespace nubrix {

namespace {

// Large enough that a feed's stop_times.txt is read in few calls, small enough
// to stay in the second-level cache while its lines are split.
constexpr std::size_t kBufferBytes = 256 * 1024;

}  // namespace

bool open_input_file(const std::string& path, std::ifstream& in) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so a missing
    // path goes on to the open below and fails there.
    if (std::filesystem::is_directory(path, ec)) return false;
    in.open(path, std::ios::in | std::ios::binary);
    return static_cast<bool>(in);
}

LineReader::LineReader(const std::string& path) : path_(path) {
    open_ = open_input_file(path, in_);
    if (open_) buffer_.resize(kBufferBytes);
}

// Replaces the whole buffer, so next() calls it only once every buffered byte has been returned or
// moved to spill_. A short last read sets the stream's end flag, and the good() test then turns
// further calls into a plain false.
bool LineReader::refill() {
    pos_ = 0;
    end_ = 0;
    if (!in_.good()) return false;
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (in_.bad()) throw std::runtime_error("Failed to read file: " + path_);
    // A read that hits the end of the file still delivers the bytes before it; gcount() tells how
    // many of the buffer's bytes are new.
    end_ = static_cast<std::size_t>(in_.gcount());
    return end_ > 0;
}

// Loops until a line feed or the end of the file turns up. If the buffer ends after "12" of the
// line "12,5", "12" goes to spill_, the refill brings ",5" and the line returned is "12,5".
bool LineReader::next(std::string_view& line) {
    if (!open_) return false;
    spill_.clear();
    while (true) {
        if (pos_ == end_ && !refill()) {
            // An empty spill here means the file ended right after a line feed or holds nothing,
            // so "a\n" gives one line and not a second, empty one.
            if (spill_.empty()) return false;
            ++line_;
            line = spill_;
            return true;
        }
        const char* start = buffer_.data() + pos_;
        const std::size_t left = end_ - pos_;
        const void* lf = std::memchr(start, '\n', left);
        if (lf != nullptr) {
            const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
            pos_ += len + 1;
            ++line_;
            if (spill_.empty()) {
                line = std::string_view(start, len);
            } else {
                spill_.append(start, len);
                line = spill_;
            }
            return true;
        }
        // Must be copied before the loop comes round, because refill() overwrites the bytes that
        // start points to.
        spill_.append(start, left);
        pos_ = end_;
    }
}

std::string_view CsvRecord::field(int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= views_.size()) return {};
    return views_[static_cast<std::size_t>(index)];
}

// Only the view is shortened; the bytes beneath stay as they are. Meant for the first record of a
// file, since it looks at no position other than the first field.
void CsvRecord::strip_utf8_bom() {
    if (views_.empty()) return;
    std::string_view& first = views_[0];
    if (first.size() >= 3 && static_cast<unsigned char>(first[0]) == 0xEF &&
        static_cast<unsigned char>(first[1]) == 0xBB && static_cast<unsigned char>(first[2]) == 0xBF)
        first.remove_prefix(3);
}

std::vector<std::string> CsvRecord::to_vector() const {
    std::vector<std::string> out;
    out.reserve(views_.size());
    for (std::string_view v : views_) out.emplace_back(v);
    return out;
}

// Fields gathered before a false return are of no use: finish_unquoting() clears views_ and builds
// it anew from the storage.
bool CsvRecord::split_plain(std::string_view line) {
    const std::string_view body = without_trailing_cr(line);
    // One pass; fields are short, so a byte loop beats a memchr call per field.
    views_.clear();
    const char* const data = body.data();
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = data[i];
        if (c == ',') {
            views_.emplace_back(data + start, i - start);
            start = i + 1;
        } else if (c == '"' || c == '\r') {
            return false;
        }
    }
    // The last field has no comma after it, so it is added here; an empty line therefore gives one
    // empty field, and "a," gives "a" and "".
    views_.emplace_back(data + start, body.size() - start);
    return true;
}

void CsvRecord::start_unquoting() {
    storage_.clear();
    field_ends_.clear();
}

// Appends the value characters of all fields to storage_ without separators and notes in
// field_ends_ where each field but the last stops. The returned state is passed back in for the
// next line when a quoted part spans lines.
bool CsvRecord::scan(std::string_view text, bool in_quotes) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (in_quotes) {
            // Copy the run up to the next quote at once.
            const void* q = std::memchr(text.data() + i, '"', n - i);
            const std::size_t stop = q ? static_cast<std::size_t>(static_cast<const char*>(q) - text.data()) : n;
            storage_.append(text.data() + i, stop - i);
            i = stop;
            if (i == n) break;
            // A doubled quote yields one quote and stays inside, so "a""b" in quotes reads a"b; a
            // quote that ends the text closes the part.
            if (i + 1 < n && text[i + 1] == '"') {
                storage_.push_back('"');
                i += 2;
            } else {
                in_quotes = false;
                ++i;
            }
            continue;
        }
        std::size_t stop = i;
        while (stop < n && text[stop] != ',' && text[stop] != '"' && text[stop] != '\r') ++stop;
        storage_.append(text.data() + i, stop - i);
        i = stop;
        if (i == n) break;
        const char c = text[i++];
        if (c == ',')
            field_ends_.push_back(storage_.size());
        else if (c == '"')
            in_quotes = true;
        // else a carriage return, dropped
    }
    return in_quotes;
}

// Views are made only now because storage_ may move while it grows. For a,"b,c" the storage is
// ab,c with ends 1 and 4, which gives the fields a and b,c.
void CsvRecord::finish_unquoting() {
    field_ends_.push_back(storage_.size());
    views_.clear();
    std::size_t begin = 0;
    for (std::size_t end : field_ends_) {
        views_.emplace_back(storage_.data() + begin, end - begin);
        begin = end;
    }
}

bool split_quoted_csv_line(std::string_view line, CsvRecord& record) {
    if (record.split_plain(line)) return true;
    record.start_unquoting();
    const bool open = record.scan(line, false);
    // Runs even when a quote is still open, so the record holds the fields read up to the end of
    // the line although the result is false.
    record.finish_unquoting();
    return !open;
}

CsvReadStatus read_csv_record(LineReader& reader, CsvRecord& record, uint64_t& first_line) {
    std::string_view line;
    if (!reader.next(line)) return CsvReadStatus::kEnd;
    // Taken before the loop below, whose further reads advance the reader's line number.
    first_line = reader.line_number();
    if (record.split_plain(line)) return CsvReadStatus::kRecord;
    record.start_unquoting();
    bool in_quotes = record.scan(line, false);
    while (in_quotes) {
        // The line is copied into the storage, so reading the next one is safe.
        if (!reader.next(line)) return CsvReadStatus::kUnclosedQuote;
        // The reader removed this line feed, but inside quotes it belongs to the value.
        record.storage_.push_back('\n');
        in_quotes = record.scan(line, true);
    }
    record.finish_unquoting();
    return CsvReadStatus::kRecord;
}

std::string_view trim_blanks(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return text.substr(b, e - b);
}

FieldStatus read_real_field(std::string_view field, double& out) {
    const std::string_view text = trim_blanks(field);
    if (text.empty()) return FieldStatus::kAbsent;
    // Decimal notation only: parse_double also reads hexadecimal, "inf" and "nan".
    bool digit = false;
    for (char c : text) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E')
            return FieldStatus::kMalformed;
    }
    // Rejects text made of permitted characters alone, such as "-" or "e".
    if (!digit) return FieldStatus::kMalformed;
    try {
        std::size_t used = 0;
        const double v = parse_double(text, &used);
        // The character test lets "1-2" through; comparing the length used with the whole text
        // rejects it, as parsing stops before the second sign.
        if (used != text.size() || !std::isfinite(v)) return FieldStatus::kMalformed;
        out = v;
        return FieldStatus::kNumber;
    } catch (const std::exception&) {
        return FieldStatus::kMalformed;
    }
}

FieldStatus read_int32_field(std::string_view field, int32_t& out) {
    double v = 0.0;
    const FieldStatus status = read_real_field(field, v);
    if (status != FieldStatus::kNumber) return status;
    // The range test must precede the cast, which is undefined for a double outside int32_t. A
    // double holds every 32-bit integer exactly, so both limits compare without rounding.
    if (v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0) return FieldStatus::kMalformed;
    out = static_cast<int32_t>(v);
    return FieldStatus::kNumber;
}

namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool read_leading_real(std::string_view field, double& out) {
    std::size_t i = 0;
    while (i < field.size() && is_c_space(field[i])) ++i;
    std::size_t j = i;
    if (j < field.size() && (field[j] == '+' || field[j] == '-')) ++j;
    // A decimal number starts with a digit, or a point followed by one; this also
    // keeps parse_double away from hexadecimal and the spellings of infinity and NaN.
    const bool starts = j < field.size() && ((field[j] >= '0' && field[j] <= '9') ||
                                             (field[j] == '.' && j + 1 < field.size() && field[j + 1] >= '0' &&
                                              field[j + 1] <= '9'));
    if (!starts) return false;
    // "0x1" would be read as hexadecimal: its decimal reading is the 0 before the x.
    if (field[j] == '0' && j + 1 < field.size() && (field[j + 1] == 'x' || field[j + 1] == 'X')) {
        // The sign is looked up at i, before j stepped over it: "-0x1" gives -0.0.
        out = field[i] == '-' ? -0.0 : 0.0;
        return true;
    }
    try {
        const double v = parse_double(field.substr(i));
        if (!std::isfinite(v)) return false;
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool read_leading_int32(std::string_view field, int32_t& out) {
    std::size_t i = 0;
    while (i < field.size() && is_c_space(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    if (i >= field.size() || field[i] < '0' || field[i] > '9') return false;
    int64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) {
        value = value * 10 + (field[i] - '0');
        // Past the range the value stays out of it; stopping keeps 64 bits from overflowing.
        if (value > 2147483648LL) return false;
    }
    if (negative) value = -value;
    // The loop admits 2147483648 so that "-2147483648" can be read; without the minus sign that
    // value is rejected here.
    if (value < -2147483648LL || value > 2147483647LL) return false;
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace nubrix
