/*
 * Keeps ended connections in a fixed table that owns them: connectionFinish() fills a slot, and a
 * flush, the sweep or an eviction empties it through releaseAt().
 */
#include "conn/closing_connections.h"

namespace {

struct Closing {
    Connection* c;    // nullptr = free
    int64_t sinceMs;  // liveness-clock ms when its session ended
};
Closing gClosing[kClosingMax];

void releaseAt(Closing& k) {
    connectionRelease(k.c);
    k.c = nullptr;
}

}  // namespace

void connectionFinish(Connection* c) {
    if (c == nullptr) return;
    // Output is tried once here, so a connection whose bytes all go out now never takes a slot.
    if (!connectionOwes(*c) || connectionFlush(*c) < 0 || !connectionOwes(*c)) {
        connectionRelease(c);
        return;
    }
    Closing* slot = nullptr;
    for (Closing& k : gClosing) {
        if (k.c == nullptr) {
            slot = &k;
            break;
        }
        // Tracks the oldest entry until a free slot overrides it; only a full table leaves an
        // occupied one chosen.
        if (slot == nullptr || k.sinceMs < slot->sinceMs) slot = &k;
    }
    if (slot->c != nullptr) releaseAt(*slot);
    slot->c = c;
    slot->sinceMs = connectionNowMs();
}

int closingConnectionFds(int fds[kClosingMax]) {
    int n = 0;
    for (const Closing& k : gClosing) {
        if (k.c != nullptr) fds[n++] = k.c->fd;
    }
    return n;
}

void flushClosingConnection(int fd) {
    for (Closing& k : gClosing) {
        if (k.c == nullptr || k.c->fd != fd) continue;
        if (connectionFlush(*k.c) < 0 || !connectionOwes(*k.c)) releaseAt(k);
        return;
    }
}

void sweepClosingConnections() {
    const int64_t now = connectionNowMs();
    for (Closing& k : gClosing) {
        // Also catches connections that stopped owing output without a flush from here.
        if (k.c != nullptr && (!connectionOwes(*k.c) || now - k.sinceMs > kClosingMs)) releaseAt(k);
    }
}
