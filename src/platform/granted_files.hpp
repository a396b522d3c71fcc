#pragma once
// Files the user handed to a page (dropped on a window, chosen in a file
// dialog) are announced here before the page hears of them, so the
// file-system service can let the page reach them.
//
// The grants outlive the run when a record file is named: a local
// subscription the user dropped can then be refreshed after a restart. Only
// grants made through grant_files are recorded, never a path a page or a
// link names.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnox::platform {

using GrantedFilesSink = std::function<void(const std::vector<std::filesystem::path>& files)>;

// Replaces the sink; an empty function removes it.
void set_granted_files_sink(GrantedFilesSink sink);
// Hands the files to the sink, if any, and records them when a record file is
// set. Any thread.
void grant_files(const std::vector<std::filesystem::path>& files);

// Names the record file (in the application's data directory) and hands the
// files it lists to the sink again, each only while it is still a regular
// file at the very path that was granted (no symbolic link on the way, so a
// grant never widens to wherever a link later points).
void restore_granted_files(const std::filesystem::path& record_file);

// The record as text, and its reading: a JSON array of absolute paths, the
// newest last, at most kMaxRecordedGrants of them. Unreadable text reads as
// no grants.
inline constexpr std::size_t kMaxRecordedGrants = 256;
std::vector<std::filesystem::path> parse_granted_record(const std::string& text);
std::string granted_record_text(const std::vector<std::filesystem::path>& files);
// The recorded list after new grants: each path once, the newest last, trimmed
// to the limit from the oldest end.
std::vector<std::filesystem::path> merge_granted(std::vector<std::filesystem::path> recorded,
                                                 const std::vector<std::filesystem::path>& granted);
// Whether a recorded path may be granted again now.
bool still_grantable(const std::filesystem::path& file);

}  // namespace varnox::platform
