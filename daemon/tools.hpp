#pragma once
// The file tools of the tool service: reading, searching and listing inside a workspace, and writes and
// edits that are held for the page's approval before anything changes on disk.

#include <optional>
#include <string>

#include "approvals.hpp"
#include "http.hpp"
#include "service.hpp"

namespace quord {

// Largest file the tools read or write, and the largest written content.
inline constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;

// GET /tools/list_dir: with a workspace, the folders and files of a folder inside it; without one, the
// folder picker's listing of any folder (the default folder without a path). Both need the daemon token.
Response list_dir(const Request& req, const std::string& token, const std::string& default_folder);

Response read_file(const Request& req, const std::string& default_workspace);
Response glob_files(const Request& req, const std::string& default_workspace);
Response grep_files(const Request& req, const std::string& default_workspace);

// POST /tools/write_file and /tools/edit_file: the preview and an approval id; nothing is written yet.
Response propose_write(const Request& req, const std::string& default_workspace, ApprovalStore& approvals);
Response propose_edit(const Request& req, const std::string& default_workspace, ApprovalStore& approvals);
// The approved write, applied only when the file is still what the preview showed.
Response apply_write(const Held& held, const HeldWrite& write);

// The refusal of a write tool (write_file, edit_file, shell) in an access mode that allows no writes.
std::optional<Response> write_mode_refusal(std::string_view tool, const Json& body);

}  // namespace quord
