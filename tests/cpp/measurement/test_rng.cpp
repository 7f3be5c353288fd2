#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/rng.hpp"

using lumo::core::ChaCha12Rng;

namespace {

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
    std::string s;
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

std::vector<std::uint64_t> u64s(ChaCha12Rng& rng, std::size_t n) {
    std::vector<std::uint64_t> v(n);
    for (auto& x : v) x = rng.next_u64();
    return v;
}

}  // namespace

TEST(Rng, KeyFromSeed) {
    EXPECT_EQ(hex(ChaCha12Rng::key_from_u64(7)),
              "c80c403bd0206c0937a63b6ff24f251e3cbb2f1bb384565a9aa066150d1b203f");
    EXPECT_EQ(hex(ChaCha12Rng::key_from_u64(0)),
              "ecf273f981b5cd4587f0467306ad6cadd0d0a3e33317e767f29bea72d78a7dfe");
}

TEST(Rng, KnownU64Streams) {
    auto r7 = ChaCha12Rng::seed_from_u64(7);
    const auto s7 = u64s(r7, 34);
    const std::vector<std::uint64_t> first7{559256596868823998ULL,  5664742077951270790ULL,
                                            2631283358781127885ULL, 10007675695454462105ULL,
                                            5026687532413362614ULL, 17545275723285031904ULL,
                                            3236695787846497490ULL, 4736495572219518602ULL};
    EXPECT_EQ(std::vector<std::uint64_t>(s7.begin(), s7.begin() + 8), first7);
    // Draws 30..33 come from the second four-block buffer.
    const std::vector<std::uint64_t> later7{7650332994302856206ULL, 8529501384999891113ULL,
                                            17633712172671923722ULL, 5688910417028624814ULL};
    EXPECT_EQ(std::vector<std::uint64_t>(s7.begin() + 30, s7.end()), later7);

    auto r0 = ChaCha12Rng::seed_from_u64(0);
    EXPECT_EQ(u64s(r0, 4), (std::vector<std::uint64_t>{13486662071293341567ULL, 14267822071968393595ULL,
                                                       476749353381333526ULL, 10775836403224147664ULL}));
}

TEST(Rng, UniformDraws) {
    auto rng = ChaCha12Rng::seed_from_u64(7);
    const double expected[] = {0.030317360865101395, 0.30708628337424082, 0.14264215670077263};
    for (double e : expected) EXPECT_EQ(rng.next_f64(), e);
    EXPECT_EQ(ChaCha12Rng::to_unit_f64(~std::uint64_t{0}), 1.0 - 0x1.0p-53);  // never 1.0
    EXPECT_EQ(ChaCha12Rng::to_unit_f64(0x7ff), 0.0);
}

TEST(Rng, U64StraddlesBufferRefill) {
    // Pattern u32, u64, u64, ...: call 38 takes the last word of the first
    // buffer as its low half and the first word of the next as its high half.
    auto rng = ChaCha12Rng::seed_from_u64(7);
    std::vector<std::uint64_t> got;
    for (int call = 0; call < 40; ++call) {
        const std::uint64_t v = call % 3 == 0 ? rng.next_u32() : rng.next_u64();
        if (call >= 36) got.push_back(v);
    }
    EXPECT_EQ(got, (std::vector<std::uint64_t>{987712526ULL, 9520311272729178451ULL, 3141109052421890129ULL,
                                               4105668555ULL}));
}

TEST(Rng, U64IsTwoU32LowFirst) {
    auto a = ChaCha12Rng::seed_from_u64(123);
    auto b = ChaCha12Rng::seed_from_u64(123);
    a.next_u32();  // odd offset so some pairs cross the refill
    b.next_u32();
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t lo = b.next_u32();
        const std::uint64_t hi = b.next_u32();
        ASSERT_EQ(a.next_u64(), lo | (hi << 32)) << "draw " << i;
    }
}

TEST(Rng, EntropySeedsDiffer) {
    auto a = ChaCha12Rng::from_entropy();
    auto b = ChaCha12Rng::from_entropy();
    EXPECT_NE(u64s(a, 4), u64s(b, 4));
}

// Seeking to word w continues exactly as a generator that drew w words one
// by one, forwards, backwards, inside the buffered blocks and across them;
// a u64 after a seek to the last word of a buffer straddles the refill.
TEST(Rng, SeekWordMatchesSequentialDraws) {
    auto seq = ChaCha12Rng::seed_from_u64(7);
    std::vector<std::uint32_t> words(700);
    for (auto& w : words) w = seq.next_u32();
    EXPECT_EQ(seq.word_position(), 700u);

    auto rng = ChaCha12Rng::seed_from_u64(7);
    EXPECT_EQ(rng.word_position(), 0u);
    const std::uint64_t positions[] = {0, 1, 63, 64, 65, 127, 128, 200, 191, 2, 255, 256, 257, 511, 640, 0, 62};
    for (const std::uint64_t w : positions) {
        rng.seek_word(w);
        EXPECT_EQ(rng.word_position(), w);
        const std::uint64_t u64 = rng.next_u64();
        EXPECT_EQ(u64, std::uint64_t{words[w]} | (std::uint64_t{words[w + 1]} << 32)) << "word " << w;
        EXPECT_EQ(rng.next_u32(), words[w + 2]) << "word " << w;
        EXPECT_EQ(rng.next_u64(), std::uint64_t{words[w + 3]} | (std::uint64_t{words[w + 4]} << 32)) << "word " << w;
        EXPECT_EQ(rng.word_position(), w + 5);
    }

    // Mixed draws keep the position: a u64 takes two words, a u32 one.
    auto mixed = ChaCha12Rng::seed_from_u64(7);
    std::uint64_t expect = 0;
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 0) {
            EXPECT_EQ(mixed.next_u32(), words[expect]);
            expect += 1;
        } else {
            mixed.next_f64();
            expect += 2;
        }
        ASSERT_EQ(mixed.word_position(), expect);
    }

    // Far into the stream: a seek lands where one word fewer plus a draw does.
    auto far1 = ChaCha12Rng::seed_from_u64(0);
    auto far2 = ChaCha12Rng::seed_from_u64(0);
    const std::uint64_t far = (std::uint64_t{1} << 40) + 63;
    far1.seek_word(far);
    far2.seek_word(far - 1);
    far2.next_u32();
    EXPECT_EQ(far1.word_position(), far);
    EXPECT_EQ(far1.next_u64(), far2.next_u64());
}
