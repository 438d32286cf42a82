#include "core/json_input.h"

#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace nubrix {

namespace {

using Json = nlohmann::json;
using Traits = std::char_traits<char>;

// The stream's buffer and the place in it, for the nesting error: nlohmann-json
// keeps its own line count to itself.
struct CountedInput {
    std::streambuf* buffer = nullptr;
    uint64_t line = 1;
    uint64_t column = 0;  // bytes read of the current line
};

// An input iterator over a stream buffer that counts lines as the parser takes
// bytes; a default-constructed one is the end.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    CountingIterator() = default;
    explicit CountingIterator(CountedInput* input) : input_(input) {}

    char operator*() const { return Traits::to_char_type(input_->buffer->sgetc()); }
    CountingIterator& operator++() {
        if (input_->buffer->sbumpc() == Traits::to_int_type('\n')) {
            ++input_->line;
            input_->column = 0;
        } else {
            ++input_->column;
        }
        return *this;
    }
    bool operator==(const CountingIterator& other) const { return at_end() == other.at_end(); }
    bool operator!=(const CountingIterator& other) const { return !(*this == other); }

private:
    bool at_end() const {
        return input_ == nullptr || Traits::eq_int_type(input_->buffer->sgetc(), Traits::eof());
    }
    CountedInput* input_ = nullptr;
};

// nlohmann-json's own document builder, with the depth of the open arrays and
// objects counted and bounded.
class BoundedDomBuilder {
public:
    BoundedDomBuilder(Json& result, const CountedInput& input, const std::string& failure)
        : dom_(result, true), input_(input), failure_(failure) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return dom_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t elements) {
        open();
        return dom_.start_object(elements);
    }
    bool key(Json::string_t& value) { return dom_.key(value); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t elements) {
        open();
        return dom_.start_array(elements);
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
        return dom_.parse_error(position, last_token, error);  // throws the parser's error
    }

private:
    void open() {
        if (++depth_ > kMaxJsonDepth)
            throw std::runtime_error(failure_ + "arrays and objects nested more than " + std::to_string(kMaxJsonDepth) +
                                     " deep at line " + std::to_string(input_.line) + ", column " +
                                     std::to_string(input_.column));
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    const CountedInput& input_;
    const std::string& failure_;
    std::size_t depth_ = 0;
};

}  // namespace

Json read_json_document(std::istream& in, const std::string& failure) {
    CountedInput input;
    input.buffer = in.rdbuf();
    if (input.buffer == nullptr) throw std::runtime_error(failure + "no input");
    Json document;
    BoundedDomBuilder builder(document, input, failure);
    try {
        Json::sax_parse(CountingIterator(&input), CountingIterator(), &builder, nlohmann::json::input_format_t::json,
                        /*strict=*/false);
    } catch (const Json::exception& e) {
        throw std::runtime_error(failure + e.what());
    }
    return document;
}

std::string json_excerpt(const Json& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() <= 40) return text;
    std::size_t cut = 37;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    text.resize(cut);
    return text + "...";
}

}  // namespace nubrix
