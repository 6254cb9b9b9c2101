// Placeholder until the transport lands; replaced by engine/transport/*.cpp.
#include "../engine.h"

void *transport_pump(void *) {
    while (g_engine.running) wait_us(1000);
    return nullptr;
}
