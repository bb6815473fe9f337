// Path texts: join, clean, folder and last element, with slash separators.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorlo::filepath {

// Lexically cleaned path: no repeated separators, no "." elements, ".." resolved where possible,
// no trailing separator (except the root); "" becomes ".".
std::string Clean(std::string_view path);
// The non-empty elements joined with separators and cleaned ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> elems);
// Everything but the last element, cleaned ("." when there is no separator).
std::string Dir(std::string_view path);
// The last element, trailing separators ignored ("." for "", "/" for the root).
std::string Base(std::string_view path);

}  // namespace vorlo::filepath
