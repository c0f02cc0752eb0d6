// The headless front end of Brisel_Client: what the program runs with --headless (or always,
// in a build without Qt).
#pragma once

#include <string>
#include <vector>

#include "common/wire/datagram_sender.h"

namespace brisel::console {

// The --stun HOST:PORT options taken out of the command line: the servers in the order given,
// the other arguments (argv[0] first) for the flags, and the first error ("--stun needs
// HOST:PORT", "--stun: bad server 'X'"), empty when none.
struct StunArguments {
    std::vector<UdpEndpoint> servers;
    std::string siteKeyFile;  // --site-key-file PATH (empty: none)
    std::vector<const char*> rest;
    std::string error;
};
StunArguments takeStunArguments(int argc, const char* const* argv);

// Runs the client dialog with the line console on stdin/stdout until Exit, the end of input,
// SIGINT or SIGTERM (the close box); returns 0. The `nat` command asks stunServers from the PC.
// siteKeyFile: a file with the site's key, taken (and kept) at the start; an unreadable file
// or one without a key is an error printed before "ready", and the site goes on without it.
int runClientConsole(const std::vector<UdpEndpoint>& stunServers = {},
                     const std::string& siteKeyFile = {});

}  // namespace brisel::console
