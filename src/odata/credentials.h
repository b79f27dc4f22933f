// The credentials of a feed request: HTTP Basic authentication, the user name the portal's inbound webhook
// and the password the BI connector key.
//
// BI tools keep these in their own credential store and send them on every request, so no secret sits in a
// URL that ends up in a shared workbook. The user name is either the whole webhook URL or its user and token
// (`1/abcd1234`, read as `https://HOST/rest/1/abcd1234/` for the feed's HOST); the pair is split at its last
// colon, since a webhook URL holds colons and a key none. Anything that does not read so is no credentials,
// and the feed answers with the challenge (answers.h) that makes the tool ask for them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace btx::odata {

struct Credentials {
  std::string webhook;  // a whole webhook URL
  std::string key;      // the BI connector key; may be empty (the REST tables need none)
};

// The bytes `text` (standard base64 alphabet, padded, no blanks) encodes; nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// The credentials an Authorization header value carries for the portal `host`: scheme `Basic` (any case),
// then the base64 of "user:password". nullopt without them: another scheme, a malformed encoding, no colon,
// an empty user, or a user that is neither a URL (`http://` or `https://`) nor `user/token`.
std::optional<Credentials> read_basic_credentials(std::string_view authorization, std::string_view host);

}  // namespace btx::odata
