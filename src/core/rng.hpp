#pragma once
// The run's random generator: the ChaCha stream with 12 rounds, block counter
// from 0, stream 0, four 64-byte blocks buffered at a time. One generator per
// run, passed by reference to everything that draws; nothing draws from a
// global source, so a seeded run is reproducible draw for draw.

#include <array>
#include <cstddef>
#include <cstdint>

namespace lumo::core {

class ChaCha12Rng {
public:
    static constexpr std::size_t kBufferWords = 64;  // four blocks of 16 words

    // Key from the 32-byte seed (eight little-endian 32-bit words).
    static ChaCha12Rng from_seed(const std::array<std::uint8_t, 32>& seed);
    // Key from eight PCG-XSH-RR 64/32 outputs of the 64-bit seed.
    static ChaCha12Rng seed_from_u64(std::uint64_t seed);
    // Key from getrandom(2); faults "from_entropy failed: {}" with the error text.
    static ChaCha12Rng from_entropy();

    // The 32-byte key that seed_from_u64 derives from a 64-bit seed.
    static std::array<std::uint8_t, 32> key_from_u64(std::uint64_t seed);

    std::uint32_t next_u32();
    // Two consecutive words of one continuous stream, the first one low, also
    // across a buffer refill.
    std::uint64_t next_u64();
    // u = (v >> 11) * 2^-53 for one next_u64 draw: 53 random bits in [0, 1).
    double next_f64() { return to_unit_f64(next_u64()); }

    // Position in the stream of 32-bit words: the number of words drawn since
    // the start (a next_u64 takes two).
    std::uint64_t word_position() const { return block_counter_ * 16 + index_ - kBufferWords; }
    // Continues the stream at word `word`, forwards or backwards, so draws
    // from there are exactly those of a generator that drew `word` words
    // first. Stays within the buffered blocks when they hold the word.
    void seek_word(std::uint64_t word);

    static constexpr double to_unit_f64(std::uint64_t v) {
        return static_cast<double>(v >> 11) * 0x1.0p-53;
    }

private:
    ChaCha12Rng() = default;
    void refill();

    std::array<std::uint32_t, 8> key_{};
    std::uint64_t block_counter_ = 0;
    std::array<std::uint32_t, kBufferWords> buffer_{};
    std::size_t index_ = kBufferWords;  // buffer used up: the first draw refills
};

}  // namespace lumo::core
