// A TCP forwarder on loopback in front of the store that makes it remote: it
// holds every byte for half a round trip in each direction and sends it on
// when its time has come, with no limit on bandwidth; the first bytes of a new
// connection wait one round trip more, as a TCP handshake would make them. It
// forwards bytes only, so TLS runs end to end between the client and the
// store, and a client connects to the proxy's port with the store's
// certificate for 127.0.0.1.
#pragma once

#include <string>

#include "bench_support.h"

namespace bench {

class DelayProxy {
public:
    // Serves in a child process of its own until stop(); false with the
    // reason in error.
    bool start(unsigned short target, double roundTripMs, std::string& error);
    void stop() { process_.stop(); }
    unsigned short port() const { return port_; }

private:
    ChildProcess process_;
    unsigned short port_ = 0;
};

}  // namespace bench
