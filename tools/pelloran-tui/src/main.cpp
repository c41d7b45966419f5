// The process entry: everything from the command line to "Pelloran stopped" is run_program's.

#include "pelloran_tui/async_main.hpp"

int main(int argc, char** argv)
{
    return pelloran_tui::run_program(argc, argv);
}
