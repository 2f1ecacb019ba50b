#pragma once
// The login token on disk: one owner-only file, read back at start. Not synchronised: the
// ApiClient that owns the path keeps the file and its token in memory together.

#include <string>

#include "platform/expected.h"

namespace tavrix {

// A saved token file larger than this is no login of ours.
inline constexpr long MAX_TOKEN_FILE_BYTES = 64 * 1024;

// Whether text may stand in a header value: no control characters. The token goes into the
// Authorization header, where a line break would add headers of someone else's choosing.
bool header_safe(const std::string &text);

// The token the file holds, trimmed; empty when there is none we could have written (no file, a
// symlink or anything but a regular file, another user's file, one that group or others may
// write, too large, not UTF-8, control characters). A file refused for what it is, or whose it
// is, gets one console line. Temporary files a cut-short write left next to it are removed.
std::string load_token_file(const std::string &path);

// Writes token as the file's whole content, owner-only, through a temporary file that reaches the
// disk, folder included, before it takes the name; the error names the path and the reason.
Expected<void> save_token_file(const std::string &path, const std::string &token);

// Removes the file; one that is not there is fine.
void clear_token_file(const std::string &path);

} // namespace tavrix
