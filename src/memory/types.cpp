/*
 * Works out expiry and age afresh from the clock.
 */
#include "src/memory/types.hpp"

#include "src/core/clock.hpp"

namespace korvana::memory {

bool MemoryEntry::is_expired() const { return core::epoch_seconds() > expires_at(); }

// Negative when the clock is behind created_at.
double MemoryEntry::age_seconds() const { return core::epoch_seconds() - created_at; }

}  // namespace korvana::memory
