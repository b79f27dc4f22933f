#include "service/dispatch.h"
namespace btx {
void dispatch_table(Response& w, const RequestValues& request) { set_error(w, "Не найден метод " + request.table_btx); }
}  // namespace btx
