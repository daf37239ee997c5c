// Fixed-width integer names used across the whole system.
#pragma once

#include <cstdint>

using int64 = std::int64_t;
using uint64 = std::uint64_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
