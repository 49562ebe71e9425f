// A fresh directory of the system's temporary folder for the files a benchmark writes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace kesu::bench {

// "<temporary folder>/<prefix>-XXXXXX" made by mkdtemp, or "" when it cannot be made.
inline std::string make_scratch_dir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return ::mkdtemp(pattern.data()) == nullptr ? std::string() : pattern;
}

}  // namespace kesu::bench
