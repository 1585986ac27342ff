#pragma once
// The commands of the link scheme's registration: its state, registering and removing it. All
// three answer the fresh state; registering and removing also record the user's choice in
// protocol_dismissed.
#include "commands/command.hpp"
#include "protocol/registration.hpp"
#include "store/profile.hpp"

namespace tolvdl::commands {

// The state of the registration for the program (this executable unless a test names another);
// a program path that cannot be named reads as the empty text. Never fails.
protocol::ProtocolStatus protocol_status(
    const store::Profile& profile,
    const protocol::ProgramPath& program = protocol::current_executable());

// protocol_status as the command's answer.
CommandResult protocol_status_answer(
    const store::Profile& profile,
    const protocol::ProgramPath& program = protocol::current_executable());

// Registers the scheme for the program, sets protocol_dismissed to false (a failed save is only
// logged) and answers the fresh status; a failing step rejects with its text and leaves the
// setting as it was.
CommandResult register_protocol(
    store::Profile& profile, const protocol::ProgramPath& program = protocol::current_executable());

// Removes the registration ("协议键本来就不存在，无需注销" is logged when there was none), sets
// protocol_dismissed to true and answers the fresh status.
CommandResult unregister_protocol(
    store::Profile& profile, const protocol::ProgramPath& program = protocol::current_executable());

}  // namespace tolvdl::commands
