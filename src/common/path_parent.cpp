/*
 * Finds a path's parent by text alone, trimming trailing slashes and cutting at the last one, then
 * checks with stat that the parent is a directory; os_failure_text builds the errno wording that
 * writers report.
 */
#include "common/path_parent.h"

#include <sys/stat.h>

#include "common/regular_file.h"

namespace kesu {

std::string without_trailing_separators(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

std::optional<std::string> lexical_parent(const std::string& path) {
  const std::string p = without_trailing_separators(path);
  if (p.empty() || p == "/") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  // A bare name such as "out.csv" has no slash, so its parent is the empty string, which
  // parent_directory_exists never accepts.
  if (slash == std::string::npos) return std::string();
  const std::string parent = without_trailing_separators(p.substr(0, slash));
  // For "/out.csv" the cut leaves nothing before the slash, and that stands for the root.
  return parent.empty() ? std::string("/") : parent;
}

bool parent_directory_exists(const std::string& path) {
  const std::optional<std::string> parent = lexical_parent(path);
  struct stat info {};
  // The NUL check comes first because c_str would end the path at the NUL and stat a shorter path.
  return parent && !parent->empty() && parent->find('\0') == std::string::npos &&
         ::stat(parent->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string os_failure_text(int os_error) {
  return os_error_text(os_error) + " (os error " + std::to_string(os_error) + ")";
}

}  // namespace kesu
