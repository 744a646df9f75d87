// The lost-lock watcher: fetches the notices the cloud server queued for
// this device when a leader took one of its accounts over (force-claim),
// and turns them into local clean-up and one alert.
//
// Both calls block (the poll up to 5 s) and never throw; the action poll
// runs them once per tick on a worker thread.
//
//   handle_lost_locks(poll_lost_locks());
#pragma once
#include <optional>
#include <string>

#include "src/core/json.hpp"

namespace korvana::browser {

// GET /api/sync/boss-accounts/my-lost-locks?device_id=<this device> (5 s,
// no proxy from the environment): the notices, which the server then
// forgets. An empty list without server address, credential or registered
// device (no request then), on an answer of 400 or more, or on any failure.
Json poll_lost_locks();

// For each notice: forgets the recorded cookie owner of the account's
// Chrome (the pool's address for the account; the default Chrome address
// when the notice names no account) and stops that account's renewal and
// clears its lost flag. Then one warning alert built from the first notice
// (scope "boss_account_taken", de-duplicated per account). Nothing for an
// empty list.
void handle_lost_locks(const Json& notices);

// The account id a notice names: boss_account_id, else server_account_id,
// else sid.
std::optional<int64_t> lost_lock_account_id(const Json& notice);

}  // namespace korvana::browser
