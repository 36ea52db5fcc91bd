// Sending a child process's output to a runner call's console.
#ifndef TAVRIN_CORE_CONSOLE_OUTPUT_H_
#define TAVRIN_CORE_CONSOLE_OUTPUT_H_

#include "src/core/job.h"
#include "src/util/subprocess.h"

namespace tavrin::core {

// Sets `options` so that the child's stdout and stderr go to `console` as
// they come (RunSubprocess keeps only the last 4 KiB of each for error
// messages) and the console's cancel token stops the child. `console` must
// outlive the RunSubprocess call. Other options are left as they are.
void StreamToConsole(const Console& console, SubprocessOptions& options);

}  // namespace tavrin::core

#endif  // TAVRIN_CORE_CONSOLE_OUTPUT_H_
