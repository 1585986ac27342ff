/*
 * Hands the command line and embedded assets to run; when that returns, the exit status is 0.
 */
#include "app/run.hpp"
#include "base/assets.hpp"

int main(int argc, char** argv) {
  tolvdl::app::run(argc, argv, tolvdl::base::embedded_assets());
}
