// REST method client: one call of a portal REST method through the inbound webhook.
#pragma once

#include <string>
#include <string_view>

namespace btx {

// GET of `webhook_btx` + `method_btx` + `filter_btx`, joined as they stand. Returns the reply body whatever
// the status, or "error" when the call fails.
std::string get_result_REST(std::string_view webhook_btx, std::string_view method_btx,
                            std::string_view filter_btx);

}  // namespace btx
