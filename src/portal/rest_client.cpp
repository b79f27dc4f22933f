#include "portal/rest_client.h"
namespace btx {
std::string get_result_REST(std::string_view, std::string_view, std::string_view) { return "error"; }
}  // namespace btx
