#pragma once
// The asset table generated from tests/fixture/page with tests/fixture/bridge.js as the shell's script.

#include <memory>

#include "quor/context/embedded_assets.hpp"

namespace quor::context::fixtures {
std::shared_ptr<const EmbeddedAssetTable> fixture_assets();
}
