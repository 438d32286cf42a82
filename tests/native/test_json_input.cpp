// JSON documents from outside files: the nesting bound, where its error points,
// and that the library's own parser and destructor do not recurse on depth.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_input.h"

namespace nubrix {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + "7" + std::string(depth, ']'); }

std::string error_of(const std::string& text) {
    std::istringstream in(text);
    try {
        read_json_document(in, "doc: ");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(JsonInput, ValuesUpToTheBoundAreReadAndShown) {
    std::istringstream in(nested_arrays(kMaxJsonDepth) + " trailing text is not read");
    const nlohmann::json document = read_json_document(in, "doc: ");
    EXPECT_EQ(document.dump(), nested_arrays(kMaxJsonDepth));  // dump and copy recurse per level
    const nlohmann::json copy = document;
    EXPECT_EQ(copy, document);
}

TEST(JsonInput, DeeperValuesAreRefusedAtTheBracketThatGoesPast) {
    EXPECT_EQ(error_of(nested_arrays(kMaxJsonDepth + 1)),
              "doc: arrays and objects nested more than 512 deep at line 1, column 513");
    EXPECT_EQ(error_of("{\"a\":\n" + std::string(1000000, '[')),
              "doc: arrays and objects nested more than 512 deep at line 2, column 512");
    std::string objects;
    for (int i = 0; i < 600; ++i) objects += "{\"k\":";
    EXPECT_EQ(error_of(objects), "doc: arrays and objects nested more than 512 deep at line 1, column 2561");
    // Closed levels do not count.
    std::string siblings;
    for (int i = 0; i < 2000; ++i) siblings += "[[]],";
    EXPECT_EQ(error_of("[" + siblings + "1]"), "");
}

TEST(JsonInput, SyntaxErrorsKeepTheParserMessage) {
    // The texts of nlohmann-json's stream extraction, after the caller's prefix.
    for (const std::string text : {"", "{\n\"a\": tru}", "[1, 2", "{\"a\" 1}"}) {
        std::istringstream in(text);
        nlohmann::json ignored;
        std::string expected;
        try {
            in >> ignored;
        } catch (const nlohmann::json::parse_error& e) {
            expected = std::string("doc: ") + e.what();
        }
        EXPECT_EQ(error_of(text), expected) << text;
    }
    EXPECT_EQ(error_of("{\n\"a\": tru}"), "doc: [json.exception.parse_error.101] parse error at line 2, column 9: "
                                          "syntax error while parsing value - invalid literal; last read: '\"a\": tru}'");
}

TEST(JsonInput, LibraryParsesAndDestroysDeepDocumentsWithoutRecursion) {
    // The bound protects what follows a parse (text, copies, comparisons); parsing
    // and destruction themselves hold no stack per level in nlohmann-json 3.11, so
    // a partly built document that the bound abandons goes away safely.
    const std::size_t depth = 200000;  // 20 MB of stack if it recursed
    nlohmann::json* document = new nlohmann::json(nlohmann::json::parse(nested_arrays(depth)));
    EXPECT_TRUE(document->is_array());
    delete document;
}

TEST(JsonInput, ExcerptsAreCutOnCharacterBoundaries) {
    EXPECT_EQ(json_excerpt(nlohmann::json("short")), "\"short\"");
    const std::string forty(38, 'a');  // 40 bytes with its quotes
    EXPECT_EQ(json_excerpt(nlohmann::json(forty)), "\"" + forty + "\"");
    // "é" is two bytes; the cut after 37 bytes would fall inside the one at bytes 36-37.
    const std::string accents = "\"" + std::string(35, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9\"";
    EXPECT_EQ(json_excerpt(nlohmann::json::parse(accents)), "\"" + std::string(35, 'a') + "...");
}

}  // namespace
}  // namespace nubrix
