/*
 * Stores the process arguments, then hands run() the function that supplies the embedded assets.
 */
#include "quor/context/embedded_assets.hpp"
#include "quor/lib/host.hpp"

namespace {
std::shared_ptr<const shell::AssetSource> product_assets() { return quor::context::embedded_assets(); }
}  // namespace

int main(int argc, char** argv) {
  shell::set_process_args(argc, argv);
  return quor::lib::run(product_assets);
}
