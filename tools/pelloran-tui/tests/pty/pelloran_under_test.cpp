// The program as the terminal tests run it: the same start-up, with the log file in the test's
// own folder instead of the shared one, so that tests can read exactly the lines they caused.

#include <cstdlib>

#include "pelloran_tui/async_main.hpp"

int main(int argc, char** argv)
{
    pelloran_tui::StartOptions options;
    if (const char* path = std::getenv("PELLORAN_TEST_LOG_PATH"); path != nullptr && path[0] != '\0') {
        options.log_path = path;
    }
    return pelloran_tui::run_program(argc, argv, options);
}
