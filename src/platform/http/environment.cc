/*
 * Provides the two lookups behind EnvLookup, one reading the process environment on each call and
 * one a copied map, and env_nonempty, which treats an empty value as unset and falls back to the
 * process environment when given no lookup.
 */
#include "platform/http/environment.h"

#include <cstdlib>
#include <utility>

namespace quenrith::http {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup map_env(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  };
}

std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name) {
  std::optional<std::string> value = env ? env(name) : process_env()(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace quenrith::http
