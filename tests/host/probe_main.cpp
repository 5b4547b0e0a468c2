// The host serving the probe page instead of the product page.
#include "quor/context/embedded_assets.hpp"
#include "quor/lib/host.hpp"

namespace quor::testing {
std::shared_ptr<const quor::context::EmbeddedAssetTable> probe_assets();
}

int main(int argc, char** argv) {
  shell::set_process_args(argc, argv);
  return quor::lib::run([] { return std::shared_ptr<const shell::AssetSource>(quor::testing::probe_assets()); });
}
