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
    if (std::filesystem::is_directory(path, ec)) return false;
    in.open(path, std::ios::in | std::ios::binary);
    return static_cast<bool>(in);
}

LineReader::LineReader(const std::string& path) : path_(path) {
    open_ = open_input_file(path, in_);
    if (open_) buffer_.resize(kBufferBytes);
}

bool LineReader::refill() {
    pos_ = 0;
    end_ = 0;
    if (!in_.good()) return false;
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (in_.bad()) throw std::runtime_error("Failed to read file: " + path_);
    end_ = static_cast<std::size_t>(in_.gcount());
    return end_ > 0;
}

bool LineReader::next(std::string_view& line) {
    if (!open_) return false;
    spill_.clear();
    while (true) {
        if (pos_ == end_ && !refill()) {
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
        spill_.append(start, left);
        pos_ = end_;
    }
}

const std::string& CsvRecord::field(int32_t index) const {
    static const std::string empty;
    if (index < 0 || static_cast<std::size_t>(index) >= size_) return empty;
    return fields_[static_cast<std::size_t>(index)];
}

void CsvRecord::strip_utf8_bom() {
    if (size_ == 0) return;
    std::string& first = fields_[0];
    if (first.size() >= 3 && static_cast<unsigned char>(first[0]) == 0xEF &&
        static_cast<unsigned char>(first[1]) == 0xBB && static_cast<unsigned char>(first[2]) == 0xBF)
        first.erase(0, 3);
}

std::vector<std::string> CsvRecord::to_vector() const {
    return std::vector<std::string>(fields_.begin(), fields_.begin() + static_cast<std::ptrdiff_t>(size_));
}

std::string& CsvRecord::add_field() {
    if (size_ == fields_.size()) fields_.emplace_back();
    std::string& f = fields_[size_++];
    f.clear();
    return f;
}

bool scan_csv_text(std::string_view text, CsvRecord& record, bool in_quotes) {
    std::string* field = &record.last();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (in_quotes) {
            // Copy the run up to the next quote at once.
            const void* q = std::memchr(text.data() + i, '"', n - i);
            const std::size_t stop = q ? static_cast<std::size_t>(static_cast<const char*>(q) - text.data()) : n;
            field->append(text.data() + i, stop - i);
            i = stop;
            if (i == n) break;
            if (i + 1 < n && text[i + 1] == '"') {
                field->push_back('"');
                i += 2;
            } else {
                in_quotes = false;
                ++i;
            }
            continue;
        }
        // Copy the run up to the next character with a meaning at once.
        std::size_t stop = i;
        while (stop < n && text[stop] != ',' && text[stop] != '"' && text[stop] != '\r') ++stop;
        field->append(text.data() + i, stop - i);
        i = stop;
        if (i == n) break;
        const char c = text[i++];
        if (c == ',')
            field = &record.add_field();
        else if (c == '"')
            in_quotes = true;
        // else a carriage return, dropped
    }
    return in_quotes;
}

bool split_quoted_csv_line(std::string_view line, CsvRecord& record) {
    record.clear();
    record.add_field();
    return !scan_csv_text(line, record, false);
}

CsvReadStatus read_csv_record(LineReader& reader, CsvRecord& record, uint64_t& first_line) {
    std::string_view line;
    if (!reader.next(line)) return CsvReadStatus::kEnd;
    first_line = reader.line_number();
    record.clear();
    record.add_field();
    bool in_quotes = scan_csv_text(line, record, false);
    while (in_quotes) {
        if (!reader.next(line)) return CsvReadStatus::kUnclosedQuote;
        record.last().push_back('\n');
        in_quotes = scan_csv_text(line, record, true);
    }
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
    if (!digit) return FieldStatus::kMalformed;
    try {
        std::size_t used = 0;
        const double v = parse_double(text, &used);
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
    if (v != std::floor(v) || v < -2147483648.0 || v > 2147483647.0) return FieldStatus::kMalformed;
    out = static_cast<int32_t>(v);
    return FieldStatus::kNumber;
}

}  // namespace nubrix
