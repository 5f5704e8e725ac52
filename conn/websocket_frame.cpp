/*
 * Decodes the client's masked WebSocket frames piece by piece and builds the headers of the
 * server's unmasked ones. The decoder state lives in WsDecoder, so a frame may be split anywhere
 * between calls: header bytes gather there until complete, then payload is unmasked straight into
 * the output. One decode call runs through as many frames as it can, stopping when input or output
 * space runs out, or at a ping, a close or an error. The caller resumes from the consumed count.
 */
#include "conn/websocket_frame.h"

#include <cstring>

namespace {

bool isControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

WsStep stop(size_t consumed, size_t produced, WsEvent event, uint16_t code) {
    return WsStep{consumed, produced, event, code, nullptr, 0};
}

// The header's length once its first two bytes are known.
size_t headerLength(const uint8_t* h) {
    uint8_t len7 = h[1] & 0x7F;
    // The last 4 bytes are the mask key, which checkStart has already required. A 7-bit length of
    // 126 gives 2 + 2 + 4 = 8, and 127 gives 14.
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
}

// Checks what the first two header bytes say; 0 when they are acceptable.
uint16_t checkStart(const WsDecoder& d, const uint8_t* h) {
    const uint8_t opcode = h[0] & 0x0F;
    const bool fin = (h[0] & 0x80) != 0;
    // The three reserved bits belong to extensions, and none is handled here.
    if ((h[0] & 0x70) != 0) return kWsCloseProtocolError;
    if ((h[1] & 0x80) == 0) return kWsCloseProtocolError;  // clients must mask
    switch (opcode) {
    case kWsContinuation:
        if (d.inMessage == 0) return kWsCloseProtocolError;
        break;
    case kWsText:
    case kWsBinary:
        if (d.inMessage != 0) return kWsCloseProtocolError;
        break;
    case kWsClose:
    case kWsPing:
    case kWsPong:
        // Control frames may not be fragmented. This length check is also the only bound on what
        // wsDecode writes into d->control.
        if (!fin || (h[1] & 0x7F) > kWsMaxControlPayload) return kWsCloseProtocolError;
        break;
    default:
        return kWsCloseProtocolError;
    }
    return 0;
}

// The close codes a peer may send (RFC 6455 7.4): those defined for use in
// a close frame, and the ranges for libraries and applications.
bool validCloseCode(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        size_t len;
        uint32_t min, cp;
        if (b < 0x80) {
            i++;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, min = 0x80, cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, min = 0x800, cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, min = 0x10000, cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // The bytes E2 82 AC build 0x20AC and pass; C0 80 builds 0, below the two-byte minimum of
        // 0x80, and is refused as overlong.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

WsStep wsDecode(WsDecoder* d, const uint8_t* in, size_t n, uint8_t* out, size_t outCap, size_t maxFrame) {
    size_t at = 0;
    size_t produced = 0;
    for (;;) {
        if (d->inPayload == 0) {
            // Collects the header, checking each part as soon as it is there.
            while (at < n) {
                d->header[d->headerLen++] = in[at++];
                if (d->headerLen == 2) {
                    uint16_t code = checkStart(*d, d->header);
                    if (code != 0) return stop(at, produced, WsEvent::kError, code);
                }
                if (d->headerLen >= 2 && d->headerLen == headerLength(d->header)) break;
            }
            // Input ended inside the header: the bytes kept in d->header count as consumed, and
            // the next call continues after them.
            if (d->headerLen < 2 || d->headerLen < headerLength(d->header)) return stop(at, produced, WsEvent::kNone, 0);
            const uint8_t* h = d->header;
            uint64_t len = h[1] & 0x7F;
            size_t p = 2;
            if (len == 126) {
                len = uint64_t(h[2]) << 8 | h[3];
                p = 4;
            } else if (len == 127) {
                if ((h[2] & 0x80) != 0) return stop(at, produced, WsEvent::kError, kWsCloseProtocolError);
                len = 0;
                for (int i = 0; i < 8; i++) len = len << 8 | h[2 + i];
                p = 10;
            }
            // Refused from the header alone, before any payload is taken. The limit is per frame,
            // not per message.
            if (len > maxFrame) return stop(at, produced, WsEvent::kError, kWsCloseTooBig);
            d->opcode = h[0] & 0x0F;
            d->fin = (h[0] & 0x80) != 0 ? 1 : 0;
            memcpy(d->mask, h + p, 4);
            d->maskAt = 0;
            d->payloadLeft = len;
            d->controlLen = 0;
            d->inPayload = 1;
            d->headerLen = 0;
            // A close body is empty or starts with a two-byte code, so one byte cannot be valid.
            if (d->opcode == kWsClose && len == 1) return stop(at, produced, WsEvent::kError, kWsCloseProtocolError);
        }
        // The payload, unmasked as it comes.
        const bool control = isControl(d->opcode);
        while (d->payloadLeft > 0 && at < n) {
            uint8_t b = in[at] ^ d->mask[d->maskAt];
            if (control) {
                d->control[d->controlLen++] = b;
            } else if (d->opcode != kWsPong) {
                // Checked before the byte is counted, so it stays unconsumed and the mask position
                // still matches it when the caller returns with more room.
                if (produced == outCap) return stop(at, produced, WsEvent::kNone, 0);
                out[produced++] = b;
            }
            d->maskAt = uint8_t((d->maskAt + 1) & 3);
            d->payloadLeft--;
            at++;
        }
        if (d->payloadLeft > 0) return stop(at, produced, WsEvent::kNone, 0);
        // The frame is complete.
        d->inPayload = 0;
        if (!control) {
            // Only data frames touch inMessage, so a ping or pong between two fragments leaves the
            // message open.
            d->inMessage = d->fin != 0 ? 0 : 1;
        } else if (d->opcode == kWsPing) {
            WsStep s = stop(at, produced, WsEvent::kPing, 0);
            // Points into the decoder, so it must be used before a later control frame overwrites
            // it.
            s.payload = d->control;
            s.payloadLen = d->controlLen;
            return s;
        } else if (d->opcode == kWsClose) {
            // The code is big-endian: 0x03 0xE8 is 1000.
            uint16_t code = d->controlLen >= 2 ? uint16_t(d->control[0] << 8 | d->control[1]) : kWsCloseNoCode;
            if (d->controlLen >= 2 && (!validCloseCode(code) || !validUtf8(d->control + 2, d->controlLen - 2u))) {
                return stop(at, produced, WsEvent::kError, kWsCloseProtocolError);
            }
            return stop(at, produced, WsEvent::kClose, code);
        }
        if (at == n) return stop(at, produced, WsEvent::kNone, 0);
    }
}

// Always sets FIN and leaves the mask bit clear. A payload of 300 gives length bytes 126, 1, 44
// and returns 4.
size_t wsFrameHeader(uint8_t opcode, uint64_t payloadLen, uint8_t out[10]) {
    out[0] = uint8_t(0x80 | (opcode & 0x0F));
    if (payloadLen < 126) {
        out[1] = uint8_t(payloadLen);
        return 2;
    }
    if (payloadLen < 65536) {
        out[1] = 126;
        out[2] = uint8_t(payloadLen >> 8);
        out[3] = uint8_t(payloadLen);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; i++) out[2 + i] = uint8_t(payloadLen >> (56 - 8 * i));
    return 10;
}

// Header plus payload of an unmasked frame whose payload is under 65536 bytes: length bytes 126,
// 1, 44 give 4 + 300 = 304.
size_t wsServerFrameLength(const uint8_t head[4]) {
    const size_t len7 = head[1] & 0x7F;
    if (len7 < 126) return 2 + len7;
    return 4 + (size_t(head[2]) << 8 | head[3]);
}
