// The directory a file would be written into, read lexically from the path the host gave:
// what precedes its last component. Writers check it before doing any work, so a path into a
// missing directory fails at once with the writer's own message.
#pragma once

#include <optional>
#include <string>

namespace kesu {

// `path` without trailing separators ("/" stays the root).
std::string without_trailing_separators(const std::string& path);

// The parent of `path`: empty for a bare name; none for the root and the empty path, which
// have no parent.
std::optional<std::string> lexical_parent(const std::string& path);

// True when the lexical parent exists and is a directory (links followed). A bare name's empty
// parent is no directory.
bool parent_directory_exists(const std::string& path);

// "No such file or directory (os error 2)": the system's words and the errno value, as the
// file writers report them.
std::string os_failure_text(int os_error);

}  // namespace kesu
