// Stand-in for builds without the tunnel library: it behaves like a machine
// without a TAP device, so the window says so and stays usable.
#include "tunnel_api.h"

namespace {
class NoTunnel final : public TunnelApi {
public:
    int start(const char *, uint16_t) override { return -1; }
    int connect(const char *, const char *, const char *) override { return -1; }
    void set_default_route(int) override {}
    int state() override { return VPN_NOT_STARTED; }
    int info(TunnelInfo *) override { return -1; }
    void disconnect() override {}
    void shutdown() override {}
};
}  // namespace

std::unique_ptr<TunnelApi> tunnel_default()
{
    return std::make_unique<NoTunnel>();
}
