// install_update as a program of its own, so that a test can replace this program's file while
// it runs. Arguments: the service base, a work folder, the update key. It says "ready", waits for
// a line on standard input, runs install_update with the real look-up of its own path (only the
// script start is recorded instead of done) and prints the answer.
#include <iostream>
#include <string>

#include "commands/update_commands.hpp"
#include "support/command_text.hpp"
#include "support/fake_shell.hpp"
#include "update_fixture.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path folder = argv[2];
  auto state = tolvdl::testing::update_state(argv[1], folder);
  tolvdl::commands::InstallHooks hooks;
  hooks.public_key = argv[3];
  hooks.start_script = [](const std::filesystem::path& script) -> std::expected<void, std::string> {
    std::cout << "started " << script.string() << "\n";
    return {};
  };
  std::cout << "ready" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  tolvdl::testing::FakeShell shell;
  std::cout << tolvdl::testing::shown(
                   tolvdl::commands::install_update(shell, *state.profile, hooks))
            << std::endl;
  return 0;
}
