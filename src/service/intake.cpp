#include "service/intake.h"
#include "service/dispatch.h"
namespace btx {
std::string query_value(std::string_view, std::string_view) { return {}; }
RequestValues read_request_values(std::string_view) { return {}; }
void indexHandler(Response& w, std::string_view raw_query) { dispatch_table(w, read_request_values(raw_query)); }
}  // namespace btx
