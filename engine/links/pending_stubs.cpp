// Placeholders until the link table lands; replaced by engine/links/*.cpp.
#include "../engine.h"

void *peer_receiver(void *) {
    while (g_engine.running) wait_us(20000);
    return nullptr;
}
int link_tick() { return 0; }
void links_free_all() {}
void on_link_notice(const uint8_t *, const char *) {}
void on_link_answer(const uint8_t *, const char *) {}
