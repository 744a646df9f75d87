// The web shell's entry: loads the configuration and serves the mode's
// application.
#pragma once

namespace korvana::webapp {

// Runs the program; returns the process exit status.
int main(int argc, char** argv);

}  // namespace korvana::webapp
