#pragma once

// Runs a test in a fixed local time zone, so that local times do not depend on the machine.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pelloran_core::test {

class ScopedTimeZone {
public:
    // A POSIX zone text: "TST-1" is one hour ahead of UTC all year.
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* previous = std::getenv("TZ")) {
            previous_ = previous;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace pelloran_core::test
