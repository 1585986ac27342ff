#include "lib/assets.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
  tolvdl::lib::run(argc, argv, tolvdl::lib::embedded_assets());
}
