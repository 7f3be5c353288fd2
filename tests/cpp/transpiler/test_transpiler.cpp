#include <gtest/gtest.h>

#include "transpiler/decompose.hpp"
#include "transpiler/peephole.hpp"
#include "transpiler/validate.hpp"

TEST(Transpiler, Builds) { SUCCEED(); }
