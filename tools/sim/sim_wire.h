// TSIP on the simulator's side of the line: report packets built field by field
// (most significant byte first), framed with DLE stuffing, and the reader that takes
// the console's command packets apart again. Independent of the console's codec.
#pragma once
#include <cstdint>

const uint8_t DLE = 0x10;
const uint8_t ETX = 0x03;
const int PKT_MAX = 600;        // bytes of id and data in one packet
const int FRAME_MAX = 2 * PKT_MAX + 4;

// One packet before framing: b[0] is the id, the data follow.
struct tsip_pkt {
    uint8_t b[PKT_MAX];
    int len;
};

void pkt_start(tsip_pkt* p, uint8_t id);
void put_u8(tsip_pkt* p, uint8_t v);
void put_u16(tsip_pkt* p, uint16_t v);
void put_i16(tsip_pkt* p, int16_t v);
void put_u32(tsip_pkt* p, uint32_t v);
void put_single(tsip_pkt* p, float v);
void put_double(tsip_pkt* p, double v);
void put_bytes(tsip_pkt* p, const uint8_t* src, int n);

// Writes DLE, the id and data with every DLE doubled, DLE ETX; returns the length.
// `data_len` < p->len - 1 cuts the data short; `extra` data bytes are added before the end.
int pkt_frame(const tsip_pkt* p, uint8_t* out, int data_len, const uint8_t* extra, int extra_len);

// Reads fields of a received packet; past the end every read gives 0 and sets `short_read`.
struct pkt_cursor {
    const uint8_t* b;
    int len, pos;
    bool short_read;
};
pkt_cursor cursor_of(const uint8_t* data, int len);
uint8_t get_u8(pkt_cursor* c);
uint16_t get_u16(pkt_cursor* c);
uint32_t get_u32(pkt_cursor* c);
float get_single(pkt_cursor* c);
double get_double(pkt_cursor* c);

// De-stuffing reader of the console's packets.
enum reader_state { RD_HUNT, RD_HUNT_DLE, RD_BODY, RD_BODY_DLE };
struct cmd_reader {
    reader_state state;
    uint8_t b[PKT_MAX]; // id first, de-stuffed data
    int len;
    bool too_long;
};
// Called with each packet that ended: ok is false when it was broken off by a DLE and
// another id, or was longer than PKT_MAX.
typedef void (*packet_fn)(const uint8_t* b, int len, bool ok);
void reader_feed(cmd_reader* r, uint8_t byte, packet_fn on_packet);
