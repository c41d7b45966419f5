/*
 * Maps an alert kind to fixed display values through two independent constexpr switches that share
 * no state, so a new kind needs a case in both.
 */
#pragma once

// What the alert table shows for each kind of alert: its name and its one-letter code.

#include <string_view>

#include "quorvalin_common/alert_enums.hpp"

namespace pelloran_core {

constexpr std::string_view alert_type_display_name(quorvalin_common::AlertType type) noexcept
{
    using quorvalin_common::AlertType;
    // With no default label, a compiler that warns about unhandled enumerators can point out a
    // kind missing here.
    switch (type) {
    case AlertType::HodBreak: return "HOD Break";
    case AlertType::LodBreak: return "LOD Break";
    case AlertType::VolumeAcceleration: return "Volume Accel";
    case AlertType::TopReversal: return "Top Reversal";
    case AlertType::BottomReversal: return "Bottom Reversal";
    case AlertType::Squeeze: return "Squeeze";
    case AlertType::MicroSqueeze: return "Micro Squeeze";
    case AlertType::OpenMomentum: return "Open Momentum";
    case AlertType::FadeEntry: return "Fade Entry";
    case AlertType::HodReversal: return "HOD Reversal";
    case AlertType::LodBounce: return "LOD Bounce";
    }
    // Reached only for a value that matches no case; the result is then empty, not an error.
    return "";
}

constexpr char32_t alert_type_letter(quorvalin_common::AlertType type) noexcept
{
    using quorvalin_common::AlertType;
    switch (type) {
    case AlertType::HodBreak: return U'H';
    case AlertType::LodBreak: return U'L';
    case AlertType::VolumeAcceleration: return U'V';
    case AlertType::TopReversal: return U'T';
    case AlertType::BottomReversal: return U'B';
    case AlertType::Squeeze: return U'S';
    case AlertType::MicroSqueeze: return U'M';
    case AlertType::OpenMomentum: return U'O';
    case AlertType::FadeEntry: return U'F';
    // H, L and B are already taken, so HodReversal gives R and LodBounce D; all eleven letters
    // differ, and a duplicate would make two kinds indistinguishable by code.
    case AlertType::HodReversal: return U'R';
    case AlertType::LodBounce: return U'D';
    }
    return U'?';
}

} // namespace pelloran_core
