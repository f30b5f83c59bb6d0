#pragma once
// The application's identity, fixed at build time.
#include <string_view>

#ifndef ZBC_VERSION
#define ZBC_VERSION "0.8.2"
#endif

namespace zbc::identity {

inline constexpr std::string_view product = "Zelk Bridge Connect";
inline constexpr std::string_view package = "zelk-bridge-connect";
inline constexpr std::string_view description =
    "Zelk Bridge Connect \xE2\x80\x94 reach a Head Office's database through Zelk Bridge";
inline constexpr std::string_view version = ZBC_VERSION;
// Also names the data folder.
inline constexpr std::string_view app_id = "com.zelk.bridge-connect";

}  // namespace zbc::identity
