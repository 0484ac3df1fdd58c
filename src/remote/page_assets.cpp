// The page's style and script, served as /page.css and /page.js.
#include "remote/remote.h"

const char* const status_page_css = R"PAGE(* { box-sizing: border-box; }
body { font-family: sans-serif; margin: 0; padding: 0.5em; background: #f4f6f4; color: #111; }
header { padding: 0.4em 0.6em; border-radius: 4px; background: #dfe9df; margin-bottom: 0.5em; }
body.alarm header { background: #e44; color: #fff; }
body.warning header { background: #f3d54e; }
body.stale header { background: #bbb; }
h1 { font-size: 1.2em; margin: 0; display: inline-block; }
h2 { font-size: 1.05em; margin: 0 0 0.4em 0; }
h3 { font-size: 0.9em; margin: 0.3em 0 0.1em 0; color: #444; font-weight: normal; }
#banner { font-weight: bold; }
#live { font-size: 0.85em; }
#live.silent { color: #c00; font-weight: bold; }
body.alarm #live.silent { color: #fff; }
main { display: grid; grid-template-columns: 1fr; gap: 0.6em; }
section { background: #fff; border-radius: 4px; padding: 0.5em; min-width: 0; }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 0.15em 0.4em; border-bottom: 1px solid #ddd; text-align: left; vertical-align: top; font-size: 0.9em; }
#status th { color: #555; font-weight: normal; width: 38%; }
.value, .devs td, #sats td { font-family: monospace; }
td.bad { color: #c00; font-weight: bold; }
td.warn { color: #a70; font-weight: bold; }
.scroll { overflow: auto; max-height: 24em; }
.tables { display: grid; grid-template-columns: 1fr 1fr; gap: 0.5em; }
#dev_card .tables { grid-template-columns: 1fr; overflow-x: auto; }
.devs td { white-space: nowrap; }
caption { text-align: left; font-weight: bold; font-size: 0.9em; }
.plot { width: 100%; height: 160px; }
#dev_plot { height: 260px; }
.controls { margin-bottom: 0.3em; }
.controls button { margin: 0 0.15em 0.2em 0; }
button.on { font-weight: bold; }
.hint { font-size: 0.8em; color: #555; margin: 0.2em 0; }
#events th:nth-child(-n+2), #events td:nth-child(-n+2) { white-space: nowrap; }
/* The charts' legends: each series' dash and name in its colour (no inline styles). */
.lg { font-weight: bold; margin-right: 0.6em; }
.lg .dash { display: inline-block; width: 1.5em; height: 0; vertical-align: middle; margin-right: 0.3em;
  border-bottom: 2px solid currentColor; }
.s-pps { color: #1764ab; }
.s-osc { color: #d9480f; }
.s-dac { color: #2b8a3e; }
.s-temperature { color: #c2255c; }
.s-satellites { color: #6741d9; }
#sky { width: 100%; max-width: 320px; height: auto; display: block; margin: 0 auto; }
@media (min-width: 1000px) {
  main { grid-template-columns: minmax(340px, 1fr) 2fr; }
  #history_card { grid-column: 2; grid-row: 1 / span 2; }
  .charts { display: grid; grid-template-columns: 1fr 1fr; gap: 0.4em; }
}
@media (max-width: 600px) {
  .tables { grid-template-columns: 1fr; }
  .devs, #sats, #events { font-size: 0.85em; }
}
)PAGE";

const char* const status_page_js = R"PAGE("use strict";
var $ = function (id) { return document.getElementById(id); };
var last = null, lastAt = 0, utc = false, span = 21600, charts = {}, devChart = null;
function set(id, text) { var e = $(id); if (e && e.textContent !== text) e.textContent = text; }
function fixed(v, d, unit) { return (v === null || v === undefined) ? "-" : Number(v).toFixed(d) + " " + unit; }
function txt(v) { return (v === null || v === undefined) ? "-" : String(v); }
function cls(id, c) { var e = $(id); if (e) e.className = c; }
// A temperature unit as written: degrees but for kelvin.
function tempUnit(u) { return u === "K" ? "K" : "\u00b0" + txt(u); }
function deg(v) { return (v === null || v === undefined) ? "-" : Number(v).toFixed(1) + "\u00b0"; }

// The time service's row, apart from the receiver's.
function timeService(t) {
  if (!t) return "-";
  if (t.state === "held") return "held: " + t.reason;
  if (t.state !== "serving") return "off";
  return "serving, " + t.samples_sent + " samples, last offset " +
    (t.last_offset_s === null ? "-" : fixed(t.last_offset_s * 1000, 3, "ms")) +
    (t.leap === "insert" ? ", leap second tonight" : "");
}
function timeServiceChecks(t) {
  if (!t || t.state === "off") return "-";
  var r = t.refusals || {};
  var out = "refused " + txt(r.inconsistent) + " inconsistent, " + txt(r.late) + " late, " + txt(r.backwards) +
    " backwards, " + txt(r.unpaired) + " unpaired";
  if (typeof t.last_refusal === "string") out += " (last: " + t.last_refusal + ")";
  out += "; report lag " + (typeof t.lag_median_s === "number" ? fixed(t.lag_median_s * 1000, 1, "ms") : "-") +
    ", spread " + (typeof t.lag_spread_s === "number" ? fixed(t.lag_spread_s * 1000, 1, "ms") : "-");
  if (typeof t.holdover_error_s === "number" && t.holdover_error_s > 0)
    out += "; holdover error " + fixed(t.holdover_error_s * 1e9, 0, "ns");
  return out;
}
// What the receiver reports (as page.cpp decides it): a disciplined oscillator's PPS and
// frequency offsets, DAC and discipline, or a receiver clock's bias, bias rate and
// quantization error (the Resolution family).
function layout(s) {
  var bias = s.clock_bias_ns !== undefined;
  return {bias: bias, dac: s.dac_v !== null, discipline: !(s.discipline_mode && s.discipline_mode.code === null),
          pps: bias ? (s.pps_series === "quantization error" ? "PPS quantization error" : "Clock bias") : "PPS offset",
          osc: bias ? "Bias rate" : "OSC offset",
          ppsShort: bias ? (s.pps_series === "quantization error" ? "Qerr" : "Bias") : "PPS", oscShort: bias ? "Rate" : "OSC"};
}
var shape = layout({dac_v: 0});
function shown(id, on) { var e = $(id); if (e && e.hidden === on) e.hidden = !on; }
function ptpQuality(p) {
  if (!p) return "-";
  var out = p.clock_class === null ? "not decided yet" :
    "class " + p.clock_class + " (" + p.class_meaning + "), accuracy " + p.clock_accuracy;
  out += "; sent " + txt(p.sent) + ", failures " + txt(p.failures);
  if (typeof p.last_sent === "number") out += ", last sent " + new Date(p.last_sent * 1000).toISOString().substr(11, 8) + " UTC";
  return out;
}
function nmeaOut(n) {
  if (!n) return "-";
  var out = txt(n.seconds_sent) + " seconds (" + txt(n.valid_sent) + " valid)";
  if (typeof n.last_status === "string") out += ", last " + n.last_status;
  if (typeof n.device === "string") out += ", on " + n.device;
  return out;
}
function show(s) {
  last = s; lastAt = Date.now();
  var L = layout(s), reshaped = L.pps !== shape.pps || L.dac !== shape.dac;
  shape = L;
  set("t_pps", L.pps + ", ns"); set("t_osc", L.osc + ", ppb");
  if (s.temperature) set("t_temp", "Temperature, " + tempUnit(s.temperature.unit));
  shown("c_dac", L.dac); shown("row_dac", L.dac); shown("row_bias", L.bias);
  shown("row_discipline", L.discipline); shown("row_holdover", L.discipline);
  set("pps_label", L.bias ? "PPS quantization error" : "PPS offset"); set("osc_label", L.osc);
  if (reshaped && typeof Dygraph !== "undefined") loadHistory();
  set("time_service", timeService(s.time_service));
  set("time_service_checks", timeServiceChecks(s.time_service));
  if (s.ptp) set("ptp", ptpQuality(s.ptp));
  if (s.nmea_out) set("nmea_out", nmeaOut(s.nmea_out));
  set("version", s.version);
  var names = [], crit = [], minor = [];
  if (s.receiver_mode === null) {
    // Nothing from the receiver yet; a log read back may have set the clock.
    document.body.className = "stale";
    set("banner", "No report from the receiver yet");
    if (s.time) set("time", s.time.date + " " + s.time.clock + " " + s.time.scale);
  } else {
    var t = s.time;
    set("time", t.date + " " + t.clock + " " + t.scale + (t.valid ? "" : " (not valid)"));
    set("week", txt(t.week) + ", " + txt(t.tow) + " s");
    set("utc_offset", txt(t.utc_offset_s) + " s");
    var fw = s.receiver.firmware;
    set("receiver", s.receiver.model + (fw ? ", " + fw.product + ", firmware " + fw.version + " build " + fw.build +
        " of " + fw.date : ""));
    set("rcvr_mode", s.receiver_mode.text);
    set("discipline", txt(s.discipline_mode.text) + ", " + txt(s.discipline_activity.text));
    set("gps_status", s.gps_status.text);
    set("survey", s.survey.active ? ("in progress, " + s.survey.progress_percent + "%") : "not running");
    set("holdover", s.holdover_s === null ? "-" : s.holdover_s + " s");
    crit = s.critical_alarms.names; minor = s.minor_alarms.names;
    set("critical", crit.length ? crit.join(", ") : "none");
    set("minor", minor.length ? minor.join(", ") : "none");
    cls("critical", crit.length ? "bad" : "");
    cls("minor", minor.length ? "warn" : "");
    if (L.bias) {
      set("pps", fixed(s.pps_quantization_error_ns, 3, "ns"));
      set("osc", fixed(s.bias_rate_ppb, 3, "ppb"));
      set("bias", fixed(s.clock_bias_ns, 3, "ns"));
    } else {
      set("pps", fixed(s.pps_offset_ns, 6, "ns"));
      set("osc", fixed(s.osc_offset_ppb, 6, "ppb"));
    }
    set("dac", fixed(s.dac_v, 6, "V"));
    set("temp", fixed(s.temperature.value, 3, tempUnit(s.temperature.unit)));
    var p = s.position;
    set("position", p ? p.lat_deg.toFixed(6) + ", " + p.lon_deg.toFixed(6) + ", " + p.alt_m.toFixed(1) + " m" : "-");
    set("satcount", s.satellites.used + " used, " + s.satellites.tracked + " tracked");
    var c = s.configuration;
    if (c && !L.dac) set("config", "PPS " + (c.pps_enabled ? "on" : "off") + ", " + c.pps_edge + " edge, delay " + txt(c.pps_delay_ns) + " ns");
    else if (c) set("config", "PPS " + (c.pps_enabled ? "on" : "off") + ", " + c.pps_edge + " edge, delay " + txt(c.pps_delay_ns) +
      " ns; OSC " + c.osc_edge + " edge; time constant " + txt(c.time_constant_s) + " s, damping " + txt(c.damping) +
      ", gain " + txt(c.osc_gain_hz_per_v) + " Hz/V, DAC " + txt(c.min_dac_v) + " to " + txt(c.max_dac_v) + " V");
    names = crit.concat(minor);
    showSats(s.satellites);
  }
  var k = s.counters;
  set("packets", k.packets + " (" + k.bad_packets + " bad, " + k.serial_errors + " serial errors, " + k.reconnects + " reconnects)");
  set("log", s.log.status + " " + s.log.file);
  tick();
  if (s.receiver_mode !== null) {
    var stale = s.last_report_age_s === null || s.last_report_age_s > 5;
    // Red for a critical alarm, yellow for a minor one (whatever colour the screen's panel gives it).
    var red = crit.length > 0, yellow = !red && (minor.length > 0 || s.alarm || s.warning);
    document.body.className = red ? "alarm" : stale ? "stale" : yellow ? "warning" : "ok";
    set("banner", red ? "ALARM: " + names.join(", ") : stale ? "No recent report from the receiver" :
        yellow ? "Warning: " + names.join(", ") : "OK");
  }
}

// The age of the last report, counted on between two statuses.
function tick() {
  if (!last) return;
  var age = last.last_report_age_s;
  if (age === null) { set("age", "none yet"); return; }
  age += (Date.now() - lastAt) / 1000;
  set("age", age.toFixed(1) + " s ago");
  var silent = age > 5;
  set("live", silent ? "receiver silent for " + Math.floor(age) + " s" : "live, as of " + last.written);
  cls("live", silent ? "silent" : "");
}

function cell(tr, text) { var td = document.createElement("td"); td.textContent = text; tr.appendChild(td); }
function fillRows(tbody, rows) {
  while (tbody.firstChild) tbody.removeChild(tbody.firstChild);
  rows.forEach(function (r) { var tr = document.createElement("tr"); r.forEach(function (t) { cell(tr, t); }); tbody.appendChild(tr); });
}

function signalColour(v, units) {
  var top = units === "AMU" ? 20 : 50, bottom = units === "AMU" ? 0 : 25;
  var f = Math.max(0, Math.min(1, (v - bottom) / (top - bottom)));
  return "hsl(" + Math.round(f * 120) + ",80%,40%)";
}

function showSats(sats) {
  fillRows($("sats").tBodies[0], sats.list.map(function (v) {
    return [(v.constellation || "") + String(v.prn), v.used ? "yes" : "no", deg(v.elevation_deg), deg(v.azimuth_deg),
            fixed(v.signal, 1, sats.signal_units === "dB" ? "dB-Hz" : txt(sats.signal_units))];
  }));
  var c = $("sky"), g = c.getContext("2d"), w = c.width, h = c.height, cx = w / 2, cy = h / 2, r = w / 2 - 18;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#999"; g.fillStyle = "#555"; g.font = "11px sans-serif"; g.lineWidth = 1;
  [0, 30, 60].forEach(function (el) { g.beginPath(); g.arc(cx, cy, r * (90 - el) / 90, 0, 2 * Math.PI); g.stroke(); });
  g.beginPath(); g.moveTo(cx - r, cy); g.lineTo(cx + r, cy); g.moveTo(cx, cy - r); g.lineTo(cx, cy + r); g.stroke();
  g.fillText("N", cx - 4, 12); g.fillText("E", w - 12, cy + 4); g.fillText("S", cx - 4, h - 3); g.fillText("W", 2, cy + 4);
  sats.list.forEach(function (v) {
    if (v.elevation_deg === null || v.azimuth_deg === null || v.elevation_deg < 0) return;
    var d = r * (90 - v.elevation_deg) / 90, a = v.azimuth_deg * Math.PI / 180;
    var x = cx + d * Math.sin(a), y = cy - d * Math.cos(a), col = signalColour(v.signal, sats.signal_units);
    g.beginPath(); g.arc(x, y, 8, 0, 2 * Math.PI);
    g.lineWidth = 2; g.strokeStyle = col; g.fillStyle = col;
    if (v.used) g.fill(); else g.stroke();
    g.fillStyle = v.used ? "#fff" : col; g.font = "9px sans-serif";
    g.fillText(String(v.prn), x - (v.prn > 9 ? 5 : 3), y + 3);
  });
  c.setAttribute("data-drawn", String(sats.list.length));
}

function addEvent(e) {
  shown("no_events", false);
  var tb = $("events").tBodies[0], tr = document.createElement("tr");
  cell(tr, e.receiver_time); cell(tr, e.utc); cell(tr, e.text);
  tb.insertBefore(tr, tb.firstChild);
  while (tb.rows.length > 200) tb.deleteRow(tb.rows.length - 1);
}

// ---- History: each step's mean with its min-max band.
var series = [["h_pps", "pps_ns", "PPS"], ["h_osc", "osc_ppb", "OSC"], ["h_dac", "dac_v", "DAC"],
              ["h_temp", "temperature", "temperature"], ["h_sats", "sats", "satellites"]];
function drawn(div) {
  // A chart counts as drawn once its canvas holds a pixel that is not blank.
  var cs = div.getElementsByTagName("canvas");
  for (var i = 0; i < cs.length; i++) {
    try {
      var d = cs[i].getContext("2d").getImageData(0, 0, cs[i].width, cs[i].height).data;
      for (var k = 3; k < d.length; k += 4) if (d[k] !== 0) { div.setAttribute("data-drawn", "1"); return; }
    } catch (e) {}
  }
}
// The charts' legend, in classes the style sheet colours: the page's policy refuses
// the inline styles of dygraphs' own.
function legend(data) {
  var html = data.x === undefined ? "" : data.xHTML + ": ";
  data.series.forEach(function (s) {
    if (!s.isVisible || (data.x !== undefined && s.yHTML === undefined)) return;
    html += "<span class=\"lg s-" + s.label.toLowerCase() + "\"><span class=\"dash\"></span>" + s.labelHTML +
      (data.x === undefined ? "" : ": " + s.yHTML) + "</span>";
  });
  return html;
}
var colours = {PPS: "#1764ab", OSC: "#d9480f", DAC: "#2b8a3e", temperature: "#c2255c", satellites: "#6741d9",
               Qerr: "#1764ab", Bias: "#1764ab", Rate: "#d9480f"};
// A linear axis with at least three labelled ticks, at 1, 2 or 5 times a power of ten.
function linearTicks(min, max, pixels) {
  if (!(max > min)) { max = min + 1; }
  var n = Math.max(3, Math.floor(pixels / 40)), raw = (max - min) / n;
  var p = Math.pow(10, Math.floor(Math.log10(raw))), step = p;
  [1, 2, 5, 10].some(function (m) { step = m * p; return step >= raw; });
  while ((Math.floor(max / step) - Math.ceil(min / step) + 1) < 3) step /= 2;
  var digits = Math.max(0, -Math.floor(Math.log10(step) + 1e-9) + (String(step / p).indexOf(".") >= 0 ? 1 : 0));
  var ticks = [];
  for (var k = Math.ceil(min / step); k * step <= max + step * 1e-9; k++) {
    var v = k * step;
    if (Math.abs(v) < step * 1e-9) v = 0;
    ticks.push({v: v, label: v.toFixed(digits)});
  }
  return ticks;
}
// A log axis: labels at the decades, unlabelled ticks (grid lines) at 2-9 times them;
// a range with fewer than two decades in it labels 2 and 5 too.
function logText(v) {
  var e = Math.floor(Math.log10(v) + 1e-9);
  return e >= 0 && e <= 4 ? String(Math.round(v)) : v.toExponential(0).replace("e+", "e");
}
function logTicks(min, max) {
  if (!(min > 0) || !(max > min)) return [];
  // The chart shows the ticks from min up to, not at, max.
  var shown = function (v) { return v >= min * (1 - 1e-9) && v < max * (1 - 1e-9); };
  var lo = Math.floor(Math.log10(min)), hi = Math.ceil(Math.log10(max)), ticks = [], labelled = 0, e;
  for (e = lo; e <= hi; e++) if (shown(Math.pow(10, e))) labelled++;
  for (e = lo; e <= hi; e++) {
    for (var m = 1; m <= 9; m++) {
      var v = m * Math.pow(10, e);
      if (!shown(v)) continue;
      var t = {v: v};
      if (m === 1 || (labelled < 2 && (m === 2 || m === 5))) t.label = logText(v);
      ticks.push(t);
    }
  }
  // Still fewer than two labels (a range inside a few steps of one decade): every tick.
  if (ticks.filter(function (t) { return t.label !== undefined; }).length < 2)
    ticks.forEach(function (t) { t.label = logText(t.v); });
  return ticks;
}
function loadHistory() {
  if (typeof Dygraph === "undefined") { set("history_note", "The charts need the dygraphs script (Debian package libjs-dygraphs)."); return; }
  var steps = Math.max(100, Math.min(2000, Math.round($("h_pps").clientWidth || 600)));
  fetch("/history.json?span=" + span + "&steps=" + steps, {cache: "no-store"}).then(function (r) { return r.json(); }).then(function (h) {
    var times = h.time_utc.map(function (t) { return new Date(t); });
    series.forEach(function (s0) {
      // The series' names follow the receiver; a chart of a field it lacks is not drawn.
      var s = [s0[0], s0[1], s0[0] === "h_pps" ? shape.ppsShort : s0[0] === "h_osc" ? shape.oscShort : s0[2]];
      if ($(s[0]).parentNode.hidden) return;
      var d = h[s[1]], rows = times.map(function (t, i) { return [t, [d.min[i], d.mean[i], d.max[i]]]; });
      if (!rows.length) rows = [[new Date(), [null, null, null]]];
      var opts = {file: rows, customBars: true, labels: ["time", s[2]], labelsUTC: utc, legend: "follow",
                  legendFormatter: legend, colors: [colours[s[2]]],
                  digitsAfterDecimal: 4, maxNumberWidth: 9,
                  axes: {y: {axisLabelWidth: 64, ticker: function (a, b, pixels) { return linearTicks(a, b, pixels); }}},
                  drawCallback: function (g) { drawn(g.graphDiv.parentNode); }, animatedZooms: false, connectSeparatedPoints: false};
      if (charts[s[0]]) charts[s[0]].updateOptions(opts);
      else charts[s[0]] = new Dygraph($(s[0]), rows, opts);
    });
    var hours = h.covered_s / 3600;
    set("history_note", "Last " + (hours >= 48 ? (hours / 24).toFixed(1) + " days" : hours >= 1 ? hours.toFixed(1) + " h" :
        Math.round(h.covered_s / 60) + " min") +
        " in steps of " + h.step_s + " s (" + (utc ? "UTC" : "local time") + "). Drag to zoom, double-click to reset.");
  }).catch(function () {});
}

// ---- Deviations: the two series' tables and a log-log plot.
// The line, then at each point its confidence interval as a bar with caps; the bars of
// the last drawing are kept in devBars (canvas pixels) for whoever checks them.
var devBars = [];
function devBarPlotter(e) {
  Dygraph.Plotters.linePlotter(e);
  if (e.seriesIndex === 0) devBars = [];
  var ctx = e.drawingContext, a = e.plotArea;
  ctx.save();
  ctx.strokeStyle = e.color;
  ctx.lineWidth = 1;
  e.points.forEach(function (p) {
    if (!isFinite(p.y_top) || !isFinite(p.y_bottom) || !isFinite(p.canvasx) || p.yval === null) return;
    // On pixel centres, so that a one-pixel line is one row of pixels.
    var y0 = Math.round(a.y + a.h * p.y_top) + 0.5, y1 = Math.round(a.y + a.h * p.y_bottom) + 0.5, x = Math.round(p.canvasx) + 0.5;
    if (Math.abs(y1 - y0) < 1) return;
    ctx.beginPath();
    ctx.moveTo(x, y0); ctx.lineTo(x, y1);
    ctx.moveTo(x - 4, y0); ctx.lineTo(x + 4, y0);
    ctx.moveTo(x - 4, y1); ctx.lineTo(x + 4, y1);
    ctx.stroke();
    devBars.push({series: e.setName, x: x, y0: Math.min(y0, y1), y1: Math.max(y0, y1)});
  });
  ctx.restore();
}
function loadDevs() {
  var type = $("dev_type").value, ov = $("dev_overlap").checked ? 1 : 0;
  Promise.all(["pps", "osc"].map(function (ser) {
    return fetch("/deviations.json?series=" + ser + "&type=" + type + "&overlap=" + ov, {cache: "no-store"}).then(function (r) { return r.json(); });
  })).then(function (d) {
    [["dev_pps", d[0]], ["dev_osc", d[1]]].forEach(function (p) {
      var t = $(p[0]);
      t.caption.textContent = p[1].series + " " + (p[1].overlap ? "overlapping " : "") + p[1].type + " over " + p[1].samples + " samples";
      var e = function (v) { return v === null || v === undefined ? "-" : v.toExponential(4); };
      fillRows(t.tBodies[0], p[1].rows.map(function (r) {
        return [String(r.tau_s), e(r.value), String(r.n), r.alpha === null || r.alpha === undefined ? "-" : String(r.alpha), e(r.min), e(r.max)];
      }));
    });
    if (typeof Dygraph === "undefined") return;
    // Each point as [min, value, max]: the error bar of its confidence interval.
    var taus = {};
    d.forEach(function (x, k) { x.rows.forEach(function (r) {
      var v = r.value === null ? null : [r.min === null || r.min === undefined ? r.value : r.min, r.value, r.max === null || r.max === undefined ? r.value : r.max];
      (taus[r.tau_s] = taus[r.tau_s] || [null, null])[k] = v; }); });
    var rows = Object.keys(taus).map(Number).sort(function (a, b) { return a - b; }).map(function (t) { return [t, taus[t][0], taus[t][1]]; });
    if (!rows.length) rows = [[1, null, null]];
    var ticker = function (a, b) { return logTicks(a, b); };
    var opts = {file: rows, labels: ["tau", "PPS", "OSC"], logscale: true, drawPoints: true, customBars: true, plotter: devBarPlotter,
                legendFormatter: legend, colors: [colours.PPS, colours.OSC],
                axes: {x: {logscale: true, ticker: ticker}, y: {axisLabelWidth: 70, ticker: ticker}}, sigFigs: 3,
                xlabel: "tau, s", ylabel: d[0].type, legend: "always", drawCallback: function (g) { drawn(g.graphDiv.parentNode); }};
    if (devChart) devChart.updateOptions(opts); else devChart = new Dygraph($("dev_plot"), rows, opts);
  }).catch(function () {});
}

// ---- Live: the event stream, and polling where there is none.
function poll() {
  fetch("/status.json", {cache: "no-store"}).then(function (r) { return r.json(); }).then(show)
    .catch(function () { document.body.className = "stale"; set("banner", "The console does not answer"); });
}
function live() {
  // "?poll" (or a browser without event streams): the status every 2 s instead.
  if (typeof EventSource === "undefined" || /[?&]poll\b/.test(location.search)) {
    poll(); loadHistory(); loadDevs(); setInterval(poll, 2000); return;
  }
  var es = new EventSource("/events"), fresh = false;
  es.addEventListener("status", function (m) { show(JSON.parse(m.data)); if (!fresh) { fresh = true; loadHistory(); loadDevs(); } });
  es.addEventListener("event", function (m) { addEvent(JSON.parse(m.data)); });
  // The browser reconnects by itself (after the console restarts, too).
  es.onerror = function () { document.body.className = "stale"; set("banner", "The console does not answer; reconnecting"); fresh = false; };
}

Array.prototype.forEach.call(document.querySelectorAll("#spans button[data-span]"), function (b) {
  b.addEventListener("click", function () {
    span = Number(b.getAttribute("data-span"));
    Array.prototype.forEach.call(document.querySelectorAll("#spans button[data-span]"), function (x) { x.className = x === b ? "on" : ""; });
    loadHistory();
  });
});
$("tz").addEventListener("click", function () { utc = !utc; $("tz").textContent = utc ? "local time" : "UTC"; loadHistory(); });
$("dev_type").addEventListener("change", loadDevs);
$("dev_overlap").addEventListener("change", loadDevs);
fetch("/events.json", {cache: "no-store"}).then(function (r) { return r.json(); }).then(function (e) {
  var tb = $("events").tBodies[0]; while (tb.firstChild) tb.removeChild(tb.firstChild);
  e.events.forEach(addEvent);
  shown("no_events", e.events.length === 0);
}).catch(function () {});
live();
setInterval(tick, 1000);
setInterval(loadHistory, 60000);
setInterval(loadDevs, 30000);
)PAGE";
