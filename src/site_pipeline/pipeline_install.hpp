// Installs the candidate pipeline's passes as the scheduler's job bodies
// (polling pass, multi-owner pass, mailbox job). Called once at start-up.
#pragma once

namespace korvana::site_pipeline {

void install_pipeline_passes();

}  // namespace korvana::site_pipeline
