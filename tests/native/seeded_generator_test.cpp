#include <gtest/gtest.h>

#include "sdr/seeded_generator.hpp"

TEST(SeededGenerator, Placeholder) { SUCCEED(); }
