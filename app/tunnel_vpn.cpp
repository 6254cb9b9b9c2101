// The real tunnel behind TunnelApi.
#include "tunnel_api.h"

namespace {
// Each method forwards to the vpn_ function of the same name and passes its result back unchanged,
// so the return codes on TunnelApi are the library's own.
class VpnTunnel final : public TunnelApi {
public:
    int start(const char *host, uint16_t port) override { return vpn_start(host, port); }
    int connect(const char *sn, const char *user, const char *password) override
    {
        return vpn_connect(sn, user, password);
    }
    void set_default_route(int on) override { vpn_set_default_route(on); }
    int state() override { return vpn_state(); }
    int info(TunnelInfo *info) override { return vpn_info(info); }
    void disconnect() override { vpn_disconnect(); }
    void shutdown() override { vpn_shutdown(); }
};
}  // namespace

// Hands out the library-backed tunnel; NoTunnel is the other definition of this function.
std::unique_ptr<TunnelApi> tunnel_default()
{
    return std::make_unique<VpnTunnel>();
}
