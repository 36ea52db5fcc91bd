// `tavrin setup batch`: the client hands the command to this program
// (`tavrin-daemon setup batch ...`), which holds the AWS clients, so that
// the client itself stays small. It makes, once per account and region,
// what the batch back end runs jobs on (see src/batch/batch_setup.h), says
// what it found and made, and prints the IAM policy the workstation's
// credentials need to submit jobs.
#ifndef TAVRIN_DAEMON_SETUP_COMMAND_H_
#define TAVRIN_DAEMON_SETUP_COMMAND_H_

namespace tavrin::daemon {

// Runs `setup batch [options]` (argv[0] is "setup"). Credentials, profile
// and endpoints are found as the daemon finds them. Returns the exit code:
// 0 when everything is in place, 1 when a step failed (what was made stays;
// running it again goes on from there), 2 for bad options.
int SetupMain(int argc, char** argv);

}  // namespace tavrin::daemon

#endif  // TAVRIN_DAEMON_SETUP_COMMAND_H_
