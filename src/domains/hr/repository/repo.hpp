// The HR repository: the one way every other part of the program reads and
// writes the recruiting record. Plain records out, bound parameters in, one
// short transaction per call (see repo_common.hpp for the shared rules).
#pragma once
#include "src/domains/hr/repository/agent_run_claim.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/agent_scans.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/knowledge.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/domains/hr/repository/work_pool.hpp"
