#pragma once

// The four closed enumerations of the alert records. Their numbers are the order of the tables
// the upstream pipeline publishes: the details tag may be written as that number, and tiers
// compare by it (a lower number is the higher tier). There is no catch-all value: a text that
// is not a member is an error wherever it is read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvalin_common {

enum class AlertType : std::uint8_t {
    HodBreak = 0,
    LodBreak = 1,
    VolumeAcceleration = 2,
    TopReversal = 3,
    BottomReversal = 4,
    Squeeze = 5,
    MicroSqueeze = 6,
    OpenMomentum = 7,
    FadeEntry = 8,
    HodReversal = 9,
    LodBounce = 10,
};

enum class TradingSession : std::uint8_t {
    Premarket = 0,
    Regular = 1,
    Afterhours = 2,
    Unknown = 3, // a value the sender writes, not what an unreadable text becomes
};

// A is the highest tier: `tier <= QualityTier::B` means "B or better".
enum class QualityTier : std::uint8_t {
    A = 0,
    B = 1,
    C = 2,
};

enum class TradeRecommendation : std::uint8_t {
    Take = 0,
    Caution = 1,
    Pass = 2,
};

// The JSON texts of each enumeration, in value order, and the list that the "unknown variant"
// message quotes after "expected ".
template <class E>
struct EnumNames;

template <>
struct EnumNames<AlertType> {
    static constexpr std::array<std::string_view, 11> names{
        "hod_break",     "lod_break",     "volume_acceleration", "top_reversal", "bottom_reversal", "squeeze",
        "micro_squeeze", "open_momentum", "fade_entry",          "hod_reversal", "lod_bounce"};
    static constexpr std::string_view expected =
        "one of `hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, "
        "`bottom_reversal`, `squeeze`, `micro_squeeze`, `open_momentum`, `fade_entry`, "
        "`hod_reversal`, `lod_bounce`";
};

template <>
struct EnumNames<TradingSession> {
    static constexpr std::array<std::string_view, 4> names{"premarket", "regular", "afterhours", "unknown"};
    static constexpr std::string_view expected = "one of `premarket`, `regular`, `afterhours`, `unknown`";
};

template <>
struct EnumNames<QualityTier> {
    static constexpr std::array<std::string_view, 3> names{"A", "B", "C"};
    static constexpr std::string_view expected = "one of `A`, `B`, `C`";
};

template <>
struct EnumNames<TradeRecommendation> {
    static constexpr std::array<std::string_view, 3> names{"TAKE", "CAUTION", "PASS"};
    static constexpr std::string_view expected = "one of `TAKE`, `CAUTION`, `PASS`";
};

template <class E>
inline constexpr std::size_t enum_count = EnumNames<E>::names.size();

// The JSON text of a value.
template <class E>
constexpr std::string_view enum_name(E value) noexcept
{
    return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

// The value whose JSON text is exactly `text` (byte for byte: no case folding, no trimming).
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view text) noexcept
{
    const auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

// The value with number `index` in its table, if there is one.
template <class E>
constexpr std::optional<E> enum_from_index(std::uint64_t index) noexcept
{
    if (index < enum_count<E>) {
        return static_cast<E>(index);
    }
    return std::nullopt;
}

constexpr std::string_view quality_tier_name(QualityTier v) noexcept
{
    return enum_name(v);
}

} // namespace quorvalin_common
