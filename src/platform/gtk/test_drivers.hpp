#pragma once
// Operations of the display tests' control socket that do what a user would
// (answer the newest dialog, drop files on a window). Built only with
// VARNOX_ENABLE_TEST_CONTROL; each adds its operation once.
namespace varnox::platform {

// {"op": "dialog"}
void add_dialog_test_driver();
// {"op": "drop"}
void add_drop_test_driver();

}  // namespace varnox::platform
