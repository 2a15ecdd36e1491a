// The one way the HTTP client and the storage backends read environment variables, so that tests
// can hand them a map instead of changing the process environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quenrith::http {

// The value of a variable, or nullopt when it is not set. An empty value is returned as set;
// callers that treat empty as unset say so (env_nonempty).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment at each call.
EnvLookup process_env();

// Reads `variables` (copied into the lookup); anything else is unset.
EnvLookup map_env(std::map<std::string, std::string> variables);

// `env(name)` when it is set and not empty; an empty `env` reads the process environment.
std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name);

}  // namespace quenrith::http
