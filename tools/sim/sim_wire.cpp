#include "sim_wire.h"
#include <cstring>

void pkt_start(tsip_pkt* p, uint8_t id)
{
    p->b[0] = id;
    p->len = 1;
}

void put_u8(tsip_pkt* p, uint8_t v)
{
    if (p->len < PKT_MAX) p->b[p->len++] = v;
}

void put_u16(tsip_pkt* p, uint16_t v)
{
    put_u8(p, (uint8_t)(v >> 8));
    put_u8(p, (uint8_t)v);
}

void put_i16(tsip_pkt* p, int16_t v) { put_u16(p, (uint16_t)v); }

void put_u32(tsip_pkt* p, uint32_t v)
{
    put_u16(p, (uint16_t)(v >> 16));
    put_u16(p, (uint16_t)v);
}

void put_single(tsip_pkt* p, float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    put_u32(p, bits);
}

void put_double(tsip_pkt* p, double v)
{
    uint64_t bits;
    memcpy(&bits, &v, 8);
    put_u32(p, (uint32_t)(bits >> 32));
    put_u32(p, (uint32_t)bits);
}

void put_bytes(tsip_pkt* p, const uint8_t* src, int n)
{
    for (int i = 0; i < n; i++) put_u8(p, src[i]);
}

static int stuff(uint8_t* out, int n, uint8_t b)
{
    out[n++] = b;
    if (b == DLE) out[n++] = DLE;
    return n;
}

int pkt_frame(const tsip_pkt* p, uint8_t* out, int data_len, const uint8_t* extra, int extra_len)
{
    int n = 0;
    out[n++] = DLE;
    n = stuff(out, n, p->b[0]);
    if (data_len > p->len - 1) data_len = p->len - 1;
    for (int i = 0; i < data_len; i++) n = stuff(out, n, p->b[1 + i]);
    for (int i = 0; i < extra_len && n < FRAME_MAX - 4; i++) n = stuff(out, n, extra[i]);
    out[n++] = DLE;
    out[n++] = ETX;
    return n;
}

pkt_cursor cursor_of(const uint8_t* data, int len) { return pkt_cursor{data, len, 0, false}; }

uint8_t get_u8(pkt_cursor* c)
{
    if (c->pos >= c->len) {
        c->short_read = true;
        return 0;
    }
    return c->b[c->pos++];
}

uint16_t get_u16(pkt_cursor* c)
{
    uint16_t hi = get_u8(c);
    return (uint16_t)(hi << 8 | get_u8(c));
}

uint32_t get_u32(pkt_cursor* c)
{
    uint32_t hi = get_u16(c);
    return hi << 16 | get_u16(c);
}

float get_single(pkt_cursor* c)
{
    uint32_t bits = get_u32(c);
    float v;
    memcpy(&v, &bits, 4);
    return v;
}

double get_double(pkt_cursor* c)
{
    uint64_t hi = get_u32(c);
    uint64_t bits = hi << 32 | get_u32(c);
    double v;
    memcpy(&v, &bits, 8);
    return v;
}

static void body_byte(cmd_reader* r, uint8_t b)
{
    if (r->len < PKT_MAX)
        r->b[r->len++] = b;
    else
        r->too_long = true;
}

void reader_feed(cmd_reader* r, uint8_t byte, packet_fn on_packet)
{
    switch (r->state) {
    case RD_HUNT:
        if (byte == DLE) r->state = RD_HUNT_DLE;
        return;
    case RD_HUNT_DLE:
        // Outside a packet only DLE and an id begin one; DLE ETX or DLE DLE is line noise.
        if (byte == ETX || byte == DLE) {
            r->state = RD_HUNT;
            return;
        }
        r->len = 0;
        r->too_long = false;
        body_byte(r, byte);
        r->state = RD_BODY;
        return;
    case RD_BODY:
        if (byte == DLE)
            r->state = RD_BODY_DLE;
        else
            body_byte(r, byte);
        return;
    case RD_BODY_DLE:
        if (byte == DLE) {
            body_byte(r, DLE);
            r->state = RD_BODY;
        } else if (byte == ETX) {
            on_packet(r->b, r->len, !r->too_long);
            r->state = RD_HUNT;
        } else {
            // A new packet start inside a packet: the first one was broken off.
            on_packet(r->b, r->len, false);
            r->len = 0;
            r->too_long = false;
            body_byte(r, byte);
            r->state = RD_BODY;
        }
        return;
    }
}
