// Per-thread random numbers for identifiers and jitter, and bytes for
// secrets (tokens, keys, nonces) from the kernel's secure source.
//
// Each thread gets its own engine, seeded from std::random_device on its
// first draw. The engine lives on the heap: a thread that never draws
// carries only a pointer, so threads stay small.
//
//   uint64_t bits = core::random_bits();
//   std::uniform_int_distribution<int>(1, 100)(core::thread_random());
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>

namespace korvana::core {

// The calling thread's engine.
std::mt19937_64& thread_random();

// 64 random bits from the calling thread's engine.
inline uint64_t random_bits() { return thread_random()(); }

// Fills `out` with `n` bytes from the kernel's secure random source
// (getrandom, the source OpenSSL seeds from), the one source of every
// secret the program makes: false when it fails. It needs no library set
// up, so a first token or server id does not load and initialise one.
bool secure_random(void* out, size_t n) noexcept;

}  // namespace korvana::core
