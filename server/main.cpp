// pelvo-rendezvous: the self-hosted rendezvous service engines register with,
// keep alive at, probe their NAT through and meet their far peers by.
#include "runtime.h"
#include "service.h"

int main(int argc, char **argv) {
    runtime_reserve_std_fds();
    static ServiceConfig cfg;
    int r = options_parse(argc, argv, &cfg);
    if (r != 0) return r > 0 ? 0 : 2;
    return service_run(cfg);
}
