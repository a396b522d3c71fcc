#pragma once

namespace varnox::lib {
// Assembles the application and runs its event loop; ends the process.
[[noreturn]] void run(int argc, char** argv);
}  // namespace varnox::lib
