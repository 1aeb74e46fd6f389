// The sentences a user reads for a failure's code, with the code kept for support.
#pragma once

#include <string>

namespace tw::app {

// The sentence for `code`, then " (code: CODE)"; `text` (the raw error) stands in for a code
// without words of its own. Empty for an empty code.
std::string ErrorWords(const std::string& code, const std::string& text = {});

}  // namespace tw::app
