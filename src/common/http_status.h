// Standard reason phrases of HTTP status codes, for error texts such as "HTTP 404 Not Found".
#pragma once

namespace mx {

// The standard phrase, or "<unknown status code>" for a code without one.
const char* http_reason_phrase(long status);

}  // namespace mx
