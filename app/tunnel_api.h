// The tunnel as the windows see it. The program uses the real tunnel (vpn.h);
// tests put a fake behind the same interface.
#pragma once

#include <cstdint>
#include <memory>

#include "vpn.h"

class TunnelApi {
public:
    virtual ~TunnelApi() = default;
    // 0 started; -2 already started; -1 no TAP device.
    virtual int start(const char *host, uint16_t port) = 0;
    // 0 accepted; -1 not started; -2 a gateway is already set.
    virtual int connect(const char *sn, const char *user, const char *password) = 0;
    virtual void set_default_route(int on) = 0;
    virtual int state() = 0;
    // 0 filled; -1 otherwise.
    virtual int info(TunnelInfo *info) = 0;
    virtual void disconnect() = 0;
    virtual void shutdown() = 0;
};

// The tunnel this build has: vpn_* when the tunnel library is linked, else
// one that never finds a TAP device.
std::unique_ptr<TunnelApi> tunnel_default();
