/*
 * Checks how an Error's chain of messages becomes the text shown to the user: its layout, and the
 * replacement of control characters.
 */
#include "pelloran_tui/error_report.hpp"

#include <gtest/gtest.h>

namespace pelloran_tui {
namespace {

using quorvalin_common::Error;

TEST(ErrorReport, LaysOutTheChainOfCauses)
{
    // One cause is indented without a number; from two on they are numbered from 0, right-aligned
    // so "10:" starts a column earlier than "9:", with continuation lines under the text.
    const std::vector<std::pair<Error, std::string>> cases{
        {Error("Failed to enable raw mode"), "Error: Failed to enable raw mode\n"},
        {Error{"Failed to enable raw mode", "Inappropriate ioctl for device"},
         "Error: Failed to enable raw mode\n\nCaused by:\n    Inappropriate ioctl for device\n"},
        {Error{"outer", "line one\nline two"}, "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {Error{"a", "b", "c\nd"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n"},
        {Error{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
         "Error: 0\n\nCaused by:\n    0: 1\n    1: 2\n    2: 3\n    3: 4\n    4: 5\n    5: 6\n"
         "    6: 7\n    7: 8\n    8: 9\n    9: 10\n   10: 11\n"},
    };
    for (const auto& [error, report] : cases) {
        EXPECT_EQ(error_report(error), report);
    }
}

TEST(ErrorReport, ShowsControlCharactersAsQuestionMarks)
{
    EXPECT_EQ(error_report(Error{"bad \x1b[2J", "tab\tstays, bell\x07 and \xC2\x9B go"}),
              "Error: bad ?[2J\n\nCaused by:\n    tab\tstays, bell? and ?? go\n");
}

} // namespace
} // namespace pelloran_tui
