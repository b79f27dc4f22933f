/*
 * Turns a reason into a thrown RequestAbandoned, its table left empty.
 */
#include "base/abandon.h"

#include <utility>

namespace btx {

void abandon_request(std::string reason) { throw RequestAbandoned{std::move(reason), {}}; }

}  // namespace btx
