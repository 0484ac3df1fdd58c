// Which receiver of the TSIP timing family is on the line, and what that changes.
#include "receiver/model.h"
#include "receiver/changes.h"
#include "frame/settings.h"
#include "link/framing.h"
#include "receiver/rcvr_state.h"
#include <cstdio>
#include <cstring>

// Minor-alarm bits 0 (oscillator age), 4 (undisciplined) and 10 (EEPROM) belong to the
// oscillator models; the Resolution family uses the others.
static const uint16_t RES_MINOR = 0xFBEE;

const model_traits model_table[MODEL_COUNT] = {
    {"thunderbolt", "Thunderbolt", 0, 1, 1, 0x001F, 0xFFFF, 0, 0, 0},
    {"tbolt-e", "ThunderBolt E", 3007, 1, 1, 0x0010, 0xFFFF, 0, 0, 0},
    {"res-t", "Resolution T", 3002, 0, 0, 0x0000, RES_MINOR, 1, 1, 0},
    {"res-smt", "Resolution SMT", 3009, 0, 0, 0x0000, RES_MINOR, 1, 1, 0},
    {"res-smt360", "RES SMT 360", 3023, 0, 0, 0x0000, RES_MINOR, 1, 1, 0},
    {"icm-smt360", "ICM SMT 360", 3026, 0, 1, 0x0000, RES_MINOR, 1, 1, 1},
    {"smtx", "Resolution SMTx", 3017, 0, 0, 0x0000, RES_MINOR, 1, 1, 0},
    // Their identity reports say Resolution family, nothing more: its common meaning.
    {"res-3031", "Resolution 3031", 3031, 0, 0, 0x0000, RES_MINOR, 1, 1, 0},
    {"res-3100", "Resolution 3100", 3100, 0, 0, 0x0000, RES_MINOR, 1, 1, 0},
};

int rcvr_model;
int model_given = -1;
uint16_t model_hw_code;
int model_reported = -1;
uint8_t model_conflict_said;
float clock_bias_ns, bias_rate_ppb, quant_error_ns;
uint32_t dac_value;
firmware_ident fw_ident;
uint8_t quant_reported;
int series_fed = -1;
uint32_t series_restarts;
uint32_t refused_requests;
uint8_t refused_shown;

int model_by_option(const char* name)
{
    if (!strcmp(name, "auto")) return -1;
    for (int k = 0; k < MODEL_COUNT; k++)
        if (!strcmp(name, model_table[k].option)) return k;
    return -2;
}

void model_note(const char* text)
{
    tell(CHANGE_MODEL_NOTE, 0, text);
}

static void recount_refusals();

void model_set(int kind)
{
    if (kind < 0 || kind >= MODEL_COUNT || kind == rcvr_model) return;
    int was = rcvr_model;
    rcvr_model = kind;
    framing_for_model(model().odd_parity != 0);
    // Graphs of fields the model does not report stay off; an oscillator gets its graph back.
    if (!model().oscillator) graph_dac = 0;
    else if (!model_table[was].oscillator) graph_dac = 1;
    quant_reported = 0;
    // Answers to what was sent before the model was told are counted by the new model.
    recount_refusals();
    tell(CHANGE_MODEL);
}

// What the identity reports say: kept unless --receiver gave a model, which wins.
static void reported(int kind)
{
    model_reported = kind;
    if (model_given < 0) {
        model_set(kind);
        return;
    }
    if (kind != model_given && !model_conflict_said) {
        model_conflict_said = 1;
        char text[40];
        snprintf(text, sizeof text, "Receiver says %s", model_table[kind].name);
        model_note(text);
    }
}

void model_hw_code_seen(uint16_t code)
{
    model_hw_code = code;
    for (int k = 1; k < MODEL_COUNT; k++) {
        if (model_table[k].hw_code == code) {
            reported(k);
            return;
        }
    }
    // A code not in the table: the Thunderbolt's meaning (also after a reconnect brought
    // another receiver); the Ser line shows the code.
    model_reported = -1;
    if (model_given < 0) model_set(MODEL_THUNDERBOLT);
}

void model_machine_id_seen(uint8_t id)
{
    if (model_hw_code) return; // the hardware code is the better witness
    // 0x96 is shared by the ThunderBolt E and other receivers, so it decides nothing.
    if (id == 0x01)
        reported(MODEL_RES_SMT360);
    else if (id == 0x00)
        reported(MODEL_SMTX);
}

uint32_t refused_expected;

// Packets the receiver refused, by id and second byte (-1 none).
static const int REFUSALS_MAX = 32;
static struct {
    uint8_t id;
    int16_t sub;
    uint32_t count;
} refusals[REFUSALS_MAX];
static int refusals_n;

// Requests that drive or ask an oscillator, or its disciplining, which the model lacks.
static bool model_lacks(uint8_t id, int sub)
{
    if (id != 0x8E) return false;
    const model_traits& m = model();
    if (!m.oscillator && (sub == 0xA0 || sub == 0xA1 || sub == 0xA8)) return true;
    return !m.discipline && sub == 0xA3;
}

bool model_refuses(uint8_t id, int sub)
{
    if (!model_other()) return false;
    if (model_lacks(id, sub)) return true;
    for (int k = 0; k < refusals_n; k++)
        if (refusals[k].id == id && refusals[k].sub == sub) return true;
    return false;
}

void model_forget_refusals()
{
    refusals_n = 0;
    refused_requests = refused_expected = 0;
    refused_shown = 0;
}

// A new model: refusals it explains are no longer the receiver's faults.
static void recount_refusals()
{
    refused_requests = refused_expected = 0;
    for (int k = 0; k < refusals_n; k++) {
        if (model_other() && model_lacks(refusals[k].id, refusals[k].sub))
            refused_expected += refusals[k].count;
        else
            refused_requests += refusals[k].count;
    }
    refused_shown = 0;
}

void model_refused(uint8_t id, int sub)
{
    int k = 0;
    while (k < refusals_n && !(refusals[k].id == id && refusals[k].sub == sub)) k++;
    if (k == refusals_n && refusals_n < REFUSALS_MAX) refusals[refusals_n++] = {id, (int16_t)sub, 0};
    if (k < refusals_n) refusals[k].count++;
    if (model_other() && model_lacks(id, sub)) {
        refused_expected++;
        return;
    }
    refused_requests++;
    if (refused_shown || !model_other()) return;
    refused_shown = 1;
    char text[40];
    if (sub >= 0 && (id == 0x8E || id == 0x1C || id == 0xBB))
        snprintf(text, sizeof text, "Rcvr refused %02X-%02X", id, sub);
    else
        snprintf(text, sizeof text, "Rcvr refused %02X", id);
    model_note(text);
}

bool model_key_allowed(int key, int second)
{
    const model_traits& m = model();
    bool ok = true;
    switch (key) {
    case 'd': ok = m.discipline && (second != 's' || m.oscillator); break;
    case 'h':
    case 'j': ok = m.discipline; break;
    case '&':
    case '^': ok = m.oscillator; break;
    default: break;
    }
    if (!ok) model_note("not available on this receiver");
    return ok;
}

const char* pps_series_label() { return model().clock_bias && !quant_reported ? "BIAS" : "PPS"; }
int series_kind_now()
{
    if (!model().clock_bias) return SERIES_OFFSETS;
    return quant_reported ? SERIES_QUANT : SERIES_BIAS;
}

const char* osc_series_label() { return model().clock_bias ? "RATE" : "OSC"; }

int sat_prn_last() { return model_other() ? SAT_SLOTS - 1 : 32; }

uint8_t gnss_of_prn(int prn)
{
    if (prn >= 33 && prn <= 54) return 9;
    if (prn >= 65 && prn <= 96) return 1;
    if (prn >= 97 && prn <= 133) return 3;
    if (prn >= 201 && prn <= 237) return 2;
    if (prn == 183 || prn == 192 || prn == 193 || prn == 200) return 5;
    return 0;
}

char gnss_letter(uint8_t gnss)
{
    switch (gnss) {
    case 0: return 'G';
    case 1: return 'R';
    case 2: return 'C';
    case 3: return 'E';
    case 5: return 'J';
    case 9: return 'S';
    default: return '?';
    }
}

void reset_model()
{
    rcvr_model = MODEL_THUNDERBOLT;
    model_given = -1;
    model_hw_code = 0;
    model_reported = -1;
    model_conflict_said = 0;
    clock_bias_ns = bias_rate_ppb = quant_error_ns = 0.0f;
    dac_value = 0;
    memset(&fw_ident, 0, sizeof fw_ident);
    quant_reported = 0;
    refused_requests = 0;
    refused_shown = 0;
    refused_expected = 0;
    refusals_n = 0;
    series_fed = -1;
    series_restarts = 0;
}
