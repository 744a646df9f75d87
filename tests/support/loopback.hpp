// Loopback ports for tests that start a server or a whole program.
#pragma once

namespace korvana::testing {

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it).
int free_loopback_port();

// Whether 127.0.0.1:port accepts a connection now.
bool accepts_on_loopback(int port);

}  // namespace korvana::testing
