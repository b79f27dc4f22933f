// The error envelope: the one-column table `[["error_query"],["` + message + `"]]` that carries every refusal
// and every portal error in the same shape as the data (the text table formats write it as two records).
#pragma once

#include <string_view>

#include "base/body_writer.h"

namespace btx {

// Writes the envelope in the table format of the request: when `w` is the request's table writer
// (table_writer.h), as that format writes it; otherwise as JSON.
void write_error_envelope(BodyWriter& w, std::string_view message);

// Writes the JSON envelope in one write. The message is escaped minimally (escape.h) so the body is always
// valid JSON; ordinary messages keep their exact bytes.
void write_json_error_envelope(BodyWriter& w, std::string_view message);

}  // namespace btx
