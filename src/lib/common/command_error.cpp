/*
 * Builds an ordered JSON object from a command error, moving both strings out of the by-value
 * argument.
 */
#include "quor/command_error.hpp"

namespace quor {

Json serialize_command_error(CommandError error) {
  Json out = Json::object();
  out["code"] = std::move(error.code);
  out["message"] = std::move(error.message);
  return out;
}

}  // namespace quor
