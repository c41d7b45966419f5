// The program as the terminal tests run it: the same start-up, with the log file in the test's
// own folder instead of the shared one, so that tests can read exactly the lines they caused,
// with a size cap for feed content in the log small enough to reach in a test, and with a
// binding check of the broker feed frequent enough to wait for.

#include <chrono>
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
    if (const char* period = std::getenv("PELLORAN_TEST_BINDING_CHECK_MS");
        period != nullptr && period[0] != '\0') {
        options.broker_timing.binding_maintenance_period =
            std::chrono::milliseconds(std::strtoull(period, nullptr, 10));
    }
    return pelloran_tui::run_program(argc, argv, options);
}
