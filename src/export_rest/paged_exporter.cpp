#include "export_rest/paged_exporter.h"
namespace btx {
void btx_method_elements(Response&, const RestExportSettings&) {}
}  // namespace btx
