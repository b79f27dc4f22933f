#include "portal/bi_client.h"
namespace btx {
std::string bi_connector_body(std::string_view, std::string_view, std::string_view, std::string_view,
                              std::string_view, std::string_view) { return {}; }
std::string get_result_REST_POST(std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view, std::string_view, std::string_view) { return {}; }
}  // namespace btx
