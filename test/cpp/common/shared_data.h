// Real feeds and extracts for the tests that read them: the shared data folder is
// $KESU_SHARED_DIR/data when that variable is set, and otherwise sits beside the checkout or
// beside the folder of worktrees. The JavaScript tests look in the same places
// (test/js/helpers/data.js).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kesu::common::testing {

// The file at `relative` inside the shared data folder; when no folder holds it, the path where
// it was looked for first, so that a test can name what it skips for.
inline std::string shared_data_file(const char* relative) {
  std::vector<std::filesystem::path> folders;
  if (const char* shared = std::getenv("KESU_SHARED_DIR"); shared != nullptr && *shared != '\0') {
    folders.push_back(std::filesystem::absolute(shared) / "data");
  } else {
    const std::filesystem::path repo = std::filesystem::path(__FILE__).parent_path() / "../../..";
    folders.push_back(repo / "../shared/data");
    folders.push_back(repo / "../../shared/data");
  }
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path file = (folder / relative).lexically_normal();
    if (std::filesystem::exists(file)) return file.string();
  }
  return (folders.front() / relative).lexically_normal().string();
}

}  // namespace kesu::common::testing
