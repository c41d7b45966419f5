// The program as the terminal tests run it: the same start-up, with the log file in the test's
// own folder instead of the shared one, so that tests can read exactly the lines they caused,
// and with a size cap for feed content in the log small enough to reach in a test.

#include <cstdlib>

#include "pelloran_tui/async_main.hpp"

int main(int argc, char** argv)
{
    pelloran_tui::StartOptions options;
    if (const char* path = std::getenv("PELLORAN_TEST_LOG_PATH"); path != nullptr && path[0] != '\0') {
        options.log_path = path;
    }
    if (const char* cap = std::getenv("PELLORAN_TEST_LOG_FEED_CAP"); cap != nullptr && cap[0] != '\0') {
        options.log_limits.size_cap = std::strtoull(cap, nullptr, 10);
    }
    return pelloran_tui::run_program(argc, argv, options);
}
