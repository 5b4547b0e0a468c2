#pragma once
// POST /tools/shell and the approval endpoint that releases what the tools hold.

#include <string>

#include "approvals.hpp"
#include "http.hpp"
#include "jobs.hpp"
#include "persistent.hpp"

namespace quord {

inline constexpr int DEFAULT_SHELL_TIMEOUT_MS = 30000;
inline constexpr int MAX_SHELL_TIMEOUT_MS = 120000;
// Far more than a model reads of one answer (the page keeps 24000 characters), small enough to answer at once.
inline constexpr std::size_t MAX_SHELL_OUTPUT = 256 * 1024;

// Checks the command and holds it for approval; nothing runs yet.
Response propose_shell(const Request& req, const std::string& default_workspace, ApprovalStore& approvals);

// POST /tools/approvals/{id} with {decision: "approve" | "deny"}: applies or drops the held operation.
Response decide_approval(const Request& req, ApprovalStore& approvals, JobTable& jobs, PersistentShells& shells);

}  // namespace quord
