#pragma once
// Files the user handed to a page (dropped on a window, chosen in a file
// dialog) are announced here before the page hears of them, so the
// file-system service can let the page reach them.
#include <filesystem>
#include <functional>
#include <vector>

namespace varnox::platform {

using GrantedFilesSink = std::function<void(const std::vector<std::filesystem::path>& files)>;

// Replaces the sink; an empty function removes it.
void set_granted_files_sink(GrantedFilesSink sink);
// Hands the files to the sink, if any. Any thread.
void grant_files(const std::vector<std::filesystem::path>& files);

}  // namespace varnox::platform
