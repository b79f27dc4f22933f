/*
 * Starts nothing: every call sets `error` and returns 1.
 */
#include "service/server.h"
namespace btx {
int run_server(const std::string&, RequestHandler, std::string& error) { error = "not built yet"; return 1; }
}  // namespace btx
