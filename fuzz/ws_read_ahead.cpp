// Fuzzes the WebSocket session's read-ahead, the frame-header reading under Beast that decides
// whether the next message is already whole.
// - The first two bytes say where the server's bytes are cut in two reads, the third whether
//   the server accepts the upgrade (its frames are then the rest of the input) or answers with
//   the rest of the input as its whole HTTP response.
// - Read through the read-ahead, the stream must read exactly the messages and end with exactly
//   the error it reads without it, and a message the read-ahead called whole must read without
//   a wait (`Readings::agree`).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "ws_read_ahead_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const std::size_t cut = (std::size_t{data[0]} << 8) | data[1];
    const bool accepts = (data[2] & 1) == 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::optional<std::string> refusal;
    if (!accepts) {
        refusal = rest;
    }
    // A small limit, so that messages over it are common.
    const auto r =
        pelloran_test::ws_read_ahead::read_both(refusal, accepts ? rest : std::string(), cut, 4096);
    if (!r.agree()) {
        std::abort();
    }
    return 0;
}
