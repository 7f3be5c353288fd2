#pragma once
// FNV-1a, 64 bits: the digest processes compare before a collective run, so
// that processes given different requests refuse instead of waiting for each
// other forever. Not a cryptographic hash; equal inputs give equal digests on
// every machine.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumo::core {

class Fnv1a {
public:
    Fnv1a& bytes(std::string_view s) {
        for (const char ch : s) byte(static_cast<unsigned char>(ch));
        return *this;
    }
    // Little-endian, whatever the machine's order.
    Fnv1a& word(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>((v >> (8 * i)) & 0xFFU));
        return *this;
    }
    Fnv1a& real(double x) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &x, sizeof bits);
        return word(bits);
    }
    std::uint64_t value() const { return h_; }

private:
    void byte(unsigned char b) {
        h_ ^= b;
        h_ *= 1099511628211ULL;
    }

    std::uint64_t h_ = 14695981039346656037ULL;
};

}  // namespace lumo::core
