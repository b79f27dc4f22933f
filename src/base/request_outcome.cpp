/*
 * Turns a request outcome into its fixed text, a view of a string literal that stays valid for the
 * whole run.
 */
#include "base/request_outcome.h"

namespace btx {

std::string_view outcome_text(RequestOutcome outcome) {
  switch (outcome) {
    case RequestOutcome::none:
      break;
    case RequestOutcome::complete:
      return "complete";
    case RequestOutcome::refused:
      return "refused";
    case RequestOutcome::portal_error:
      return "portal error relayed";
    case RequestOutcome::stopped_early:
      return "stopped early";
    case RequestOutcome::abandoned:
      return "abandoned";
    case RequestOutcome::client_gone:
      return "client gone";
    case RequestOutcome::overloaded:
      return "overloaded";
    case RequestOutcome::portal_unreachable:
      return "portal unreachable";
    case RequestOutcome::redirected:
      return "redirected";
    case RequestOutcome::preflight:
      return "preflight";
  }
  // Reached for `none`; with no default in the switch, a compiler's -Wswitch can point out an
  // outcome added without a text.
  return {};
}

}  // namespace btx
