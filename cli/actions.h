// The actions behind the command line's switches. Each logs its own output;
// the help text is logged by the dispatcher when one reports a malformed command.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace qv {

// What an action made of the command: it did what was asked; it failed and
// logged why (with LogMainFailure); the command was malformed and the
// dispatcher shows the help text.
enum class ActionResult { Done, Failed, ShowHelp };

// -config: the listing, or one variable changed and saved.
ActionResult RunConfigAction(const std::vector<std::string>& args);

// -new, -edit and -delete of the kind named by kindWord (trimmed, lower-cased).
ActionResult RunNewAction(const std::string& kindWord, OptionSet options);
ActionResult RunEditAction(const std::string& kindWord, OptionSet options);
ActionResult RunDeleteAction(const std::string& kindWord, const OptionSet& options);

// -start: servers started (some items listen), or the failure's exit code.
// The signal handlers are in place before the folder is claimed: a stop
// or reload requested while the items start is taken by the main loop.
CommandOutcome RunStartAction();

}  // namespace qv
