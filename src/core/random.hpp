// Per-thread random numbers for identifiers and jitter (not for secrets:
// those come from OpenSSL's RAND).
//
// Each thread gets its own engine, seeded from std::random_device on its
// first draw. The engine lives on the heap: a thread that never draws
// carries only a pointer, so threads stay small.
//
//   uint64_t bits = core::random_bits();
//   std::uniform_int_distribution<int>(1, 100)(core::thread_random());
#pragma once
#include <cstdint>
#include <random>

namespace korvana::core {

// The calling thread's engine.
std::mt19937_64& thread_random();

// 64 random bits from the calling thread's engine.
inline uint64_t random_bits() { return thread_random()(); }

}  // namespace korvana::core
