// Out-of-line throw helpers, so that checks on hot paths stay small.
#include "kesu/cch/error.h"

namespace kesu::cch {

void fail(const char* message) { throw CchError(message); }
void fail(const std::string& message) { throw CchError(message); }

}  // namespace kesu::cch
