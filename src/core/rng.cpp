/*
 * Produces the run's random stream. A seed becomes a 256-bit key, and refill computes four
 * 12-round ChaCha blocks at consecutive counters into a 64-word buffer. next_u32 and next_u64 read
 * that buffer word by word and refill it once it is used up. After a refill, block_counter_ names
 * the block after the four buffered ones, which is how word_position and seek_word map a stream
 * position onto the buffer.
 */
#include "core/rng.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/fault.hpp"

namespace lumo::core {

namespace {

// Called only with n of 16, 12, 8 and 7, so neither shift reaches 32.
constexpr std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
}

// Built from single bytes, so the key is the same on any host byte order.
constexpr std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

}  // namespace

ChaCha12Rng ChaCha12Rng::from_seed(const std::array<std::uint8_t, 32>& seed) {
    ChaCha12Rng rng;
    // Counter and buffer keep their defaults, so the first draw refills from block 0.
    for (std::size_t i = 0; i < 8; ++i) rng.key_[i] = load_le32(seed.data() + 4 * i);
    return rng;
}

std::array<std::uint8_t, 32> ChaCha12Rng::key_from_u64(std::uint64_t seed) {
    constexpr std::uint64_t kMul = 6364136223846793005ULL;
    constexpr std::uint64_t kInc = 11634580027462260723ULL;
    std::array<std::uint8_t, 32> key{};
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < 8; ++i) {
        // Advance first, then output from the new state.
        state = state * kMul + kInc;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<unsigned>(state >> 59);
        // The & 31 keeps the left shift below 32 when rot is 0, and in that case the output is
        // xorshifted unchanged.
        const std::uint32_t out = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
        for (std::size_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(out >> (8 * b));
    }
    return key;
}

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) { return from_seed(key_from_u64(seed)); }

ChaCha12Rng ChaCha12Rng::from_entropy() {
    std::array<std::uint8_t, 32> seed{};
    std::size_t got = 0;
    while (got < seed.size()) {
        // A short read continues from got, and an interrupted call (EINTR) is retried.
        const ssize_t n = getrandom(seed.data() + got, seed.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fault("from_entropy failed: " + std::string(std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    return from_seed(seed);
}

void ChaCha12Rng::refill() {
    for (std::size_t blk = 0; blk < 4; ++blk) {
        const std::uint64_t counter = block_counter_ + blk;
        // Words 12 and 13 carry the 64-bit counter, low half first.
        const std::array<std::uint32_t, 16> input{
            0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
            key_[0], key_[1], key_[2], key_[3], key_[4], key_[5], key_[6], key_[7],
            static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
            0u, 0u,  // stream 0
        };
        std::array<std::uint32_t, 16> s = input;
        // Each pass is a column round plus a diagonal round, so six passes make the 12 rounds.
        for (int round = 0; round < 12; round += 2) {
            quarter_round(s, 0, 4, 8, 12);
            quarter_round(s, 1, 5, 9, 13);
            quarter_round(s, 2, 6, 10, 14);
            quarter_round(s, 3, 7, 11, 15);
            quarter_round(s, 0, 5, 10, 15);
            quarter_round(s, 1, 6, 11, 12);
            quarter_round(s, 2, 7, 8, 13);
            quarter_round(s, 3, 4, 9, 14);
        }
        for (std::size_t i = 0; i < 16; ++i) buffer_[16 * blk + i] = s[i] + input[i];
    }
    block_counter_ += 4;
    index_ = 0;
}

void ChaCha12Rng::seek_word(std::uint64_t word) {
    // Buffers start at multiples of four blocks. Word 70 gives first_block 4, so blocks 4 to 7
    // must be buffered (block_counter_ 8) and index_ becomes 6.
    const std::uint64_t first_block = word / kBufferWords * 4;
    // The buffer holds blocks [block_counter_ - 4, block_counter_) once filled.
    if (block_counter_ < 4 || block_counter_ - 4 != first_block) {
        block_counter_ = first_block;
        refill();
    }
    index_ = static_cast<std::size_t>(word % kBufferWords);
}

std::uint32_t ChaCha12Rng::next_u32() {
    if (index_ >= kBufferWords) refill();
    return buffer_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
    // At index_ 63 the fallback takes word 63 as lo and refills for hi, so the pair stays
    // contiguous in the stream.
    if (index_ + 1 < kBufferWords) {
        const std::uint64_t lo = buffer_[index_];
        const std::uint64_t hi = buffer_[index_ + 1];
        index_ += 2;
        return lo | (hi << 32);
    }
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return lo | (hi << 32);
}

}  // namespace lumo::core
