#include "access/terminal_access.h"

namespace kesu::access {
namespace {

// No overlay can be configured in this build, so no kernel reaches this search; should one
// ever do, it fails plainly instead of attaching as if there were no overlay.
class UnavailableSearch final : public TerminalAccessSearch {
 public:
  Result<std::shared_ptr<const TerminalAttachment>> attach(const TerminalAccessGraph&, const street::StreetSnapshot&,
                                                           std::span<const street::SnapCandidate>, std::uint8_t,
                                                           double, double, double) const override {
    return CallError::generic("Terminal access attachment is not available in this build.");
  }
};

}  // namespace

const TerminalAccessSearch& terminal_access_search() {
  static const UnavailableSearch search;
  return search;
}

}  // namespace kesu::access
