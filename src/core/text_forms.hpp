#pragma once
// Number and string text forms shared by every component's messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::core {

// Shortest round-trip digits, always a fractional part, exponent form for
// nonzero |x| < 1e-4 or |x| >= 1e16: 1.0, -0.0, 1e-7, 2.5e16, NaN, inf, -inf.
std::string debug_f64(double x);

// Shortest round-trip digits, never an exponent, no fractional part for
// integral values: 1, -0, 0.0000001, 100000000000000000000, NaN, inf, -inf.
std::string plain_f64(double x);

// %.3e-style with an unpadded exponent: 1.000e-10, 2.500e-1, 1.000e0.
std::string exp3_f64(double x);

// A UTF-8 string between double quotes with backslash escapes: \" \\ \0 \t
// \r \n, and \u{hex} for characters that are not printable. Bytes that are
// not valid UTF-8 appear as \xhh.
std::string quote_str(std::string_view utf8);

// One byte shown as its Latin-1 character between single quotes.
std::string quote_byte(std::uint8_t byte);

}  // namespace lumo::core
