// platform/text/path_text: file-system paths as lossy and escaped text.
#include "platform/text/path_text.h"

#include "platform/text/utf8.h"

namespace vesnar::platform::text {

std::string path_text(const std::filesystem::path& path) { return decode_lossy(path.native()); }

std::string path_for_message(const std::filesystem::path& path) { return escaped_for_message(path_text(path)); }

}  // namespace vesnar::platform::text
