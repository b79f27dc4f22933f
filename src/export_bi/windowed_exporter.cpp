#include "export_bi/windowed_exporter.h"
namespace btx {
void btx_bi_method_elements(Response&, const BiExportSettings&) {}
}  // namespace btx
