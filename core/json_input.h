// JSON documents read from outside files with nlohmann-json, their nesting
// bounded, and values of them shown in messages.
//
// nlohmann-json parses and destroys a document without recursion, but turning a
// value into text (dump), copying and comparing it recurse once per level of
// nesting: a 200 KB file of 100,000 nested arrays would overflow the stack as soon
// as a value of it is shown in a message or used as a region id. The reader
// therefore refuses arrays and objects nested deeper than kMaxJsonDepth while it
// parses, so no later step recurses deeper than that. The formats read this way
// (GeoJSON, power-grid models) nest fewer than ten levels.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include <nlohmann/json.hpp>

namespace nubrix {

// Arrays and objects inside one another, counting the outermost; at about 200
// bytes of stack per level for each recursive step of the library, far below the
// smallest thread stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// The first JSON value of `in`, read as nlohmann-json's stream extraction reads it
// (text after the value is not read; comments are not allowed). A syntax error or
// a value nested too deep throws std::runtime_error "<failure><message>": the
// parser's message for a syntax error, which gives line and column
// ("[json.exception.parse_error.101] parse error at line 1, column 5: ..."), or
// "arrays and objects nested more than 512 deep at line L, column C" (the opening
// bracket or brace that went past the bound; columns count bytes from 1).
// Memory: the document, several times the size of the text.
nlohmann::json read_json_document(std::istream& in, const std::string& failure);

// A value for an error message: its compact JSON text, cut to 40 bytes at most
// (37 and "...") without splitting a UTF-8 character; control characters inside
// strings come out as JSON escapes.
std::string json_excerpt(const nlohmann::json& value);

}  // namespace nubrix
