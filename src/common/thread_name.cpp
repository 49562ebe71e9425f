#include "common/thread_name.h"

#include <pthread.h>

namespace kesu {

std::string thread_name_cut(const std::string& name) {
  std::size_t length = name.size() < kThreadNameBytes ? name.size() : kThreadNameBytes;
  if (length < name.size()) {
    // Step back over continuation bytes so no character is split.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  return name.substr(0, length);
}

void name_current_thread(const std::string& name) {
  const std::string cut = thread_name_cut(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kesu
