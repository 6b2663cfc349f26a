// String functions the configuration-file modules rely on.
#pragma once

// Removes leading and trailing space, tab, CR and LF, then one pair of enclosing double quotes
// (when the text starts and ends with a quote at two different positions). Output none, or the
// text itself, trims in place; an output inside the text after its first byte is refused.
// Returns the length of the result, or -1 (ERR_BAD_PARAMETERS).
int KVLIBCStrTrimSpace(char* szText, char* szOutput);
