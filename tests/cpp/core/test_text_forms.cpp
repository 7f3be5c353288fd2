/*
 * Checks the core's text forms for numbers, strings and bytes against fixed expected strings.
 * Doubles are rendered in a debug and a plain form, checked over a table that includes exponent
 * thresholds, extremes, ties, NaN and infinities. A seeded pseudo-random sweep confirms that both
 * forms read back through std::stod. The other cases cover the four-significant-digit exponent
 * form and the quoting of strings and single bytes, including control, invisible and invalid UTF-8
 * input.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/text_forms.hpp"

using namespace lumo::core;

namespace {

// Reinterprets a 64-bit pattern as a double, so table rows can name a value by its exact bits
// rather than by a decimal literal.
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// One input with its two expected renderings; the debug text also labels a failing row.
struct NumberCase {
    double x;
    std::string debug;
    std::string plain;
};

// Debug keeps a trailing ".0" on integral values, while plain never uses an exponent. Debug is
// positional from 1e-4 up to just below 1e16 and uses exponent form outside that range, so
// 9999999999999998.0 stays positional and 1e16 does not. For example, 1e-7 gives "1e-7" in debug
// and "0.0000001" in plain.
TEST(TextForms, DebugAndPlainForms) {
    const double inf = std::numeric_limits<double>::infinity();
    // NaN prints unsigned whichever sign bit it has, but -0.0 and -inf keep their sign. The plain
    // form of the largest double is its 17 digits followed by 292 zeros, and the smallest
    // subnormal has 323 zeros after the point.
    const NumberCase cases[] = {
        {1.0, "1.0", "1"},
        {-0.0, "-0.0", "-0"},
        {0.0, "0.0", "0"},
        {0.5, "0.5", "0.5"},
        {-2.25, "-2.25", "-2.25"},
        {100.0, "100.0", "100"},
        {3.141592653589793, "3.141592653589793", "3.141592653589793"},
        {1e-7, "1e-7", "0.0000001"},
        {2.5e16, "2.5e16", "25000000000000000"},
        // Exponent thresholds and their neighbouring floats.
        {1e-4, "0.0001", "0.0001"},
        {std::nextafter(1e-4, 0.0), "9.999999999999999e-5", "0.00009999999999999999"},
        {std::nextafter(1e-4, 1.0), "0.00010000000000000002", "0.00010000000000000002"},
        {1e16, "1e16", "10000000000000000"},
        {std::nextafter(1e16, 0.0), "9999999999999998.0", "9999999999999998"},
        {std::nextafter(1e16, 1e17), "1.0000000000000002e16", "10000000000000002"},
        {-1e16, "-1e16", "-10000000000000000"},
        {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
        {1.7976931348623157e308, "1.7976931348623157e308", "17976931348623157" + std::string(292, '0')},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {1e20, "1e20", "100000000000000000000"},
        {1e21, "1e21", "1000000000000000000000"},
        {1e22, "1e22", "10000000000000000000000"},
        {1e23, "1e23", "100000000000000000000000"},
        {123456789012345680000.0, "1.2345678901234568e20", "123456789012345680000"},
        // Exact ties between two shortest candidates take the larger magnitude.
        {from_bits(0x431518ec09d94501), "1484594141876544.3", "1484594141876544.3"},
        {from_bits(0xc20766ffcf5dd000), "-12564036075.726563", "-12564036075.726563"},
        {std::nan(""), "NaN", "NaN"},
        {-std::nan(""), "NaN", "NaN"},
        {inf, "inf", "inf"},
        {-inf, "-inf", "-inf"},
    };
    // Both assertions carry the debug text, so a failing row is easy to identify.
    for (const auto& c : cases) {
        EXPECT_EQ(debug_f64(c.x), c.debug) << c.debug;
        EXPECT_EQ(plain_f64(c.x), c.plain) << c.debug;
    }
}

// Targets the magnitudes where a tie adjustment can pick between two candidates of equal length,
// to make sure the choice never produces text that parses to a different double.
TEST(TextForms, ShortestFormsReadBack) {
    // Values around the tie range (2^31..2^51) with many digits must still
    // read back to themselves after any tie adjustment.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    // The 20000 draws cycle through 21 binary scales.
    for (int i = 0; i < 20000; ++i) {
        // Linear congruential step; the multiplication wraps modulo 2^64, which is what makes the
        // sequence periodic and reproducible.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Shifting by 11 leaves 53 bits, so the integer converts to double exactly. The scale of
        // -22 + (i % 21) then places the value below 2^(31 + i % 21): below 2^31 at i = 0 and
        // below 2^51 at i = 20.
        const double x = std::ldexp(static_cast<double>(state >> 11), -53 + 31 + static_cast<int>(i % 21));
        EXPECT_EQ(std::stod(plain_f64(x)), x) << plain_f64(x);
        // The debug form is checked on the negated value, so the sign path is covered as well.
        EXPECT_EQ(std::stod(debug_f64(-x)), -x) << debug_f64(-x);
    }
}

// The expected strings use a mantissa with three decimals and an exponent with no plus sign or
// padding. The value 1.0625 is exact in binary and is expected as 1.062, and 9.9996 carries into
// the exponent to give 1.000e1.
TEST(TextForms, ThreeDigitExponentForm) {
    const std::pair<double, const char*> cases[] = {
        {1e-10, "1.000e-10"}, {0.25, "2.500e-1"}, {1.0, "1.000e0"}, {1.0625, "1.062e0"},
        {1.0635, "1.063e0"},   {12345.0, "1.234e4"}, {0.0, "0.000e0"}, {-3.5e-7, "-3.500e-7"},
        {9.9996, "1.000e1"},   {1e300, "1.000e300"},
    };
    for (const auto& [x, text] : cases) EXPECT_EQ(exp3_f64(x), text) << text;
}

TEST(TextForms, QuotedString) {
    const std::pair<std::string_view, const char*> cases[] = {
        {"F64", "\"F64\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"it's", "\"it's\""},
        {std::string_view("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
        {"\x1b\x7f", "\"\\u{1b}\\u{7f}\""},
        {"\xc2\x85", "\"\\u{85}\""},                   // C1 control
        {"\xc2\xa0|\xe3\x80\x80", "\"\\u{a0}|\\u{3000}\""},  // non-ASCII spaces
        {"\xc2\xad\xe2\x80\x8b\xef\xbb\xbf", "\"\\u{ad}\\u{200b}\\u{feff}\""},  // format characters
        {"e\xcc\x81", "\"e\\u{301}\""},                 // combining mark after a letter
        {"\xcc\x80x", "\"\\u{300}x\""},                 // and at the start
        {"\xee\x80\x80", "\"\\u{e000}\""},              // private use
        {"\xef\xbf\xbe\xef\xbf\xbf", "\"\\u{fffe}\\u{ffff}\""},
        {"\xe2\x80\xa8", "\"\\u{2028}\""},
        {"큐비트 수", "\"큐비트 수\""},
        {"漢字 😀 é", "\"漢字 😀 é\""},
        // Bytes that are not UTF-8 are shown by value rather than dropped.
        {"a\xff" "b", "\"a\\xffb\""},
        {"\xc3", "\"\\xc3\""},                          // truncated sequence
        {"\xc0\xaf", "\"\\xc0\\xaf\""},                 // overlong
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},        // surrogate
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_str(in), out) << out;
}

// Each byte is read as the code point of the same value. From 0xa1 upward the bytes appear as
// characters, while 0x80–0x9f, 0xa0 and 0xad are escaped. Unlike in strings, the single quote is
// escaped here and the double quote is not.
TEST(TextForms, QuotedByte) {
    const std::pair<std::uint8_t, const char*> cases[] = {
        {'a', "'a'"},         {'\'', "'\\''"},        {'"', "'\"'"},          {'\\', "'\\\\'"},
        {0, "'\\0'"},         {'\n', "'\\n'"},        {0x01, "'\\u{1}'"},     {0x7f, "'\\u{7f}'"},
        {0x80, "'\\u{80}'"},  {0x9f, "'\\u{9f}'"},    {0xa0, "'\\u{a0}'"},    {0xad, "'\\u{ad}'"},
        {0xa1, "'¡'"},        {0xcf, "'Ï'"},          {0xff, "'ÿ'"},          {'@', "'@'"},
    };
    for (const auto& [b, out] : cases) EXPECT_EQ(quote_byte(b), out) << out;
}

}  // namespace
