#pragma once
// The tests' side of a smoke run's script hook: one script evaluated in a window's page
// of the running program, over the Unix socket in its data root.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace testkit {

// The script's value; {"error": text} when the page threw; "no hook" while nothing
// listens, "no answer" when the reply was not JSON.
nlohmann::json run_page_script(const std::filesystem::path& data_root, const std::string& window,
                               const std::string& script);

}  // namespace testkit
