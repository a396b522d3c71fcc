/*
 * Reading and emptying are left to AppData, in a single call.
 */
#include "app/read_logs.hpp"

namespace varnox::app {

std::string read_logs(core::AppData& app_data, bool is_error) { return app_data.read_cleared(is_error); }

}  // namespace varnox::app
