// Real feeds and extracts for the tests that read them: the shared data folder sits beside the
// checkout, or beside the folder of worktrees.
#pragma once

#include <filesystem>
#include <string>

namespace kesu::common::testing {

// The file at `relative` inside the shared data folder; the path beside the checkout when no
// folder holds it, so that a test can name what it skips for.
inline std::string shared_data_file(const char* relative) {
  const std::filesystem::path repo = std::filesystem::path(__FILE__).parent_path() / "../../..";
  for (const char* up : {"../shared/data", "../../shared/data"}) {
    const std::filesystem::path file = (repo / up / relative).lexically_normal();
    if (std::filesystem::exists(file)) return file.string();
  }
  return (repo / "../shared/data" / relative).lexically_normal().string();
}

}  // namespace kesu::common::testing
