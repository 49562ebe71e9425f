// Names the calling thread for debuggers and process listings. Linux keeps at most 15 bytes
// of a thread name, so longer names are cut there (never inside a UTF-8 character); a naming
// failure is ignored, a thread works the same without its name.
#pragma once

#include <string>

namespace kesu {

inline constexpr std::size_t kThreadNameBytes = 15;

// The name as the system will keep it.
std::string thread_name_cut(const std::string& name);

void name_current_thread(const std::string& name);

}  // namespace kesu
