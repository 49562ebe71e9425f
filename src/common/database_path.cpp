#include "common/database_path.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "common/regular_file.h"

namespace kesu {

DatabaseFileName database_file_name(const std::string& path) {
  if (path.empty()) return {{}, sqlite3_errstr(SQLITE_CANTOPEN)};
  DatabaseFileName out{path, std::nullopt};
  if (path.size() >= 5 && std::equal(path.begin(), path.begin() + 5, "file:", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    out.name.insert(0, "./");
  }
  if (FileOpenError error; !check_regular_file(out.name, error) && error.os_error != ENOENT) {
    out.refusal = error.text;
  }
  return out;
}

}  // namespace kesu
