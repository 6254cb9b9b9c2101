// The texts a user sees for the tunnel's failure states (window and CLI alike).
#pragma once

inline const char *vpn_state_message(int state) {
    switch (state) {
    case -1: return "Device offline! Waiting for reconnection!";
    case -3: return "Connection timeout! Waiting for reconnection!";
    case -4: return "Connection closed by remote peer!";
    case -6: return "Server did not respond! ";
    case -8: return "Remote peer did not respond! ";
    case -9: return "Connection limit by remote peer! ";
    case -10: return "Username or password incorrect!";
    case -11: return "Not allow duplicate connection!";
    default: return "Connection failed!";
    }
}

// States after which the client stops instead of waiting for the tunnel's retry.
inline bool vpn_state_is_final(int state) { return state == -10 || state == -11; }
