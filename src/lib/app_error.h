// The one error record of the program's own commands: a display text and nothing else.
#pragma once

#include <string>

#include "common/json.h"

namespace mx {

struct AppError {
    std::string message;
};

// {"message": text}, the form in which a failed command reaches the page.
ordered_json error_to_json(const AppError& error);
ordered_json error_to_json(const std::string& message);

// The answer of a failed call; the record is used up.
ordered_json command_error_text(AppError error);

// AppError { message: "…" } for log lines, the message escaped as in a debug form: quotes,
// backslashes, tab, CR, LF and NUL with a backslash, other unprintable characters and
// combining marks as \u{hex}. Invalid UTF-8 is shown as U+FFFD.
void app_error_debug(const AppError& error, std::string& sink);
std::string app_error_debug(const AppError& error);

}  // namespace mx
