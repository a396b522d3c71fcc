#pragma once
// Command `read_logs`: the recent core output kept in AppData.
#include <string>

#include "core/app_data.hpp"

namespace varnox::app {

// The chosen buffer's lines joined by "\n" (isError false: the core's
// standard error; true: errors of the child-process service), then emptied.
std::string read_logs(core::AppData& app_data, bool is_error);

}  // namespace varnox::app
