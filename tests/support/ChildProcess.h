#pragma once
// Server programs that tests run as children of their own (slapd, dnsmasq): started with their
// output appended to a log, waited for until they serve, and stopped.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Starts `args` (args[0] is the program's path) with standard output and error appended to
// `log`; answers its process id, or -1.
pid_t spawnChild(const std::vector<std::string>& args, const std::string& log);

// Starts a server and asks `ready` every 10 ms until it answers true: answers the process id.
// -1 when it could not be started, ended by itself (it cannot listen), or was not ready within
// `limitSeconds` (it is killed then).
pid_t startChildServer(const std::vector<std::string>& args, const std::string& log,
                       const std::function<bool()>& ready, double limitSeconds);

// Asks the child to end (SIGTERM) and waits for it; after `limitSeconds` it is killed.
void stopChild(pid_t pid, double limitSeconds);
