#pragma once
// The vendor's deployment: the hosts the application talks to and the key that signs its updates.
// Every module and test takes these from here, so one change moves them all.

#include <string_view>

#include "quor/context/build_values.hpp"

namespace quor::context {

// Account, models and media service.
inline constexpr std::string_view kVendorApiHost = "api.plenara.dev";
// Update manifest and package files.
inline constexpr std::string_view kVendorUpdateHost = "updates.plenara.dev";
// Extension catalog and problem reports.
inline constexpr std::string_view kVendorMarketHost = "market.plenara.dev";
// Companion pairing relay.
inline constexpr std::string_view kVendorRelayHost = "relay.plenara.dev";

// Base64 of a minisign public-key file (an untrusted comment naming the key id, then the Ed25519 key).
// Set by the CMake cache variable QUOR_UPDATE_PUBKEY: the product key by default, whose private half is
// kept outside the repository; test builds pass a key of their own.
inline constexpr std::string_view kUpdatePublicKey = build::kUpdatePublicKey;

}  // namespace quor::context
