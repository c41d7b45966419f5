// Until the terminal application takes over: parse the command line, load the settings,
// apply the command line, and report a start-up failure.

#include <cstdio>

#include <fmt/format.h>

#include "pelloran_core/config.hpp"
#include "pelloran_tui/args.hpp"
#include "pelloran_tui/error_report.hpp"

int main(int argc, char** argv)
{
    pelloran_tui::Args args = pelloran_tui::parse_args(argc, argv);
    const std::string path = args.config;
    auto config = pelloran_core::load_config(path);
    if (!config) {
        auto error = std::move(config).error().context(fmt::format("Failed to load config from {}", path));
        std::fputs(pelloran_tui::error_report(error).c_str(), stderr);
        return 1;
    }
    [[maybe_unused]] const auto connection = pelloran_tui::apply_args(*config, std::move(args));
    return 0;
}
