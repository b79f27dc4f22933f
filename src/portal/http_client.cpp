#include "portal/http_client.h"
namespace btx::portal {
HttpResult http_call(const HttpRequest&) { return {}; }
}  // namespace btx::portal
