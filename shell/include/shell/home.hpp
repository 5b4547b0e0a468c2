#pragma once
// The user's home folder, resolved by one rule for every part of the application.

#include <optional>
#include <string>

namespace shell {

struct HomeLookup {
  std::optional<std::string> home;  // as the environment or the user database gave it
  std::string error;                // why there is none
};

// HOME when it is set and not empty, kept as given (so a relative value reaches the caller, which
// reports it), else the user database's entry for the current user.
HomeLookup home_from_environment();

}  // namespace shell
